# vantor_strict(target): warnings are errors in our own code (Boost comes in through imported,
# system targets), and the sanitizers of VANTOR_SANITIZE when set.
#
# Under the sanitizers GCC 12 raises two warnings inside system headers that no code of ours
# can mend: with AddressSanitizer it takes std::regex's own state moves for "maybe
# uninitialized", and with ThreadSanitizer it flags the fences inside Boost.Asio. Those two are
# off there; the release build still checks the first.
function(vantor_strict target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
    # Newer Boost removes what Asio deprecates; building without it keeps that path open.
    target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED)
    if(VANTOR_SANITIZE)
        target_compile_options(${target} PRIVATE -fsanitize=${VANTOR_SANITIZE}
                                                 -fno-omit-frame-pointer -fno-sanitize-recover=all)
        target_link_options(${target} PRIVATE -fsanitize=${VANTOR_SANITIZE})
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND VANTOR_SANITIZE MATCHES "address")
            target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
        endif()
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND VANTOR_SANITIZE MATCHES "thread")
            target_compile_options(${target} PRIVATE -Wno-tsan)
        endif()
    endif()
endfunction()

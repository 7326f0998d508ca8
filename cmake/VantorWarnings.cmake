# Warnings are errors in our own code; Boost comes in through imported (system) targets.
function(vantor_strict target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
    if(VANTOR_SANITIZE)
        target_compile_options(${target} PRIVATE -fsanitize=${VANTOR_SANITIZE}
                                                 -fno-omit-frame-pointer -fno-sanitize-recover=all)
        target_link_options(${target} PRIVATE -fsanitize=${VANTOR_SANITIZE})
    endif()
endfunction()

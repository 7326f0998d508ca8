# Compiles the README's first example with <vantor/https_server.hpp> alone, and again with
# <vantor/unix_server.hpp> alone, in place of <vantor/server.hpp> (as examples/hello.cpp builds
# it), so that each server header is enough for it, reply helpers included.
#   cmake -DREADME=... -DCOMPILER=... -DINCLUDE_DIR=... -DOUTPUT_DIR=... -P readme_snippet.cmake
file(READ ${README} readme)
string(REGEX MATCH "```cpp\n([^`]*)```" block "${readme}")
set(snippet "${CMAKE_MATCH_1}")
if(NOT snippet MATCHES "#include <vantor/server.hpp>\n" OR NOT snippet MATCHES "Vantor::Server server")
    message(FATAL_ERROR "the README's first example no longer includes server.hpp for a Server")
endif()
set(headers https_server.hpp unix_server.hpp)
set(declarations "Vantor::HttpsServer server(\"chain.pem\", \"key.pem\")" "Vantor::UnixServer server")
set(compilers "")
foreach(index RANGE 1)
    list(GET headers ${index} header)
    list(GET declarations ${index} declaration)
    string(REPLACE "#include <vantor/server.hpp>" "#include <vantor/${header}>" source "${snippet}")
    string(REPLACE "Vantor::Server server" "${declaration}" source "${source}")
    set(file ${OUTPUT_DIR}/readme_${header}.cpp)
    file(WRITE ${file} "${source}")
    list(APPEND compilers COMMAND ${COMPILER} -std=c++17 -fsyntax-only -Wall -Wextra -Werror
                                  -I${INCLUDE_DIR} ${file})
endforeach()
# Both at once: execute_process runs its commands side by side.
execute_process(${compilers} RESULTS_VARIABLE results ERROR_VARIABLE errors)
if(NOT results STREQUAL "0;0")
    message(FATAL_ERROR "the README's first example does not compile with each server header "
                        "alone (${results}):\n${errors}")
endif()

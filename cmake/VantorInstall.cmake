# What `cmake --install` and `cpack -G DEB` put in place: the headers, the compiled libraries,
# the CMake package (Vantor::vantor and Vantor::vantor_compiled, and Vantor::vantor_https and
# Vantor::vantor_https_compiled when they were built), vantor.pc and vantor_compiled.pc for
# pkg-config, and the demonstration program with its web/ files. The package files stay below
# share/, where the header-only package always had them; the version file checks the
# architecture, as the compiled libraries are built for one.
include(CMakePackageConfigHelpers)

set(VANTOR_CMAKE_DIR ${CMAKE_INSTALL_DATADIR}/cmake/Vantor)
set(VANTOR_PKGCONFIG_DIR ${CMAKE_INSTALL_DATADIR}/pkgconfig)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/server/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(vantor_exported vantor vantor_compiled)
# The package configuration looks for OpenSSL only when the HTTPS targets are in the package.
set(VANTOR_EXPORTS_HTTPS OFF)
if(TARGET vantor_https)
    list(APPEND vantor_exported vantor_https vantor_https_compiled)
    set(VANTOR_EXPORTS_HTTPS ON)
endif()
install(TARGETS ${vantor_exported} EXPORT VantorTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT VantorTargets NAMESPACE Vantor:: DESTINATION ${VANTOR_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VantorConfig.cmake.in
    ${PROJECT_BINARY_DIR}/VantorConfig.cmake
    INSTALL_DESTINATION ${VANTOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VantorConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VantorConfig.cmake
              ${PROJECT_BINARY_DIR}/VantorConfigVersion.cmake
        DESTINATION ${VANTOR_CMAKE_DIR})

# vantor.pc finds its prefix from its own place, so the installed tree can be moved.
file(RELATIVE_PATH VANTOR_PC_PREFIX_FROM_PCFILEDIR
     /${VANTOR_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" VANTOR_PC_PREFIX_FROM_PCFILEDIR "${VANTOR_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vantor.pc.in ${PROJECT_BINARY_DIR}/vantor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vantor.pc DESTINATION ${VANTOR_PKGCONFIG_DIR})

# The compiled library's file goes beside the library, as it is built for one architecture.
set(VANTOR_COMPILED_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH VANTOR_COMPILED_PC_PREFIX_FROM_PCFILEDIR
     /${VANTOR_COMPILED_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" VANTOR_COMPILED_PC_PREFIX_FROM_PCFILEDIR
       "${VANTOR_COMPILED_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vantor_compiled.pc.in
               ${PROJECT_BINARY_DIR}/vantor_compiled.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vantor_compiled.pc DESTINATION ${VANTOR_COMPILED_PKGCONFIG_DIR})

# The demonstration program serves web/ below its working directory: the package puts those
# files in share/vantor/demo, to start it from there.
if(TARGET vantor_demo)
    install(TARGETS vantor_demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/web DESTINATION ${CMAKE_INSTALL_DATADIR}/vantor/demo)
endif()

# A project that embeds Vantor keeps its own package settings.
if(NOT vantor_top_level)
    return()
endif()

set(CPACK_PACKAGE_NAME vantor)
set(CPACK_PACKAGE_VENDOR "Vantor developers")
set(CPACK_PACKAGE_CONTACT "Vantor developers <vantor@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# What a consumer compiles against; dpkg-shlibdeps adds what the demonstration program runs on.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libboost-dev (>= 1.74), libboost-system-dev (>= 1.74), libnghttp2-dev (>= 1.52), pkg-config")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(VANTOR_EXPORTS_HTTPS)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libssl-dev")
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/VantorPackageCheck.cmake)
include(CPack)

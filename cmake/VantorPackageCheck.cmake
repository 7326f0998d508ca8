# Run by cpack before it builds the package: a package without the demonstration program and
# its web/ files (a build configured with -DVANTOR_BUILD_DEMO=OFF, perhaps cached from another
# use of the build folder) is not the one the README describes, so it is refused, loudly.
file(GLOB_RECURSE demo_program "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/vantor_demo")
file(GLOB_RECURSE demo_pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/vantor/demo/web/*")
if(NOT demo_program OR NOT demo_pages)
    message(FATAL_ERROR
        "The package would lack vantor_demo or its web/ files: configure a build folder of its "
        "own with -DVANTOR_BUILD_DEMO=ON (see the README's Debian package recipe).")
endif()

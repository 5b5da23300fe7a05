# The Windows archive, one folder that runs wherever it is unpacked: the programs
# (each installs itself through suite_add_program), the measuring tool beside them
# with the suite's version, a README for Windows and the licence.

# The tool's sources without its tests and what they share, each package in its
# folder; a module added later is packed as well.
file(GLOB_RECURSE tool_sources CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/runner
     ${PROJECT_SOURCE_DIR}/runner/*.py)
list(FILTER tool_sources EXCLUDE REGEX "(^|/)(test_[^/]*|[^/]*_test)\\.py$|^fixtures/")
foreach(tool_source ${tool_sources})
    get_filename_component(tool_folder ${tool_source} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/runner/${tool_source} DESTINATION ./${tool_folder})
endforeach()

# The programs' declarations, which the tool reads to know the programs, in a folder of
# their own.
install(FILES ${SUITE_DECLARATIONS} DESTINATION ./declarations)

# Away from the source tree there is no CMakeLists.txt to read the version from.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/package/VERSION CONTENT "@PROJECT_VERSION@\n" @ONLY)

# CR LF, so that every Windows editor shows the lines.
configure_file(${PROJECT_SOURCE_DIR}/package/README.txt ${CMAKE_BINARY_DIR}/package/README.txt
               @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/package/LICENSE.txt
               @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/package/VERSION ${CMAKE_BINARY_DIR}/package/README.txt
              ${CMAKE_BINARY_DIR}/package/LICENSE.txt
        DESTINATION .)

# <project>-<version>-win64.zip, its files under one folder of the same name.
set(CPACK_GENERATOR ZIP)
set(CPACK_SYSTEM_NAME win64)
set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)

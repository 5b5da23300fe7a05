# A console program; on Windows its application manifest, through the resource
# script `rc`, is linked in, and the program goes into the archive's top folder.
function(suite_add_program name rc manifest)
    add_executable(${name} ${ARGN})
    if(WIN32)
        target_sources(${name} PRIVATE ${rc})
        set_source_files_properties(${rc} PROPERTIES
            OBJECT_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${manifest})
        target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
        install(TARGETS ${name} RUNTIME DESTINATION .)
    endif()
endfunction()

# A GoogleTest binary whose cases CTest lists at test time, so that the Windows
# build discovers them through the emulator instead of at build time.
function(suite_add_unit_test name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS unit TIMEOUT 300)
endfunction()

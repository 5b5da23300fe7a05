# The programs' declarations, <folder>/<name>.program.json beside each program's sources,
# which the tool, the contract tests and the docs check read too. For each: its folder,
# added once however many programs it holds; its target; and the declaration's file and
# text under the target's name, for suite_add_program and the contract tests.
file(GLOB SUITE_DECLARATIONS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/*/*.program.json)
set(SUITE_PROGRAM_FOLDERS)
set(SUITE_PROGRAM_TARGETS)
foreach(declaration ${SUITE_DECLARATIONS})
    file(READ ${declaration} declared)
    string(JSON folder GET "${declared}" folder)
    string(JSON target GET "${declared}" target)
    list(APPEND SUITE_PROGRAM_FOLDERS ${folder})
    list(APPEND SUITE_PROGRAM_TARGETS ${target})
    set(SUITE_DECLARATION_FILE_${target} ${declaration})
    set(SUITE_DECLARATION_${target} ${declared})
endforeach()
list(REMOVE_DUPLICATES SUITE_PROGRAM_FOLDERS)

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

# Each declaration as a C++ header, <name>_declaration.h, made when the build is
# configured: k<Name>Declaration, a ProgramDeclaration (common/program_output.h) of the
# program's name, its usage (the declared usage lines, then each option with its help
# in a column two past the longest option) and its CSV header, so that a program and
# its declaration cannot drift apart.
set(SUITE_DECLARATION_HEADERS ${CMAKE_BINARY_DIR}/declarations)

# `text` as the body of a C string literal.
function(suite_c_string text variable)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# Appends one usage line, ended, as a literal of its own line to `literal`.
macro(suite_append_usage_line line)
    suite_c_string("${line}" escaped)
    string(APPEND literal "\n    \"${escaped}\\n\"")
endmacro()

function(suite_declaration_header declaration declared)
    string(JSON name GET "${declared}" name)
    string(LENGTH "usage: ${name} " indent)
    string(REPEAT " " ${indent} indent)
    set(literal "")
    string(JSON count LENGTH "${declared}" usage)
    math(EXPR last "${count} - 1")
    foreach(index RANGE ${last})
        string(JSON line GET "${declared}" usage ${index})
        if(index EQUAL 0)
            suite_append_usage_line("usage: ${line}")
        else()
            suite_append_usage_line("${indent}${line}")
        endif()
    endforeach()
    string(JSON count LENGTH "${declared}" options)
    if(count GREATER 0)
        math(EXPR last "${count} - 1")
        set(widest 0)
        foreach(index RANGE ${last})
            string(JSON option GET "${declared}" options ${index} option)
            string(LENGTH "${option}" width)
            if(width GREATER widest)
                set(widest ${width})
            endif()
        endforeach()
        math(EXPR column "${widest} + 4")
        string(REPEAT " " ${column} continued)
        foreach(index RANGE ${last})
            string(JSON option GET "${declared}" options ${index} option)
            string(LENGTH "${option}" width)
            math(EXPR padding "${widest} + 2 - ${width}")
            string(REPEAT " " ${padding} padding)
            string(JSON lines LENGTH "${declared}" options ${index} help)
            math(EXPR last_line "${lines} - 1")
            foreach(line_index RANGE ${last_line})
                string(JSON line GET "${declared}" options ${index} help ${line_index})
                if(line_index EQUAL 0)
                    suite_append_usage_line("  ${option}${padding}${line}")
                else()
                    suite_append_usage_line("${continued}${line}")
                endif()
            endforeach()
        endforeach()
    endif()
    string(JSON header ERROR_VARIABLE no_header GET "${declared}" output csv_header)
    if(no_header)
        set(header "")
    endif()
    suite_c_string("${header}" header)
    file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${declaration})
    string(TOLOWER ${name} file_name)
    file(CONFIGURE OUTPUT ${SUITE_DECLARATION_HEADERS}/${file_name}_declaration.h @ONLY CONTENT
"// ${name} as declared in ${source}, made from that file when the
// build is configured: edit the declaration, not this.
#pragma once

#include \"program_output.h\"

inline constexpr ProgramDeclaration k${name}Declaration{
    \"${name}\",${literal},
    \"${header}\"};
")
endfunction()

foreach(target ${SUITE_PROGRAM_TARGETS})
    suite_declaration_header(${SUITE_DECLARATION_FILE_${target}} "${SUITE_DECLARATION_${target}}")
    # A changed declaration configures the build again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SUITE_DECLARATION_FILE_${target}})
endforeach()

// What the programs share around their measuring: the usage and --help, a refusal, a
// failure, the CSV header and rows, and the check that standard output was written.
// A program's name, usage and CSV header come from its declaration
// (<folder>/<name>.program.json), which the build makes into <name>_declaration.h, so
// that the program, the measuring tool and the documents state them alike.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

struct ProgramDeclaration {
    const char* name;
    // "usage: ...", then a line for each option, each line ended.
    const char* usage;
    // The CSV header line without its line end; empty for a program that prints no CSV.
    const char* csv_header;
};

// Whether the command line asks for the usage alone: --help anywhere in it.
bool asks_for_help(const std::vector<std::string>& arguments);

// The usage on standard output, for --help; returns the exit status, 0.
int print_usage(const ProgramDeclaration& program);

// A bad argument: "<name>: <message>" and the usage on standard error, nothing on
// standard output; returns the exit status, 2.
int refuse(const ProgramDeclaration& program, const std::string& message);

// What the program could not have or do: "<name>: <message>" on standard error;
// returns the exit status, 1.
int fail(const ProgramDeclaration& program, const std::string& message);

// The CSV header line, flushed; `more_columns` (such as ",pages_on_node") is appended
// where an option adds columns to the declared ones.
void print_csv_header(const ProgramDeclaration& program, std::FILE* out, const char* more_columns = "");
void print_csv_header(const ProgramDeclaration& program, std::ostream& out);

// A CSV row, its fields and any disturbed end as std::printf formats `format` with the
// rest of the arguments, then its line end, flushed, so that a reader has every row as
// soon as it is measured.
void print_csv_row(std::FILE* out, const char* format, ...);

// After a write to standard output by a means of its own (std::cout, std::printf): the
// reason of the first write that failed is kept for finish_output, since the C library
// drops the failed bytes, so that the last flush succeeds and no longer knows why.
// The CSV printers above do this themselves.
void note_standard_output();

// The end of every program's main: standard output flushed and its error state read.
// A program whose output was not all written has not succeeded: "<name>: cannot write
// standard output: <reason>" on standard error, and a status of 0 becomes 1; any other
// status is kept.
int finish_output(const char* name, int status);

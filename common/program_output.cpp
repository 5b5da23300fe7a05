/*
 * Prints a program's usage, errors and CSV lines, and turns a failed write to standard output into
 * a failing exit status. The CSV printers flush each line and then have stdout checked, which
 * saves the errno of the first failure in first_write_error. finish_output reads that at the end
 * to name the reason, so it has to run after the last write.
 */
#include "program_output.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <iostream>

bool asks_for_help(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), "--help") != arguments.end();
}

int print_usage(const ProgramDeclaration& program) {
    std::fputs(program.usage, stdout);
    return 0;
}

int refuse(const ProgramDeclaration& program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n%s", program.name, message.c_str(), program.usage);
    return 2;
}

int fail(const ProgramDeclaration& program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program.name, message.c_str());
    return 1;
}

namespace {

// The errno of the first write to standard output that failed, 0 while none has.
int first_write_error = 0;

void note_write(std::FILE* out) {
    // The stream's error flag stays set after a failure, so the test for 0 keeps a later,
    // unrelated errno from replacing the first reason.
    if (out == stdout && first_write_error == 0 && std::ferror(stdout)) first_write_error = errno;
}

}  // namespace

void print_csv_header(const ProgramDeclaration& program, std::FILE* out, const char* more_columns) {
    std::fprintf(out, "%s%s\n", program.csv_header, more_columns);
    // Flushed before the check, since a buffered write may fail only once its bytes are handed to
    // the system.
    std::fflush(out);
    note_write(out);
}

void print_csv_header(const ProgramDeclaration& program, std::ostream& out) {
    out << program.csv_header << std::endl;
    // A stream other than std::cout, such as a file, says nothing about stdout.
    if (&out == &std::cout) note_standard_output();
}

void print_csv_row(std::FILE* out, const char* format, ...) {
    std::va_list fields;
    va_start(fields, format);
    std::vfprintf(out, format, fields);
    va_end(fields);
    std::fputc('\n', out);
    std::fflush(out);
    note_write(out);
}

void note_standard_output() { note_write(stdout); }

int finish_output(const char* name, int status) {
    // Cleared so that a value left by an earlier call is not reported as the reason for this
    // flush.
    errno = 0;
    if (std::fflush(stdout) != 0 && first_write_error == 0) first_write_error = errno;
    // std::cout hands every write to stdout; its own state says whether one failed.
    std::cout.flush();
    // The error flag outlasts the failed write, so an earlier loss is caught here even when the
    // flush above succeeds.
    if (!std::ferror(stdout) && std::cout.good()) return status;
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", name,
                 first_write_error != 0 ? std::strerror(first_write_error) : "a write failed");
    // A status of 0 turns into 1, while a 2 from refuse stays 2.
    return status == 0 ? 1 : status;
}

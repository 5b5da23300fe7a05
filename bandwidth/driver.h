// The bandwidth test driver: hands every worker its slice, releases them through
// their gates, and turns their pass timings into one result line.
#pragma once

#include <cstdint>
#include <cstdio>

#include "workers.h"

// Bytes of the buffer under test; the entry point sets it before any test runs.
extern std::uint64_t test_size;

// Every slice has this length, a multiple of 64 so that every block stays aligned.
std::uint64_t slice_length(std::uint64_t size, std::uint64_t worker_count);

// MiB per second, counted as if the whole test region moved in one average pass.
std::uint64_t rate_mib_per_s(std::uint64_t total_us, std::uint64_t timing_count,
                             std::uint64_t size);

void print_result_line(std::FILE* out, std::uint64_t rate, bool all_ok);

// Runs one test over workers 0 to worker_count - 1, starting the ones not yet
// running, and prints its result line. False, with a message on standard error and
// no result line, when a worker thread cannot be started or pinned where its slot says.
bool run_test(unsigned char* buffer, std::uint64_t worker_count, TestKind kind);

// Streaming loops over whole 64-byte lines with 256-bit operations, a delay spun after
// every line. Every address must be 32-byte aligned.
#pragma once

#include <cstdint>

constexpr std::uint64_t kLineBytes = 64;

// Loads every line of [first, first + line_count lines).
void read_lines(const void* first, std::uint64_t line_count, std::uint64_t delay);

// Stores every line with non-temporal stores, which go to memory without reading it first.
void write_lines(void* first, std::uint64_t line_count, std::uint64_t delay);

// Loads each line of the source and stores it non-temporally into the destination.
void copy_lines(const void* source, void* destination, std::uint64_t line_count, std::uint64_t delay);

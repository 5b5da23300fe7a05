// The mixes' streaming loops beside line_kernels.h's, which Ravelin and Meridel share:
// reads, ordinary writes, a copy with ordinary stores and the triad, each over two lines
// of each array a turn, and reads and ordinary writes interleaved in a fixed ratio.
// Every address must be 32-byte aligned.
#pragma once

#include <cstdint>

// Loads every line of `pair_count` pairs of lines from `first`.
void read_line_pairs(const void* first, std::uint64_t pair_count);

// Stores every line of `pair_count` pairs of lines from `first` with ordinary stores,
// for which the cache first reads each line in.
void store_line_pairs(void* first, std::uint64_t pair_count);

// Loads each line of `pair_count` pairs of lines of the source and stores it with
// ordinary stores into the destination.
void copy_line_pairs(const void* source, void* destination, std::uint64_t pair_count);

// a[i] = b[i] + scalar * c[i] over `pair_count` pairs of lines of doubles in each array.
void triad_line_pairs(double* a, const double* b, const double* c, double scalar, std::uint64_t pair_count);

// Over `group_count` groups of reads + 1 lines from `first`: loads the first `reads`
// lines of each group and stores the last. `reads` is 1, 2 or 3.
void read_write_groups(void* first, std::uint64_t group_count, std::int32_t reads);

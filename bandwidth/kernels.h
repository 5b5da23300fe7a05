// The timed streaming loops of the bandwidth test and the check of what they leave.
// Every slice start must be 32-byte aligned (the non-temporal stores require it);
// only whole 256-byte blocks are touched, a shorter remainder never is.
#pragma once

#include <cstdint>

constexpr std::uint64_t kBlockBytes = 256;

// Fills the slice pass_count times, pass p with patterns[p], timing each pass.
void write_kernel(void* slice_start, std::uint64_t slice_bytes, const std::uint64_t* patterns,
                  std::uint64_t* timings_us, std::uint64_t pass_count);

// Reads the slice pass_count times, timing each pass; true when the word at byte
// offset 56 of the last block read holds patterns[pass_count - 1].
bool read_kernel(void* slice_start, std::uint64_t slice_bytes, const std::uint64_t* patterns,
                 std::uint64_t* timings_us, std::uint64_t pass_count);

// True when every word of every whole block holds `value`.
bool verify_slice(const void* slice_start, std::uint64_t slice_bytes, std::uint64_t value);

// The index chain of the strided latency probe and its timed walk.
//
// The region is an array of 32-bit words. Seen as groups of `stride` consecutive
// words, element j of every group holds the index of element j of the next group;
// the last group leads on to element j + 1 of group 0, and the last chain word back
// to word 0. The chain is one cycle through all chain words, and consecutive loads of
// the walk lie one stride apart except at each turn from the last group to the first.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::int32_t kRegionWords = 0x400'0000;  // 256 MiB of 32-bit words
// 256 words past the region are allocated and never touched.
constexpr std::size_t kAllocBytes = std::size_t{kRegionWords} * 4 + 1024;
constexpr std::int64_t kLoadsPerCycle = 10;
constexpr std::uint64_t kLoadsPerPass = 16;

// The offsets whose stride, in whole words, lies between 1 and kRegionWords.
constexpr std::int32_t kMinOffset = 4;
constexpr std::int32_t kMaxOffset = kRegionWords * 4 + 3;

// How an offset lays the chain over a region of `region_words` words.
struct ChainShape {
    std::int32_t stride;        // S: the offset in whole words
    std::int32_t group_count;   // G: whole groups of S words in the region
    std::int32_t chain_length;  // M = G × S; the words after it are the tail
};

// `offset` must lie between kMinOffset and the region's own limit.
ChainShape chain_shape(std::int32_t offset, std::int32_t region_words);

// How many loads a cycles count asks for and how many the walk makes: whole passes
// of kLoadsPerPass, so the walk may make up to 15 loads more than asked.
struct WalkLength {
    std::uint64_t step_count;  // N = kLoadsPerCycle × cycles_count
    std::uint64_t pass_count;  // P = N ÷ kLoadsPerPass, rounded up
    std::uint64_t load_count;  // L = kLoadsPerPass × P
};

// `cycles_count` must not be negative.
WalkLength walk_length(std::int64_t cycles_count);

// Writes the chain into words 0 to M - 1 and clears the tail, words M to
// region_words - 1, so that what the allocation held never reaches the checksum.
void build_chain(std::int32_t* words, std::int32_t region_words, ChainShape shape);

// The sum of the first `count` words, wrapping at 2^32.
std::uint32_t touch_sum(const std::int32_t* words, std::int32_t count);

// Follows the chain from word 0 for `pass_count` passes of kLoadsPerPass loads and
// returns the index reached, the word at position L mod M of the chain.
std::int32_t walk_chain(const std::int32_t* words, std::uint64_t pass_count);

// Nanoseconds per load for a walk timed from t0 to t1, counting kLoadsPerCycle loads
// per cycle whatever the walk really made. A cycles count of 0 gives a NaN or an infinity.
double latency_ns(std::int64_t t0, std::int64_t t1, std::int64_t cycles_count);

// The whole measurement: allocates the region, lays the chain for `offset`, reads
// every word once, times the walk of `cycles_count` cycles and prints the latency
// line and the checksum line. The arguments must lie inside kMinOffset to kMaxOffset
// and 0 or more. False, with a message on standard error and nothing printed on
// standard output, when the region cannot be allocated.
bool measure_stride_latency(std::int32_t offset, std::int64_t cycles_count);

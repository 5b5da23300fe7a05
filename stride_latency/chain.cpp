#include "chain.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "clock.h"

ChainShape chain_shape(std::int32_t offset, std::int32_t region_words) {
    const std::int32_t stride = offset >> 2;
    const std::int32_t group_count = region_words / stride;
    return {stride, group_count, group_count * stride};
}

WalkLength walk_length(std::int64_t cycles_count) {
    const auto step_count = static_cast<std::uint64_t>(kLoadsPerCycle * cycles_count);
    const std::uint64_t pass_count = step_count == 0 ? 0 : (step_count - 1) / kLoadsPerPass + 1;
    return {step_count, pass_count, kLoadsPerPass * pass_count};
}

void build_chain(std::int32_t* words, std::int32_t region_words, ChainShape shape) {
    const std::int32_t stride = shape.stride;
    const std::int32_t last_group = shape.chain_length - stride;
    // Every group but the last points at the same element of the next group.
    for (std::int32_t i = 0; i < last_group; ++i) words[i] = i + stride;
    // The last group points at the next element of group 0, its last word back to 0.
    for (std::int32_t j = 0; j < stride; ++j) words[last_group + j] = j + 1;
    words[shape.chain_length - 1] = 0;
    for (std::int32_t i = shape.chain_length; i < region_words; ++i) words[i] = 0;
}

std::uint32_t touch_sum(const std::int32_t* words, std::int32_t count) {
    std::uint32_t sum = 0;
    for (std::int32_t i = 0; i < count; ++i) sum += static_cast<std::uint32_t>(words[i]);
    return sum;
}

// The measured loop. Each pass must stay 16 loads of the form
// mov (words,index,4),index, each one's address waiting on the load before it, and
// one count-and-branch: no call, no spill, and no unrolling of the passes, which
// would only lengthen the straight run of loads. The words are read as unsigned
// (chain words are never negative), so that each load is a plain 32-bit mov with no
// sign extension and the index needs no copy of its own.
std::int32_t walk_chain(const std::int32_t* words, std::uint64_t pass_count) {
    const auto* const chain = reinterpret_cast<const std::uint32_t*>(words);
    std::uint32_t index = 0;
#pragma GCC unroll 1
    for (std::uint64_t pass = 0; pass < pass_count; ++pass) {
        index = chain[index];
        index = chain[index];
        index = chain[index];
        index = chain[index];
        index = chain[index];
        index = chain[index];
        index = chain[index];
        index = chain[index];
        index = chain[index];
        index = chain[index];
        index = chain[index];
        index = chain[index];
        index = chain[index];
        index = chain[index];
        index = chain[index];
        index = chain[index];
    }
    return static_cast<std::int32_t>(index);
}

double latency_ns(std::int64_t t0, std::int64_t t1, std::int64_t cycles_count) {
    const std::uint64_t elapsed_ns = static_cast<std::uint64_t>(t1) - static_cast<std::uint64_t>(t0);
    // Whole tenths first, as the tool reading the line expects; then the cycles.
    const std::uint64_t tenths = elapsed_ns / static_cast<std::uint64_t>(kLoadsPerCycle);
    return static_cast<double>(tenths) / static_cast<double>(cycles_count);
}

bool measure_stride_latency(std::int32_t offset, std::int64_t cycles_count) {
    // Never freed: the process ends soon after the measurement.
    auto* const words = static_cast<std::int32_t*>(std::malloc(kAllocBytes));
    if (words == nullptr) {
        std::fprintf(stderr, "Quarnel: cannot allocate the %zu-byte region for the chain\n",
                     kAllocBytes);
        return false;
    }
    const ChainShape shape = chain_shape(offset, kRegionWords);
    build_chain(words, kRegionWords, shape);
    const std::uint32_t sum = touch_sum(words, kRegionWords);

    const std::uint64_t pass_count = walk_length(cycles_count).pass_count;
    const std::int64_t t0 = now_ns();
    const std::int32_t final_index = walk_chain(words, pass_count);
    const std::int64_t t1 = now_ns();

    std::printf("%5.2f\n", latency_ns(t0, t1, cycles_count));
    std::printf("%d\n", static_cast<std::int32_t>(sum + static_cast<std::uint32_t>(final_index)));
    return true;
}

/*
 * Runs the three kernels on a small slice of 64-bit words and checks which words they write,
 * compare or ignore. The slice ends in a remainder shorter than a block, so a loop that runs past
 * the last whole block shows up as a changed sentinel or a wrong verdict. Each test fills its own
 * slice, so none depends on another.
 */
#include "kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

constexpr std::uint64_t kWordsPerBlock = kBlockBytes / 8;
constexpr std::uint64_t kSentinel = 0x5A5A'5A5A'5A5A'5A5A;

// Three whole blocks and a 64-byte remainder, the shape of a real slice.
struct alignas(64) Slice {
    static constexpr std::uint64_t kBytes = 3 * kBlockBytes + 64;
    std::uint64_t words[kBytes / 8];
};

std::unique_ptr<Slice> slice_holding(std::uint64_t value) {
    auto slice = std::make_unique<Slice>();
    for (std::uint64_t& word : slice->words) word = value;
    return slice;
}

}  // namespace

TEST(WriteKernel, LeavesLastPatternInWholeBlocksAndRemainderUntouched) {
    auto slice = slice_holding(kSentinel);
    const std::uint64_t patterns[] = {11, 22, 33};
    // Starting at the largest value makes an entry the kernel does not write fail the one-second
    // bound below.
    std::uint64_t timings_us[] = {~0ull, ~0ull, ~0ull};
    write_kernel(slice->words, Slice::kBytes, patterns, timings_us, 3);

    for (std::uint64_t k = 0; k < 3 * kWordsPerBlock; ++k) ASSERT_EQ(slice->words[k], 33u) << k;
    for (std::uint64_t k = 3 * kWordsPerBlock; k < Slice::kBytes / 8; ++k) {
        EXPECT_EQ(slice->words[k], kSentinel) << k;
    }
    for (const std::uint64_t t : timings_us) EXPECT_LT(t, 1'000'000u);
}

TEST(WriteKernel, SliceShorterThanABlockStoresNothingButTimesEveryPass) {
    auto slice = slice_holding(kSentinel);
    const std::uint64_t patterns[] = {1, 2};
    std::uint64_t timings_us[] = {~0ull, ~0ull};
    write_kernel(slice->words, kBlockBytes - 64, patterns, timings_us, 2);
    for (const std::uint64_t word : slice->words) EXPECT_EQ(word, kSentinel);
    for (const std::uint64_t t : timings_us) EXPECT_LT(t, 1'000'000u);
}

TEST(VerifySlice, CatchesOneWrongWordAnywhereInTheWholeBlocks) {
    auto slice = slice_holding(7);
    EXPECT_TRUE(verify_slice(slice->words, Slice::kBytes, 7));
    for (std::uint64_t k = 0; k < 3 * kWordsPerBlock; ++k) {
        slice->words[k] = 8;
        EXPECT_FALSE(verify_slice(slice->words, Slice::kBytes, 7)) << "word " << k;
        // Restored so that each check meets exactly one wrong word.
        slice->words[k] = 7;
    }
}

TEST(VerifySlice, IgnoresTheRemainderAndPassesAnEmptySlice) {
    auto slice = slice_holding(7);
    slice->words[3 * kWordsPerBlock] = 8;
    EXPECT_TRUE(verify_slice(slice->words, Slice::kBytes, 7));
    // 192 bytes hold no whole block, so nothing is compared and 99 passes although the words hold
    // other values.
    EXPECT_TRUE(verify_slice(slice->words, kBlockBytes - 64, 99));
}

TEST(ReadKernel, ChecksOnlyTheWordAtOffset56OfTheLastBlock) {
    auto slice = slice_holding(42);
    // The slice never holds the first pattern, so a true result shows that only the last one
    // counts.
    const std::uint64_t patterns[] = {0, 42};
    std::uint64_t timings_us[2];
    EXPECT_TRUE(read_kernel(slice->words, Slice::kBytes, patterns, timings_us, 2));

    // Word 71: two blocks of 32 words, then word 7 of the third.
    const std::uint64_t checked = 2 * kWordsPerBlock + 56 / 8;
    for (std::uint64_t k = 0; k < Slice::kBytes / 8; ++k) {
        slice->words[k] = 43;
        EXPECT_EQ(read_kernel(slice->words, Slice::kBytes, patterns, timings_us, 2), k != checked)
            << "word " << k;
        slice->words[k] = 42;
    }
}

#include "line_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

constexpr std::uint64_t kWordsPerLine = kLineBytes / 8;
constexpr std::uint64_t kSentinel = 0x1234'5678'9ABC'DEF0;

struct alignas(64) Lines {
    static constexpr std::uint64_t kCount = 6;
    std::uint64_t words[kCount * kWordsPerLine];
};

std::unique_ptr<Lines> lines_holding(std::uint64_t first_value) {
    auto lines = std::make_unique<Lines>();
    for (std::uint64_t k = 0; k < std::size(lines->words); ++k) lines->words[k] = first_value + k;
    return lines;
}

}  // namespace

TEST(LineKernels, StoreEveryWordOfTheLinesAskedForAndNoneAfter) {
    for (const std::uint64_t delay : {0, 3}) {
        auto target = lines_holding(kSentinel);
        write_lines(target->words, 4, delay);
        for (std::uint64_t k = 0; k < std::size(target->words); ++k) {
            if (k < 4 * kWordsPerLine) {
                EXPECT_NE(target->words[k], kSentinel + k) << "word " << k << ", delay " << delay;
            } else {
                EXPECT_EQ(target->words[k], kSentinel + k) << "word " << k << ", delay " << delay;
            }
        }

        auto source = lines_holding(1000);
        auto copy = lines_holding(kSentinel);
        copy_lines(source->words, copy->words, 5, delay);
        for (std::uint64_t k = 0; k < std::size(copy->words); ++k) {
            EXPECT_EQ(copy->words[k], k < 5 * kWordsPerLine ? 1000 + k : kSentinel + k)
                << "word " << k << ", delay " << delay;
        }
    }
}

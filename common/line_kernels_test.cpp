/*
 * Checks the line kernels in two ways: by the words they leave in six-line arrays, and by the
 * pages of a watched region they load or store. The first test plants a different value in each
 * word of an array, so a missed, extra or misplaced store shows. The second compares the recorded
 * page accesses with a pattern for each kernel, and is the one that covers read_lines, which
 * leaves nothing behind.
 */
#include "line_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "watched_pages.h"

namespace {

constexpr std::uint64_t kWordsPerLine = kLineBytes / 8;
constexpr std::uint64_t kSentinel = 0x1234'5678'9ABC'DEF0;

// The alignment more than meets the 32 bytes the kernels need, and six lines leave spare ones
// after the 4 written or 5 copied, where an overrun would land.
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
                // The value write_lines stores is not part of its contract, so words 0 to 31 need
                // only have changed.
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

// Two whole pages and the first line of a third, in eight watched pages: each kernel
// must load (or store) the pages it says and no other, down to the last line.
TEST(LineKernels, LoadAndStoreEveryPageOfTheLinesTheyAreGivenAndNoOther) {
    constexpr std::uint64_t kLines = 2 * kWatchedPageBytes / kLineBytes + 1;
    // The source takes pages 0 to 2 and the destination 4 to 6, so pages 3 and 7 catch either
    // range running on.
    constexpr std::size_t kDestinationPage = 4;
    using Pages = std::vector<bool>;
    const Pages none(8, false);
    const Pages first_three = {true, true, true, false, false, false, false, false};
    const Pages destination_three = {false, false, false, false, true, true, true, false};
    struct Case {
        const char* name;
        std::function<void(unsigned char*)> run;
        Pages loaded;
        Pages stored;
    };
    const Case cases[] = {
        {"read", [](unsigned char* pages) { read_lines(pages, kLines, 0); }, first_three, none},
        {"write", [](unsigned char* pages) { write_lines(pages, kLines, 0); }, none, first_three},
        {"copy",
         [](unsigned char* pages) { copy_lines(pages, pages + kDestinationPage * kWatchedPageBytes, kLines, 0); },
         first_three, destination_three},
    };
    for (const Case& c : cases) {
        unsigned char* const pages = watched_pages(8);
        ASSERT_NE(pages, nullptr);
        c.run(pages);
        const PageAccesses accesses = watched_page_accesses();
        EXPECT_EQ(accesses.loaded, c.loaded) << c.name;
        EXPECT_EQ(accesses.stored, c.stored) << c.name;
    }
}

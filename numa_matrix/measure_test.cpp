#include "measure.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "matrix.h"
#include "platform.h"

TEST(LeastRunShare, IsTheLeastKnownShareOfTheStreams) {
    struct Case {
        std::vector<std::optional<double>> shares;
        std::optional<double> least;
    };
    const Case cases[] = {
        {{0.99, 0.97, 1.0}, 0.97},
        {{0.99, 0.4, 0.98}, 0.4},  // one stream kept from its processor is enough
        {{std::nullopt, 0.6}, 0.6},
        {{std::nullopt, std::nullopt}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(least_run_share(c.shares), c.least) << c.shares.size();
}

// Two streams on one processor each have it about half of the time: however often
// the window is taken again, it is never clean, and says so.
TEST(ReadBandwidth, CountsTheShareEachStreamRanFromItsRelease) {
    if (!read_thread_run()) GTEST_SKIP() << "this system keeps no count of a thread's run time";
    constexpr std::uint64_t kPartBytes = 64 * kStreamStepBytes;
    // Page-aligned, as the kernel's loads need; never given back, as the tree's pages.
    const auto* const region = static_cast<const unsigned char*>(allocate_untouched_pages(2 * kPartBytes));
    ASSERT_NE(region, nullptr);
    std::string error;
    const std::optional<ReadBandwidth> alone = read_bandwidth(region, kPartBytes, {0}, error);
    ASSERT_TRUE(alone) << error;
    EXPECT_GT(alone->mib_s, 0);
    ASSERT_TRUE(alone->least_run_share);
    EXPECT_GT(*alone->least_run_share, 0.0);
    EXPECT_LT(*alone->least_run_share, 1.05);

    const std::optional<ReadBandwidth> crowded = read_bandwidth(region, kPartBytes, {0, 0}, error);
    ASSERT_TRUE(crowded) << error;
    ASSERT_TRUE(crowded->least_run_share);
    EXPECT_LT(*crowded->least_run_share, 0.6);
    EXPECT_GT(*crowded->least_run_share, 0.0);
}

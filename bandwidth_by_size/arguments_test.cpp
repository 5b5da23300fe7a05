/*
 * Checks how Ravelin's command line becomes a RavelinArguments and how the default largest working
 * set is computed. The parsing tests pass a list of strings with a processor count of 16, then
 * look at the returned flag, the filled structure and the error text. The last test gives
 * default_largest_set_bytes its L3, memory and worker figures directly, so its results do not
 * depend on the machine.
 */
#include "arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

}  // namespace

TEST(RavelinArguments, DefaultsAndEveryFlag) {
    RavelinArguments defaults;
    std::string error;
    ASSERT_TRUE(parse_ravelin_arguments({}, 16, defaults, error)) << error;
    EXPECT_TRUE(defaults.processors.empty());
    EXPECT_EQ(defaults.from, 4096u);
    EXPECT_FALSE(defaults.to);
    EXPECT_EQ(defaults.steps_per_octave, 2);
    EXPECT_EQ(defaults.mixes, (std::vector<Mix>{Mix::Read, Mix::Write, Mix::Copy}));
    EXPECT_FALSE(defaults.quiet);

    RavelinArguments given;
    // Processors come back sorted with the range expanded, while mixes keep the order typed. Equal
    // bounds are accepted, which allows a run over a single size.
    ASSERT_TRUE(parse_ravelin_arguments({"--processors", "3,0-1", "--from", "512", "--to", "512", "--steps-per-octave",
                                         "64", "--mix", "1:1,triad,nt-write", "--quiet"},
                                        16, given, error))
        << error;
    EXPECT_EQ(given.processors, (std::vector<std::int32_t>{0, 1, 3}));
    EXPECT_EQ(given.from, 512u);
    EXPECT_EQ(given.to, 512u);
    EXPECT_EQ(given.steps_per_octave, 64);
    EXPECT_EQ(given.mixes, (std::vector<Mix>{Mix::OneToOne, Mix::Triad, Mix::NonTemporalWrite}));
    EXPECT_TRUE(given.quiet);
}

TEST(RavelinArguments, RefusesWhatIsNotAnArgumentOrOutOfRange) {
    // Some cases sit one step past an accepted value: 511 and 65 against the 512 and 64 taken
    // above, and processor 16 where a count of 16 allows 0 to 15.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"4096"}, {"--from"}, {"--from", "511"}, {"--from", "4k"}, {"--to", "274877906945"},
        {"--to", "-1"}, {"--from", "8192", "--to", "4096"}, {"--steps-per-octave", "0"},
        {"--steps-per-octave", "65"}, {"--processors", "16"}, {"--processors", "3-1"}, {"--processors", ""},
        {"--mix", "load"}, {"--mix", "read,read"}, {"--mix", "read,"}, {"--mix", ""}, {"--mix", "4:1"},
    };
    for (const auto& arguments : cases) {
        RavelinArguments parsed;
        std::string error;
        EXPECT_FALSE(parse_ravelin_arguments(arguments, 16, parsed, error)) << arguments.front();
        EXPECT_FALSE(error.empty()) << arguments.front();
    }
}

TEST(RavelinArguments, DefaultLargestSetIsEightL3sSharedAtLeast64MiBWithinHalfTheMemory) {
    struct Case {
        std::uint64_t l3;
        std::uint64_t available;
        std::uint64_t workers;
        std::uint64_t largest;
    };
    // The memory cap comes after the 64 MiB floor: 8 * 32 / 15 is 17 MiB, raised to 64, then cut
    // to 512 MiB / 15 = 35791394 bytes, rounded down. An available of 0 sets no cap.
    const Case cases[] = {
        {32 * kMiB, 0, 1, 256 * kMiB},             // one worker: eight L3s
        {32 * kMiB, 0, 15, 64 * kMiB},             // shared by 15: 17 MiB each, raised to 64
        {300 * kMiB, 0, 15, 160 * kMiB},           // a large L3 shared
        {0, 0, 4, 64 * kMiB},                      // no L3 reported
        {32 * kMiB, 1024 * kMiB, 15, 35791394},    // half the memory over the workers
        {32 * kMiB, 1u << 20, 1, 512 * 1024},      // below 64 MiB when memory is that short
    };
    for (const Case& c : cases) {
        EXPECT_EQ(default_largest_set_bytes(c.l3, c.available, c.workers), c.largest)
            << c.l3 << " " << c.available << " " << c.workers;
    }
}

#include "mixes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

TEST(Mixes, EveryNameReadsBackAsItsMixAndListsKeepTheirOrder) {
    for (std::int32_t m = 0; m <= static_cast<std::int32_t>(Mix::OneToOne); ++m) {
        const Mix mix = static_cast<Mix>(m);
        const auto parsed = parse_mix_list(mix_name(mix));
        ASSERT_TRUE(parsed) << mix_name(mix);
        EXPECT_EQ(*parsed, std::vector<Mix>{mix}) << mix_name(mix);
    }
    EXPECT_EQ(parse_mix_list("2:1,read,nt-write"), (std::vector<Mix>{Mix::TwoToOne, Mix::Read, Mix::NonTemporalWrite}));
    for (const char* bad : {"", ",", "read,,write", "Read", "read ", "copy,copy", "1:2"}) {
        EXPECT_FALSE(parse_mix_list(bad)) << '"' << bad << '"';
    }
}

// Every load and store once: the set in whole lines, less what does not fill a whole
// pair of lines, pair of lines of each array, or group of the mix.
TEST(Mixes, APassCountsTheBytesItLoadsAndStores) {
    struct Case {
        Mix mix;
        std::uint64_t set_bytes;
        std::uint64_t counted;
    };
    const Case cases[] = {
        {Mix::Read, 4096, 4096},          {Mix::Read, 4096 + 63, 4096},   {Mix::Write, 5760, 5760},
        {Mix::NonTemporalWrite, 256, 256}, {Mix::Copy, 5760, 5632},        {Mix::Copy, 320, 256},
        {Mix::Triad, 4096, 3840},          {Mix::Triad, 576, 384},         {Mix::ThreeToOne, 4096, 4096},
        {Mix::ThreeToOne, 448, 256},       {Mix::TwoToOne, 4096, 4032},    {Mix::TwoToOne, 256, 192},
        {Mix::OneToOne, 5760, 5760},       {Mix::OneToOne, 64, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytes_per_pass(c.mix, c.set_bytes), c.counted) << mix_name(c.mix) << " " << c.set_bytes;
    }
}

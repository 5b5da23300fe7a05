/*
 * Checks the driver's arithmetic and line format on plain values, then drives real worker threads
 * over a region of about 4 MiB and inspects the captured output, the slots and the memory. The run
 * tests share the globals test_size and worker_slots, so each sets the size and builds a table
 * before calling run_test. A fresh table has no started workers, which makes run_test start new
 * threads for it.
 */
#include "driver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kernels.h"
#include "platform.h"

TEST(SliceLength, IsAnEqualShareRoundedDownToAMultipleOf64) {
    struct Case {
        std::uint64_t size;
        std::uint64_t workers;
        std::uint64_t slice;
    };
    const Case cases[] = {
        {std::uint64_t{1} << 30, 1, 1'073'741'824},
        {std::uint64_t{1} << 30, 12, 89'478'464},  // 256 bytes of the region in no slice
        {std::uint64_t{1} << 30, 128, 8'388'608},
        {std::uint64_t{1} << 30, 200, 5'368'704},
    };
    for (const Case& c : cases) EXPECT_EQ(slice_length(c.size, c.workers), c.slice) << c.workers;
}

TEST(Rate, TruncatesTheAverageAndTheRate) {
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    // 15900000 / 600 is 26500 µs, and 1024 * 1000000 / 26500 is 38641.5, cut to 38641. With 599 µs
    // more in the total the average still truncates to 26500, so the rate does not move.
    EXPECT_EQ(rate_mib_per_s(15'900'000, 600, kGiB), 38'641u);
    EXPECT_EQ(rate_mib_per_s(15'900'599, 600, kGiB), 38'641u);
    EXPECT_EQ(rate_mib_per_s(10, 600, 4 << 20), 4'000'000u);  // a zero average counts as 1 µs
}

TEST(ResultLine, CarriesTheRateAndTheFailureFlag) {
    for (const bool all_ok : {true, false}) {
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        print_result_line(out, 38'641, all_ok);
        // The rewind also makes the switch from writing to reading on one stream valid.
        std::rewind(out);
        char text[64] = {};
        const std::size_t length = std::fread(text, 1, sizeof text - 1, out);
        std::fclose(out);
        // A binary read keeps the text-mode line end, which on Windows is CR LF.
        std::string line(text, length);
        if (line.ends_with("\r\n")) line.erase(line.size() - 2, 1);
        EXPECT_EQ(line, all_ok ? "38641\n" : "38641 FAILED\n");
    }
}

namespace {

// Digits, the flag when one is expected, and a line end.
bool is_result_line(const std::string& line, bool flagged) {
    const std::string suffix = flagged ? " FAILED\n" : "\n";
    if (!line.ends_with(suffix) || line.size() == suffix.size()) return false;
    // The first non-digit must be where the suffix begins: a flagged line with the rate 38641 has
    // 13 characters, 8 of them suffix, and its first non-digit at index 5. Checked as unflagged,
    // the same line fails, because 5 is not 12.
    return line.find_first_not_of("0123456789") == line.size() - suffix.size();
}

constexpr std::uint64_t kWorkers = 3;
// 4 MiB plus a little: three slices with a 128-byte remainder each and 128 bytes of
// the region in no slice.
constexpr std::uint64_t kSmallTestSize = (4u << 20) + 4096;

// The alignment carries over to each slice start, because slice lengths are multiples of 64, and
// so meets the 32 bytes the kernels require.
struct alignas(64) SmallRegion {
    std::uint64_t words[kSmallTestSize / 8];
};

}  // namespace

TEST(RunTest, DrivesSeveralWorkersThroughBothTests) {
    test_size = kSmallTestSize;
    build_worker_slots(kWorkers);
    auto region = std::make_unique<SmallRegion>();
    for (std::uint64_t& word : region->words) word = 0xF111;
    auto* const buffer = reinterpret_cast<unsigned char*>(region->words);

    testing::internal::CaptureStdout();
    // Write has to come first: Read passes only if memory holds the last pattern, which Write
    // leaves there.
    ASSERT_TRUE(run_test(buffer, kWorkers, TestKind::Write));
    ASSERT_TRUE(run_test(buffer, kWorkers, TestKind::Read));
    const std::string lines = testing::internal::GetCapturedStdout();
    const std::size_t first_end = lines.find('\n') + 1;
    EXPECT_TRUE(is_result_line(lines.substr(0, first_end), false)) << lines;
    EXPECT_TRUE(is_result_line(lines.substr(first_end), false)) << lines;

    const std::uint64_t slice = slice_length(kSmallTestSize, kWorkers);
    // A slice is 1399424 bytes, of which 5466 whole blocks, 1399296 bytes, are written; its last
    // 16 words keep the fill value.
    const std::uint64_t written = slice / kBlockBytes * kBlockBytes;
    for (std::uint64_t i = 0; i < kWorkers; ++i) {
        const WorkerSlot& slot = worker_slots[i];
        EXPECT_TRUE(slot.started);
        EXPECT_TRUE(slot.verdict) << i;
        EXPECT_EQ(slot.slice_start, buffer + i * slice);
        const std::uint64_t* words = reinterpret_cast<const std::uint64_t*>(buffer + i * slice);
        for (std::uint64_t k = 0; k < slice / 8; ++k) {
            ASSERT_EQ(words[k], k < written / 8 ? slot.patterns[kPassCount - 1] : 0xF111u)
                << "slot " << i << " word " << k;
        }
    }
    // The table has at least kSlotCount entries, so slot 3 exists, and run_test must leave it
    // idle.
    EXPECT_FALSE(worker_slots[kWorkers].started);

    // A wrong word where the read kernel looks flags the next Read line: slot 1's last
    // block, byte offset 56.
    auto* const checked = reinterpret_cast<std::uint64_t*>(buffer + slice + written - kBlockBytes + 56);
    *checked = ~*checked;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run_test(buffer, kWorkers, TestKind::Read));
    const std::string flagged = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(is_result_line(flagged, true)) << flagged;
    EXPECT_FALSE(worker_slots[1].verdict);
    EXPECT_TRUE(worker_slots[0].verdict);
}

TEST(RunTest, GivesEveryLogicalProcessorAWorkerBeyondTheSlotTable) {
    constexpr std::uint64_t kManyWorkers = kSlotCount + 2;
    constexpr std::uint64_t kSliceBytes = 4 * kBlockBytes;
    // 130 workers with 1024 bytes each make 133120 bytes, which fits in the region and divides
    // evenly. That is under 1 MiB, so the shift in rate_mib_per_s gives 0 and the line reads 0,
    // still a valid result line.
    test_size = kManyWorkers * kSliceBytes;
    build_worker_slots(kManyWorkers);
    ASSERT_EQ(worker_slots.size(), kManyWorkers);
    auto region = std::make_unique<SmallRegion>();
    auto* const buffer = reinterpret_cast<unsigned char*>(region->words);

    testing::internal::CaptureStdout();
    ASSERT_TRUE(run_test(buffer, kManyWorkers, TestKind::Write));
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(is_result_line(line, false)) << line;
    for (const WorkerSlot& slot : worker_slots) {
        EXPECT_TRUE(slot.started);
        EXPECT_TRUE(slot.verdict);
    }
}

// Workers pinned where their slots say stream as the unpinned ones do; a pin the
// system refuses costs the line rather than a figure taken off the processor meant.
TEST(RunTest, PinsEachWorkerWhereItsSlotSaysAndRefusesALineForAFailedPin) {
    const std::vector<UsableProcessor> usable = usable_processors();
    ASSERT_FALSE(usable.empty());
    auto region = std::make_unique<SmallRegion>();
    auto* const buffer = reinterpret_cast<unsigned char*>(region->words);
    struct Case {
        const char* name;
        std::int32_t last_worker_processor;
        bool drives;
    };
    const Case cases[] = {
        {"usable processors", usable.back().number, true},
        {"a processor past the machine", 1 << 20, false},
    };
    for (const Case& c : cases) {
        test_size = kSmallTestSize;
        // A worker pins itself once, when its thread starts, so each case needs new slots and
        // threads; changing the fields of a running worker would have no effect.
        build_worker_slots(kWorkers);
        for (std::uint64_t i = 0; i < kWorkers; ++i) {
            worker_slots[i].pinned = true;
            // Workers 0 and 1 take the first usable processor and only worker 2 takes the case's,
            // so a single refused pin must be enough to cost the line.
            worker_slots[i].processor = i + 1 < kWorkers ? usable.front().number : c.last_worker_processor;
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_test(buffer, kWorkers, TestKind::Write), c.drives) << c.name;
        const std::string line = testing::internal::GetCapturedStdout();
        const std::string message = testing::internal::GetCapturedStderr();
        // After a refusal standard output is empty, which is_result_line rejects.
        EXPECT_EQ(is_result_line(line, false), c.drives) << c.name << ": " << line;
        EXPECT_EQ(message.find("refused to pin") != std::string::npos, !c.drives) << c.name << ": " << message;
    }
}

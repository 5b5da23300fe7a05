#include "workers.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kernels.h"
#include "platform.h"

namespace {

// Two whole blocks, aligned as a slice start must be.
struct alignas(64) TwoBlocks {
    std::uint64_t words[2 * kBlockBytes / 8];
};

// Hands worker 0 one Write test as the driver does, calling `between` after the timed
// passes and before the check; returns the worker's verdict.
template <typename Between>
bool write_verdict(TwoBlocks& slice, Between between) {
    WorkerSlot& slot = worker_slots[0];
    slot.kind = TestKind::Write;
    slot.slice_start = slice.words;
    slot.slice_bytes = sizeof slice.words;
    slot.pass_count = kPassCount;
    for (std::uint64_t pass = 0; pass < kPassCount; ++pass) slot.patterns[pass] = 0xC0DE + pass;
    slot.verdict = false;
    gate_signal(slot.start_gate);
    gate_wait(slot.done_gate);
    between();
    gate_signal(slot.verify_gate);
    gate_wait(slot.done_gate);
    return slot.verdict;
}

}  // namespace

// The Write line's FAILED is the only sign of memory that does not keep what was
// written: the worker checks every word after its timed passes.
TEST(Worker, WriteVerdictIsTheCheckOfEveryWordAfterThePasses) {
    build_worker_slots(1);
    ASSERT_TRUE(start_thread(worker_main, nullptr));
    auto slice = std::make_unique<TwoBlocks>();
    EXPECT_TRUE(write_verdict(*slice, [] {}));
    for (const std::size_t word : {std::size_t{0}, std::size_t{37}, std::size_t{63}}) {
        EXPECT_FALSE(write_verdict(*slice, [&] { slice->words[word] ^= 1; })) << "word " << word;
    }
}

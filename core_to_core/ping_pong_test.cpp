#include "ping_pong.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Plays the side whose turn `sign` shows by hand, through the shared counter;
// returns every value it found on its turn, then the final 0. A protocol that does not
// wind down is ended on the hand's turn, while the other side only waits, so that the
// test fails instead of hanging.
std::vector<std::int32_t> play_by_hand(int sign) {
    constexpr std::size_t kEnoughTurns = 16;
    std::vector<std::int32_t> found;
    for (;;) {
        const std::int32_t value = hand_off_counter.load(std::memory_order_acquire);
        if (value == 0) break;
        if ((value > 0) == (sign > 0)) {
            found.push_back(value);
            const bool ending = found.size() == kEnoughTurns;
            hand_off_counter.store(ending ? 0 : sign > 0 ? 1 - value : -value - 1, std::memory_order_release);
            if (ending) break;
        }
    }
    found.push_back(0);
    return found;
}

}  // namespace

TEST(HandOffCounter, HasItsCacheLineToItself) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&hand_off_counter) % 64, 0u);
    EXPECT_TRUE(hand_off_counter.is_lock_free());
}

// With 4 hand-offs the counter runs -1 (parked), -5 (armed), 4, -3, 2, -1, 0: the main
// side flips 3 times and writes the final 0, the partner flips twice.
TEST(HandOffProtocol, EachSideFlipsByItsRuleUntilZero) {
    hand_off_counter.store(-1);
    std::thread main_side([] { play_main_side(hand_off_counter, 4); });
    EXPECT_EQ(play_by_hand(+1), (std::vector<std::int32_t>{4, 2, 0}));
    main_side.join();

    hand_off_counter.store(-1);
    std::thread partner_side([] { play_partner_side(hand_off_counter); });
    hand_off_counter.store(-1 - 4);
    EXPECT_EQ(play_by_hand(-1), (std::vector<std::int32_t>{-5, -3, -1, 0}));
    partner_side.join();
}

// The main side's clock runs from arming to its read of 0; every value the partner
// flips came over from the main side and its answer went back, two transfers each.
TEST(HandOffProtocol, TimedHandOffsAreTheTransfersTheMainSideWaitsFor) {
    for (const std::int32_t count : {1, 2, 3, 4, 7, 30}) {
        hand_off_counter.store(-1);
        std::thread main_side([count] { play_main_side(hand_off_counter, count); });
        const std::vector<std::int32_t> flipped = play_by_hand(+1);
        main_side.join();
        EXPECT_EQ(2 * static_cast<std::int32_t>(flipped.size() - 1), timed_hand_offs(count)) << count;
    }
}

// A partner that cannot be pinned (here to a processor past the machine's, as to one
// outside a cpuset) plays from where its thread started, and the run completes.
TEST(HandOffProtocol, APartnerThatCannotBePinnedPlaysUnpinnedAndIsReported) {
    const PingPongOutcome unpinned = timed_ping_pong(1 << 20, 1000);
    EXPECT_TRUE(unpinned.started);
    EXPECT_FALSE(unpinned.partner_pinned);
    EXPECT_EQ(hand_off_counter.load(), 0);
    const PingPongOutcome pinned = timed_ping_pong(1, 1000);
    EXPECT_TRUE(pinned.started);
    EXPECT_TRUE(pinned.partner_pinned);
}

TEST(HandOffProtocol, RunsEndAtZeroAndDoNotDependOnOneAnother) {
    // The second timed run starts on the 0 the first one left.
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(timed_ping_pong(1, 1000).started);
        EXPECT_EQ(hand_off_counter.load(), 0);
    }
    for (const std::int32_t count : {0, 4, 1001}) {
        solo_ping_pong(count);
        EXPECT_EQ(hand_off_counter.load(), 0) << count;
    }
}

// The two measuring tools: the time-stamp counter's rate, and the hand-off of one
// shared counter between the calling thread and a partner thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

// One-way hand-offs in one run.
constexpr std::int32_t kHandOffCount = 100'000'000;

// Negative: the main thread's turn; positive: the partner's; zero: the run is over.
// Alone on its cache line, touched only with acquire loads and release stores.
extern std::atomic<std::int32_t>& hand_off_counter;

// Time-stamp counter ticks per nanosecond, over a 2000 ms sleep.
double calibrate_tsc();

struct PingPongOutcome {
    bool started;         // false when the system refused the partner thread: nothing is timed
    bool partner_pinned;  // false when the partner ran where the system placed it
    std::uint64_t ticks;  // from arming to the final 0, when started
};

// One run against a partner thread pinned to `partner_processor` (the whole machine's
// numbering of pin_current_thread_to). A partner that cannot be pinned there, or that
// the process may not use, runs on the processors its thread started on, and the run
// is timed all the same. The
// program always runs kHandOffCount hand-offs.
PingPongOutcome timed_ping_pong(std::int32_t partner_processor, std::int32_t hand_off_count = kHandOffCount);

// One run with the calling thread playing both sides, as a warm-up.
std::uint64_t solo_ping_pong(std::int32_t hand_off_count = kHandOffCount);

// The sides of the protocol over `counter` (hand_off_counter in Pellicot's runs). The
// main side arms the parked counter (-1) with `hand_off_count` and flips negative
// values x to -x - 1 until it reaches 0; the partner side flips positive values x to
// 1 - x until it sees 0.
void play_main_side(std::atomic<std::int32_t>& counter, std::int32_t hand_off_count);
void play_partner_side(std::atomic<std::int32_t>& counter);
void play_both_sides(std::atomic<std::int32_t>& counter, std::int32_t hand_off_count);

// The one-way transfers between arming and the main side's read of 0 in a run of
// `hand_off_count`: the count itself when it is even, since the main side writes the
// final 0 and reads it back at once; one more when it is odd, since then the partner
// writes the final 0 and the main side waits for it to arrive.
std::int32_t timed_hand_offs(std::int32_t hand_off_count);

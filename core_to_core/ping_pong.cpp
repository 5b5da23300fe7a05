#include "ping_pong.h"

#include "platform.h"
#include "x86.h"

namespace {

// A type a whole line long, so that no other object can share the counter's line.
struct alignas(64) CacheLine {
    std::atomic<std::int32_t> counter;
};
static_assert(sizeof(CacheLine) == 64);

CacheLine hand_off_line{-1};

constexpr std::uint32_t kCalibrationSleepMs = 2000;
constexpr std::uint32_t kPartnerSettleMs = 10;
constexpr std::uint32_t kPartnerStartMs = 250;

}  // namespace

std::atomic<std::int32_t>& hand_off_counter = hand_off_line.counter;

double calibrate_tsc() {
    const std::int64_t frequency = performance_frequency();
    const std::int64_t q0 = performance_counter();
    const std::uint64_t t0 = read_tsc();
    sleep_ms(kCalibrationSleepMs);
    const std::int64_t q1 = performance_counter();
    const std::uint64_t t1 = read_tsc();
    const double elapsed_ns = static_cast<double>(q1 - q0) * 1'000'000'000.0 / static_cast<double>(frequency);
    return static_cast<double>(t1 - t0) / elapsed_ns;
}

// The loops below must stay plain 32-bit movs of the counter, a compare and a
// branch: acquire and release are free on x86-64, while a seq_cst store, an exchange
// or a fence would add a locked instruction or mfence to every hand-off measured.
// Only the thread whose turn the sign shows writes, so no read-modify-write races.

namespace {

// A plain load, subtraction and store: the parked -1 is negative, so it is the main
// side's to write, and the partner ignores the armed value.
void arm_hand_off_counter(std::atomic<std::int32_t>& counter, std::int32_t hand_off_count) {
    counter.store(counter.load(std::memory_order_acquire) - hand_off_count, std::memory_order_release);
}

}  // namespace

void play_main_side(std::atomic<std::int32_t>& counter, std::int32_t hand_off_count) {
    arm_hand_off_counter(counter, hand_off_count);
    for (;;) {
        const std::int32_t value = counter.load(std::memory_order_acquire);
        if (value == 0) return;
        if (value < 0) counter.store(-value - 1, std::memory_order_release);
    }
}

void play_partner_side(std::atomic<std::int32_t>& counter) {
    for (;;) {
        const std::int32_t value = counter.load(std::memory_order_acquire);
        if (value == 0) return;
        if (value > 0) counter.store(1 - value, std::memory_order_release);
    }
}

void play_both_sides(std::atomic<std::int32_t>& counter, std::int32_t hand_off_count) {
    arm_hand_off_counter(counter, hand_off_count);
    for (;;) {
        const std::int32_t value = counter.load(std::memory_order_acquire);
        if (value == 0) return;
        counter.store(value < 0 ? -value - 1 : 1 - value, std::memory_order_release);
    }
}

std::int32_t timed_hand_offs(std::int32_t hand_off_count) { return hand_off_count + hand_off_count % 2; }

namespace {

// What the partner tells the main side once it has tried to pin itself.
enum PartnerPin : std::int32_t { kPinPending, kPinned, kPinRefused };

struct PartnerStart {
    std::int32_t processor;
    std::atomic<std::int32_t> pin{kPinPending};
};

void run_partner(void* parameter) {
    auto& start = *static_cast<PartnerStart*>(parameter);
    // Kept to the processors the process may use: an affinity set from outside is not
    // escaped, even where the system would let the thread widen its own.
    const bool pinned = find_usable(usable_processors(), start.processor) != nullptr &&
                        pin_current_thread_to(start.processor);
    start.pin.store(pinned ? kPinned : kPinRefused, std::memory_order_release);
    sleep_ms(kPartnerSettleMs);
    play_partner_side(hand_off_counter);
}

}  // namespace

PingPongOutcome timed_ping_pong(std::int32_t partner_processor, std::int32_t hand_off_count) {
    // Parked before the partner exists: a leftover 0 would end it at once and leave
    // the main side waiting for ever.
    hand_off_counter.store(-1, std::memory_order_release);
    // The partner reads its start before the join that ends this frame.
    PartnerStart start{partner_processor};
    JoinableThread* partner = start_joinable_thread(run_partner, &start);
    if (partner == nullptr) return {false, false, 0};
    // Time for the partner to pin itself and settle; it waits on the parked value.
    sleep_ms(kPartnerStartMs);
    while (start.pin.load(std::memory_order_acquire) == kPinPending) sleep_ms(1);
    const bool pinned = start.pin.load(std::memory_order_acquire) == kPinned;
    const std::uint64_t t0 = read_tsc();
    play_main_side(hand_off_counter, hand_off_count);
    const std::uint64_t t1 = read_tsc();
    join_thread(partner);
    return {true, pinned, t1 - t0};
}

std::uint64_t solo_ping_pong(std::int32_t hand_off_count) {
    hand_off_counter.store(-1, std::memory_order_release);
    const std::uint64_t t0 = read_tsc();
    play_both_sides(hand_off_counter, hand_off_count);
    const std::uint64_t t1 = read_tsc();
    return t1 - t0;
}

#include "matrix.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "disturbed_window.h"
#include "page_nodes.h"
#include "ping_pong.h"
#include "platform.h"
#include "program_output.h"
#include "tesselot_declaration.h"
#include "x86.h"

namespace {

constexpr std::size_t kLineBytes = 64;
constexpr std::size_t kPageBytes = 4096;
// A pair's counter and its partner's sample count, a line each.
constexpr std::size_t kLinesPerPair = 2;
constexpr std::size_t kPairsPerPage = kPageBytes / (kLineBytes * kLinesPerPair);

// How a round's pairs tell the thread that started them that they are over.
struct RoundEnd {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t finished = 0;
};

// What the two threads of one pair share with the thread that starts them; a line or
// more of its own, so that the untimed waits of one pair never touch another's.
struct alignas(64) PairRun {
    ProcessorPair pair{};
    PairLines lines{};
    SampleSettings settings{};
    PairTicks ticks{};
    RoundEnd* end = nullptr;
    // Made by the first side in the pair's lines before the partner starts; published
    // for the thread that ends a pair at its time limit.
    std::atomic<std::atomic<std::int32_t>*> counter{nullptr};
    std::atomic<std::int32_t>* samples_done = nullptr;
    // The share the partner ran of the time since it counted the sample before,
    // published with its count of the sample.
    std::optional<double> partner_run_share;
    // Set when the main side needs no more samples, or at the time limit.
    std::atomic<bool> partner_may_leave{false};
    std::atomic<bool> out_of_time{false};
    bool first_pinned = false;
    bool second_pinned = false;
    bool partner_started = false;
    bool finished = false;  // under end->mutex
};

// False when the pair ran out of time first.
bool wait_for_samples_done(const PairRun& run, std::int32_t count) {
    while (run.samples_done->load(std::memory_order_acquire) != count) {
        if (run.out_of_time.load(std::memory_order_acquire)) return false;
    }
    return true;
}

// The partner side: reports itself ready, then plays every sample, counting each one
// that it has seen end. Between samples the counter stays 0 until the main side parks
// it again or lets the partner go. Its run time is read before each count, which the
// main side waits for, so that the reading never delays a timed hand-off.
void play_second_side(void* parameter) {
    PairRun& run = *static_cast<PairRun*>(parameter);
    run.second_pinned = pin_current_thread_to(run.pair.second);
    std::atomic<std::int32_t>& counter = *run.counter.load(std::memory_order_acquire);
    std::optional<ThreadRunReading> counted = read_thread_run();
    run.samples_done->store(0, std::memory_order_release);
    for (std::int32_t sample = 0;; ++sample) {
        while (counter.load(std::memory_order_acquire) == 0) {
            if (run.partner_may_leave.load(std::memory_order_acquire)) return;
        }
        run.settings.play_partner(counter);
        const std::optional<ThreadRunReading> now = read_thread_run();
        run.partner_run_share = run_share(counted, now);
        counted = now;
        run.samples_done->store(sample + 1, std::memory_order_release);
    }
}

double median_of_sorted(const std::vector<std::uint64_t>& sorted) {
    const std::size_t middle = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? static_cast<double>(sorted[middle])
                                  : (static_cast<double>(sorted[middle - 1]) + static_cast<double>(sorted[middle])) / 2;
}

void insert_sorted(std::vector<std::uint64_t>& sorted, std::uint64_t value) {
    sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), value), value);
}

// The main side, as in Pellicot's timed run: parked at -1 before the partner can see
// the counter, the clock read before arming and after the final 0. Sample 0 warms the
// line and both threads up and is not kept. A disturbed sample is taken again: of a
// sample's tries, the first clean one is kept, else the one whose threads ran most.
void play_first_side(PairRun& run) {
    run.first_pinned = pin_current_thread_to(run.pair.first);
    // The first writes to the pair's pages: they are homed at this thread's node.
    std::atomic<std::int32_t>& counter = *new (run.lines.counter_line) std::atomic<std::int32_t>(-1);
    run.samples_done = new (run.lines.samples_done_line) std::atomic<std::int32_t>(-1);
    run.counter.store(&counter, std::memory_order_release);
    JoinableThread* partner = start_joinable_thread(play_second_side, &run);
    if (partner == nullptr) return;
    run.partner_started = true;
    std::vector<std::uint64_t>& samples = run.ticks.samples;
    std::int32_t tries = 0;
    std::uint64_t best_ticks = 0;
    std::optional<double> best_share;
    if (wait_for_samples_done(run, 0)) {
        for (std::int32_t sample = 0;; ++sample) {
            const std::optional<ThreadRunReading> run_before = read_thread_run();
            const std::uint64_t t0 = read_tsc();
            play_main_side(counter, run.settings.hand_offs);
            const std::uint64_t t1 = read_tsc();
            const std::optional<double> main_share = run_share(run_before, read_thread_run());
            // The partner must have seen this 0 before the counter is parked again.
            if (!wait_for_samples_done(run, sample + 1)) break;
            if (sample > 0) {
                const std::optional<double> share = lesser_share(main_share, run.partner_run_share);
                if (tries == 0 || !is_disturbed(share) || (share && best_share && *share > *best_share)) {
                    best_ticks = t1 - t0;
                    best_share = share;
                }
                if (!is_disturbed(share) || ++tries == kMostWindowTries) {
                    insert_sorted(samples, best_ticks);
                    run.ticks.least_run_share = lesser_share(run.ticks.least_run_share, best_share);
                    tries = 0;
                }
            }
            const auto taken = static_cast<std::int32_t>(samples.size());
            if (taken == run.settings.most_samples || median_is_settled(samples, run.settings.least_samples)) break;
            counter.store(-1, std::memory_order_release);
        }
    }
    run.partner_may_leave.store(true, std::memory_order_release);
    join_thread(partner);
}

void run_first_side(void* parameter) {
    PairRun& run = *static_cast<PairRun*>(parameter);
    play_first_side(run);
    const std::lock_guard<std::mutex> lock(run.end->mutex);
    run.finished = true;
    ++run.end->finished;
    run.end->changed.notify_all();
}

// Ends the pairs still running: each side leaves its loop when it reads 0, and a side
// may have read a value before this 0 and overwrite it, so the 0 is written again until
// both are gone.
void abandon_pairs(std::vector<PairRun>& runs, RoundEnd& end, std::unique_lock<std::mutex>& lock) {
    while (end.finished < runs.size()) {
        for (PairRun& run : runs) {
            if (run.finished) continue;
            run.out_of_time.store(true, std::memory_order_release);
            run.partner_may_leave.store(true, std::memory_order_release);
            std::atomic<std::int32_t>* counter = run.counter.load(std::memory_order_acquire);
            if (counter != nullptr) counter->store(0, std::memory_order_release);
        }
        end.changed.wait_for(lock, std::chrono::milliseconds(1));
    }
}

struct Calibration {
    std::int32_t processor;
    double ticks_per_ns;
};

void calibrate_pinned(void* parameter) {
    Calibration& calibration = *static_cast<Calibration*>(parameter);
    pin_current_thread_to(calibration.processor);
    calibration.ticks_per_ns = calibrate_tsc();
}

}  // namespace

std::vector<ProcessorPair> pair_schedule(const std::vector<UsableProcessor>& processors) {
    std::vector<ProcessorPair> pairs;
    for (std::size_t i = 0; i < processors.size(); ++i) {
        for (std::size_t j = i + 1; j < processors.size(); ++j) {
            pairs.push_back({processors[i].number, processors[j].number, processors[i].l3_group,
                             processors[j].l3_group});
        }
    }
    return pairs;
}

std::vector<std::vector<std::size_t>> concurrent_rounds(const std::vector<ProcessorPair>& schedule) {
    // Each processor is in one L3 group, so two pairs of known groups that share no group
    // share no processor either. Pairs of the same two groups can then never meet in a
    // round, and of each such class only the first pair left can be taken: a round is
    // built from the classes' first pairs alone, in schedule order, each taken when both
    // its groups are still free. Pairs with a processor of unknown group form one class
    // whose pairs go alone.
    constexpr std::size_t kUnknownGroups = 0;
    std::map<std::pair<std::int32_t, std::int32_t>, std::size_t> class_of_groups;
    std::map<std::int32_t, std::size_t> slot_of_group;
    std::vector<std::pair<std::size_t, std::size_t>> class_slots(1);
    std::vector<std::vector<std::size_t>> class_pairs(1);
    for (std::size_t index = 0; index < schedule.size(); ++index) {
        const ProcessorPair& pair = schedule[index];
        std::size_t pair_class = kUnknownGroups;
        if (pair.first_l3_group != -1 && pair.second_l3_group != -1) {
            const auto groups = std::minmax(pair.first_l3_group, pair.second_l3_group);
            const auto [found, added] = class_of_groups.try_emplace(groups, class_pairs.size());
            if (added) {
                const std::size_t first_slot = slot_of_group.try_emplace(groups.first, slot_of_group.size()).first->second;
                const std::size_t second_slot = slot_of_group.try_emplace(groups.second, slot_of_group.size()).first->second;
                class_slots.emplace_back(first_slot, second_slot);
                class_pairs.emplace_back();
            }
            pair_class = found->second;
        }
        class_pairs[pair_class].push_back(index);
    }

    // (schedule index, class) of each class's first pair left, in schedule order.
    std::set<std::pair<std::size_t, std::size_t>> first_left;
    std::vector<std::size_t> taken_of_class(class_pairs.size(), 0);
    for (std::size_t c = 0; c < class_pairs.size(); ++c) {
        if (!class_pairs[c].empty()) first_left.emplace(class_pairs[c].front(), c);
    }
    std::vector<bool> group_busy(slot_of_group.size());
    std::vector<std::vector<std::size_t>> rounds;
    while (!first_left.empty()) {
        std::vector<std::size_t> round;
        std::vector<std::size_t> classes_taken;
        if (first_left.begin()->second == kUnknownGroups) {
            round.push_back(first_left.begin()->first);
            classes_taken.push_back(kUnknownGroups);
        } else {
            std::fill(group_busy.begin(), group_busy.end(), false);
            std::size_t free_groups = group_busy.size();
            for (auto candidate = first_left.begin(); candidate != first_left.end() && free_groups > 0; ++candidate) {
                const auto [index, pair_class] = *candidate;
                if (pair_class == kUnknownGroups) continue;
                const auto [first_slot, second_slot] = class_slots[pair_class];
                if (group_busy[first_slot] || group_busy[second_slot]) continue;
                group_busy[first_slot] = true;
                group_busy[second_slot] = true;
                free_groups -= first_slot == second_slot ? 1 : 2;
                round.push_back(index);
                classes_taken.push_back(pair_class);
            }
        }
        for (const std::size_t pair_class : classes_taken) {
            std::size_t& taken = taken_of_class[pair_class];
            first_left.erase({class_pairs[pair_class][taken], pair_class});
            if (++taken < class_pairs[pair_class].size()) first_left.emplace(class_pairs[pair_class][taken], pair_class);
        }
        rounds.push_back(std::move(round));
    }
    return rounds;
}

namespace {

// The slot of each pair's lines: each first processor's pairs start on a page of their own.
std::vector<std::size_t> pair_slots(const std::vector<ProcessorPair>& schedule, std::size_t& slots) {
    std::vector<std::size_t> first_slot;
    slots = 0;
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        if (i > 0 && schedule[i].first != schedule[i - 1].first) slots = (slots + kPairsPerPage - 1) / kPairsPerPage * kPairsPerPage;
        first_slot.push_back(slots++);
    }
    return first_slot;
}

}  // namespace

std::size_t pair_pages_bytes(const std::vector<ProcessorPair>& schedule) {
    std::size_t slots = 0;
    pair_slots(schedule, slots);
    return std::max<std::size_t>((slots + kPairsPerPage - 1) / kPairsPerPage, 1) * kPageBytes;
}

std::vector<PairLines> lay_pair_lines(const std::vector<ProcessorPair>& schedule, unsigned char* memory) {
    std::size_t slots = 0;
    std::vector<PairLines> lines;
    for (const std::size_t slot : pair_slots(schedule, slots)) {
        unsigned char* pair_memory = memory + slot * kLinesPerPair * kLineBytes;
        lines.push_back({pair_memory, pair_memory + kLineBytes});
    }
    return lines;
}

std::vector<PairLines> allocate_pair_lines(const std::vector<ProcessorPair>& schedule) {
    auto* memory = static_cast<unsigned char*>(allocate_untouched_pages(pair_pages_bytes(schedule)));
    if (memory == nullptr) return {};
    return lay_pair_lines(schedule, memory);
}

std::int64_t pair_time_limit_ns(std::int32_t hand_offs, std::int32_t most_samples) {
    constexpr std::int64_t kStartNs = 5'000'000'000;
    constexpr std::int64_t kHandOffNs = 10'000;
    return kStartNs + (std::int64_t{most_samples} + 1) * hand_offs * kHandOffNs;
}

bool median_is_settled(const std::vector<std::uint64_t>& sorted, std::int32_t least) {
    const std::size_t n = sorted.size();
    if (n == 0 || n < static_cast<std::size_t>(least)) return false;
    const double reach = 0.98 * std::sqrt(static_cast<double>(n));
    // 1-based ranks of the interval's ends, kept inside the samples.
    const auto low_rank = static_cast<std::size_t>(std::max(1.0, std::floor(static_cast<double>(n) / 2 - reach)));
    const auto high_rank =
        static_cast<std::size_t>(std::min(static_cast<double>(n), std::ceil(static_cast<double>(n) / 2 + 1 + reach)));
    const double median = median_of_sorted(sorted);
    return static_cast<double>(sorted[high_rank - 1]) <= median * (1 + kMedianTolerance) &&
           static_cast<double>(sorted[low_rank - 1]) >= median * (1 - kMedianTolerance);
}

std::vector<std::optional<PairTicks>> measure_pairs(const std::vector<ProcessorPair>& pairs,
                                                    const std::vector<PairLines>& lines, SampleSettings settings) {
    // Every run is in place before any thread sees it.
    RoundEnd end;
    std::vector<PairRun> runs(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        PairRun& run = runs[i];
        run.pair = pairs[i];
        run.lines = lines[i];
        run.settings = settings;
        run.end = &end;
        run.ticks.samples.reserve(static_cast<std::size_t>(settings.most_samples));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(settings.time_limit_ns);
    std::vector<JoinableThread*> first_sides;
    for (PairRun& run : runs) {
        first_sides.push_back(start_joinable_thread(run_first_side, &run));
        if (first_sides.back() != nullptr) continue;
        const std::lock_guard<std::mutex> lock(end.mutex);
        run.finished = true;
        ++end.finished;
    }
    {
        std::unique_lock<std::mutex> lock(end.mutex);
        end.changed.wait_until(lock, deadline, [&] { return end.finished == runs.size(); });
        abandon_pairs(runs, end, lock);
    }
    std::vector<std::optional<PairTicks>> ticks;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (first_sides[i] != nullptr) join_thread(first_sides[i]);
        PairRun& run = runs[i];
        if (first_sides[i] == nullptr || !run.partner_started) {
            ticks.emplace_back();
            continue;
        }
        run.ticks.pinned = run.first_pinned && run.second_pinned;
        run.ticks.out_of_time = run.out_of_time.load(std::memory_order_acquire);
        if (run.ticks.out_of_time) run.ticks.samples.clear();
        ticks.emplace_back(std::move(run.ticks));
    }
    return ticks;
}

std::optional<double> calibrate_tsc_on(std::int32_t processor) {
    Calibration calibration{processor, 0};
    JoinableThread* thread = start_joinable_thread(calibrate_pinned, &calibration);
    if (thread == nullptr) return std::nullopt;
    join_thread(thread);
    return calibration.ticks_per_ns;
}

std::uint64_t nearest_rank_percentile(const std::vector<std::uint64_t>& sorted, int percent) {
    // In whole numbers: ceil(percent * n / 100) without rounding of a double.
    const std::size_t rank = (static_cast<std::size_t>(percent) * sorted.size() + 99) / 100;
    return sorted[std::max<std::size_t>(rank, 1) - 1];
}

PairSummary summarise_pair(std::vector<std::uint64_t> samples, std::int32_t hand_offs, double ticks_per_ns) {
    std::sort(samples.begin(), samples.end());
    const double per_hand_off = static_cast<double>(timed_hand_offs(hand_offs)) * ticks_per_ns;
    const auto in_ns = [per_hand_off](std::uint64_t ticks) { return static_cast<double>(ticks) / per_hand_off; };
    return {median_of_sorted(samples) / per_hand_off, in_ns(samples.front()),
            in_ns(nearest_rank_percentile(samples, 90)), in_ns(nearest_rank_percentile(samples, 99))};
}

RowsInOrder rows_in_order(std::size_t pairs) { return {std::vector<std::optional<MatrixRow>>(pairs), 0}; }

std::size_t print_rows_in_order(std::ostream& out, RowsInOrder& rows, const std::vector<ProcessorPair>& schedule,
                                std::size_t index, MatrixRow row) {
    rows.waiting[index] = row;
    const std::size_t before = rows.printed;
    for (; rows.printed < rows.waiting.size() && rows.waiting[rows.printed]; ++rows.printed) {
        print_matrix_row(out, schedule[rows.printed], *rows.waiting[rows.printed]);
        rows.waiting[rows.printed].reset();
    }
    return rows.printed - before;
}

void print_matrix_header(std::ostream& out, bool with_pages_on_node) {
    out << kTesselotDeclaration.csv_header << (with_pages_on_node ? kPagesOnNodeColumn : "") << std::endl;
    if (&out == &std::cout) note_standard_output();
}

void print_matrix_row(std::ostream& out, ProcessorPair pair, const MatrixRow& row) {
    out << pair.first << ',' << pair.second << ',' << pair.first_l3_group << ',' << pair.second_l3_group << ',';
    const char* pinned = row.pinned ? "yes" : "no";
    if (row.summary) {
        out << std::fixed << std::setprecision(2) << row.summary->median_ns << ',' << row.summary->minimum_ns << ','
            << pinned << ',' << row.summary->p90_ns << ',' << row.summary->p99_ns << std::defaultfloat;
    } else {
        out << ",," << pinned << ",,";
    }
    if (row.pages_on_node) out << ',' << pages_on_node_field(*row.pages_on_node);
    out << disturbed_field(row.run_share) << std::endl;
}

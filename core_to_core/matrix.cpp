#include "matrix.h"

#include <algorithm>
#include <atomic>
#include <iomanip>
#include <new>
#include <utility>

#include "ping_pong.h"
#include "platform.h"
#include "x86.h"

namespace {

constexpr std::size_t kLineBytes = 64;
constexpr std::size_t kPageBytes = 4096;
// A pair's counter and its partner's sample count, a line each.
constexpr std::size_t kLinesPerPair = 2;
constexpr std::size_t kPairsPerPage = kPageBytes / (kLineBytes * kLinesPerPair);

// What the two threads of one pair share with the thread that starts them.
struct PairRun {
    ProcessorPair pair;
    PairLines lines;
    SampleSettings settings;
    PairTicks ticks;
    // Made by the first side in the pair's lines before the partner starts.
    std::atomic<std::int32_t>* counter = nullptr;
    std::atomic<std::int32_t>* samples_done = nullptr;
    bool first_pinned = false;
    bool second_pinned = false;
    bool partner_started = false;
};

void wait_for_samples_done(const std::atomic<std::int32_t>& samples_done, std::int32_t count) {
    while (samples_done.load(std::memory_order_acquire) != count) {
    }
}

// The partner side: reports itself ready, then plays every sample, counting each one
// that it has seen end. Before each later sample the counter stays 0 until the main
// side parks it again.
void play_second_side(void* parameter) {
    PairRun& run = *static_cast<PairRun*>(parameter);
    run.second_pinned = pin_current_thread_to(run.pair.second);
    run.samples_done->store(0, std::memory_order_release);
    for (std::int32_t sample = 0; sample <= run.settings.samples; ++sample) {
        while (run.counter->load(std::memory_order_acquire) == 0) {
        }
        play_partner_side(*run.counter);
        run.samples_done->store(sample + 1, std::memory_order_release);
    }
}

// The main side, as in Pellicot's timed run: parked at -1 before the partner can see
// the counter, the clock read before arming and after the final 0. Sample 0 warms the
// line and both threads up and is not kept.
void play_first_side(void* parameter) {
    PairRun& run = *static_cast<PairRun*>(parameter);
    run.first_pinned = pin_current_thread_to(run.pair.first);
    // The first writes to the pair's pages: they are homed at this thread's node.
    run.counter = new (run.lines.counter_line) std::atomic<std::int32_t>(-1);
    run.samples_done = new (run.lines.samples_done_line) std::atomic<std::int32_t>(-1);
    std::atomic<std::int32_t>& counter = *run.counter;
    JoinableThread* partner = start_joinable_thread(play_second_side, &run);
    if (partner == nullptr) return;
    run.partner_started = true;
    wait_for_samples_done(*run.samples_done, 0);
    for (std::int32_t sample = 0; sample <= run.settings.samples; ++sample) {
        const std::uint64_t t0 = read_tsc();
        play_main_side(counter, run.settings.hand_offs);
        const std::uint64_t t1 = read_tsc();
        if (sample > 0) run.ticks.samples.push_back(t1 - t0);
        // The partner must have seen this 0 before the counter is parked again.
        wait_for_samples_done(*run.samples_done, sample + 1);
        counter.store(-1, std::memory_order_release);
    }
    join_thread(partner);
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
    std::vector<std::size_t> left(schedule.size());
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = i;
    std::vector<std::vector<std::size_t>> rounds;
    while (!left.empty()) {
        std::vector<std::size_t> round;
        std::vector<std::int32_t> busy_processors;
        std::vector<std::int32_t> busy_groups;
        std::vector<std::size_t> still_left;
        auto busy = [](const std::vector<std::int32_t>& taken, std::int32_t value) {
            return std::find(taken.begin(), taken.end(), value) != taken.end();
        };
        for (const std::size_t index : left) {
            const ProcessorPair& pair = schedule[index];
            const bool unknown_group = pair.first_l3_group == -1 || pair.second_l3_group == -1;
            const bool fits = round.empty() ||
                              (!unknown_group && !busy(busy_groups, -1) && !busy(busy_processors, pair.first) &&
                               !busy(busy_processors, pair.second) && !busy(busy_groups, pair.first_l3_group) &&
                               !busy(busy_groups, pair.second_l3_group));
            if (!fits) {
                still_left.push_back(index);
                continue;
            }
            round.push_back(index);
            busy_processors.insert(busy_processors.end(), {pair.first, pair.second});
            busy_groups.insert(busy_groups.end(), {pair.first_l3_group, pair.second_l3_group});
        }
        rounds.push_back(std::move(round));
        left = std::move(still_left);
    }
    return rounds;
}

std::vector<PairLines> allocate_pair_lines(const std::vector<ProcessorPair>& schedule) {
    // Each first processor's pairs start on a page of their own.
    std::vector<std::size_t> first_slot;
    std::size_t slots = 0;
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        if (i > 0 && schedule[i].first != schedule[i - 1].first) slots = (slots + kPairsPerPage - 1) / kPairsPerPage * kPairsPerPage;
        first_slot.push_back(slots++);
    }
    const std::size_t pages = (slots + kPairsPerPage - 1) / kPairsPerPage;
    auto* memory = static_cast<unsigned char*>(allocate_untouched_pages(std::max<std::size_t>(pages, 1) * kPageBytes));
    if (memory == nullptr) return {};
    std::vector<PairLines> lines;
    for (const std::size_t slot : first_slot) {
        unsigned char* pair_memory = memory + slot * kLinesPerPair * kLineBytes;
        lines.push_back({pair_memory, pair_memory + kLineBytes});
    }
    return lines;
}

std::vector<std::optional<PairTicks>> measure_pairs(const std::vector<ProcessorPair>& pairs,
                                                    const std::vector<PairLines>& lines, SampleSettings settings) {
    // Every run is in place before any thread sees it.
    std::vector<PairRun> runs;
    runs.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        runs.push_back({pairs[i], lines[i], settings, {}});
        runs.back().ticks.samples.reserve(static_cast<std::size_t>(settings.samples));
    }
    std::vector<JoinableThread*> first_sides;
    for (PairRun& run : runs) first_sides.push_back(start_joinable_thread(play_first_side, &run));
    std::vector<std::optional<PairTicks>> ticks;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (first_sides[i] != nullptr) join_thread(first_sides[i]);
        if (first_sides[i] == nullptr || !runs[i].partner_started) {
            ticks.emplace_back();
            continue;
        }
        runs[i].ticks.pinned = runs[i].first_pinned && runs[i].second_pinned;
        ticks.emplace_back(std::move(runs[i].ticks));
    }
    return ticks;
}

PairSummary summarise_pair(std::vector<std::uint64_t> samples, std::int32_t hand_offs, double ticks_per_ns) {
    std::sort(samples.begin(), samples.end());
    const std::size_t middle = samples.size() / 2;
    const double median_ticks = samples.size() % 2 == 1
                                    ? static_cast<double>(samples[middle])
                                    : (static_cast<double>(samples[middle - 1]) + static_cast<double>(samples[middle])) / 2;
    const double per_hand_off = static_cast<double>(hand_offs) * ticks_per_ns;
    return {median_ticks / per_hand_off, static_cast<double>(samples.front()) / per_hand_off};
}

void print_matrix_header(std::ostream& out) {
    out << "first,second,first_l3_group,second_l3_group,median_ns,minimum_ns,pinned" << std::endl;
}

void print_matrix_row(std::ostream& out, ProcessorPair pair, PairSummary summary, bool pinned) {
    out << pair.first << ',' << pair.second << ',' << pair.first_l3_group << ',' << pair.second_l3_group << ','
        << std::fixed << std::setprecision(2) << summary.median_ns << ',' << summary.minimum_ns << ','
        << (pinned ? "yes" : "no") << std::defaultfloat << std::endl;
}

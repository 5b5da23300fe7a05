/*
 * Times one cell of the matrix: a chain walk on a single pinned thread, and streams on one pinned
 * thread per processor. Streams report that they are ready, wait at a gate, and then run over
 * their parts until a shared flag stops them, while the calling thread samples their running
 * totals at both ends of a window. Threads are joined before their results are used or their jobs
 * go away. A thread that cannot be started or pinned yields an empty result and an error text, not
 * a figure.
 */
#include "measure.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "clock.h"
#include "disturbed_window.h"
#include "gate.h"
#include "matrix.h"
#include "mixes.h"
#include "platform.h"
#include "timed_walk.h"

namespace {

// Time for every released stream to be running before the window opens.
constexpr std::uint32_t kSettleMs = 10;

// Lives on chain_latency's stack. The thread writes `pinned` and `walk`, and they are read only
// after the join, so they need no atomics.
struct LatencyJob {
    const void* chain;
    std::uint64_t line_count;
    std::int32_t processor;
    bool pinned;
    TimedWalk walk;
};

void latency_thread_main(void* argument) {
    LatencyJob& job = *static_cast<LatencyJob*>(argument);
    job.pinned = pin_current_thread_to(job.processor);
    if (job.pinned) job.walk = time_chain_walk(job.chain, job.line_count);
}

// The fields before `pinned` are written before the thread starts; `pinned` before
// `ready` is signalled, the run readings before the thread ends. The running total sits
// on a line of its own, so that the main thread's reads of it do not take away the line
// the stream reads its job from.
struct Stream {
    Mix traffic;
    unsigned char* part;
    std::uint64_t part_bytes;
    std::int32_t processor;
    // One flag shared by all streams of a window; it belongs to stream_window, which joins them
    // before it returns.
    const std::atomic<bool>* over;
    bool pinned;
    std::optional<ThreadRunReading> run_at_start;
    std::optional<ThreadRunReading> run_at_end;
    Gate ready;
    Gate start;
    JoinableThread* thread;
    alignas(64) std::atomic<std::uint64_t> bytes_moved;
};

void stream_main(void* argument) {
    Stream& stream = *static_cast<Stream*>(argument);
    stream.pinned = pin_current_thread_to(stream.processor);
    // Signalled even when pinning failed, since stream_window waits for every started stream and
    // would otherwise never get to report it.
    gate_signal(stream.ready);
    gate_wait(stream.start);
    stream.run_at_start = read_thread_run();
    const std::uint64_t pass_units = units_per_pass(stream.traffic, stream.part_bytes);
    const std::uint64_t stretch = stretch_units(stream.traffic);
    const std::uint64_t moved_per_unit = unit_bytes(stream.traffic);
    std::uint64_t first = 0;
    std::uint64_t total = 0;
    // An unpinned stream moves nothing and falls through to its end. The flag is looked at between
    // stretches, so a stream stops after finishing the one it is in.
    while (stream.pinned && !stream.over->load(std::memory_order_relaxed)) {
        // The last stretch is cut at the end of the part: with 10 units a pass and stretches of 4,
        // the runs are 4, 4 and 2, and `first` then returns to 0.
        const std::uint64_t units = std::min(stretch, pass_units - first);
        run_units(stream.traffic, stream.part, stream.part_bytes, first, units);
        first += units;
        if (first == pass_units) first = 0;
        total += units * moved_per_unit;
        // This thread is the only writer, so a plain store of its own total does. Relaxed order is
        // enough because no other data is read on the strength of it.
        stream.bytes_moved.store(total, std::memory_order_relaxed);
    }
    stream.run_at_end = read_thread_run();
}

// The totals are read one after another while the streams run, so the sum is no exact snapshot;
// the window uses the difference of two such sums.
std::uint64_t bytes_moved_by(const Stream* streams, std::size_t count) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += streams[i].bytes_moved.load(std::memory_order_relaxed);
    return total;
}

// A single try: starts the streams, opens their gates, samples the window and joins them. Every
// path past the first loop opens the gates and joins, so no thread is left behind on failure.
std::optional<StreamBandwidth> stream_window(Mix traffic, unsigned char* region, std::uint64_t part_bytes,
                                             const std::vector<std::int32_t>& processors, std::string& error) {
    std::atomic<bool> over{false};
    const std::size_t count = processors.size();
    const std::unique_ptr<Stream[]> streams(new Stream[count]{});
    std::size_t started = 0;
    for (; started < count; ++started) {
        Stream& stream = streams[started];
        stream.traffic = traffic;
        stream.part = stream_part(region, part_bytes, started);
        stream.part_bytes = part_bytes;
        stream.processor = processors[started];
        stream.over = &over;
        stream.thread = start_joinable_thread(stream_main, &stream);
        // `started` now counts just the threads that exist, and the loops that wait, signal and
        // join go no further than that.
        if (stream.thread == nullptr) break;
    }
    // After this wait every started stream has written `pinned`, which makes it readable below.
    for (std::size_t i = 0; i < started; ++i) gate_wait(streams[i].ready);
    bool all_pinned = started == count;
    for (std::size_t i = 0; i < started; ++i) {
        // Clearing all_pinned keeps the message on the first stream that failed. When a thread
        // could not be started it is false from the outset, and the start error is reported
        // instead.
        if (!streams[i].pinned && all_pinned) {
            error = "cannot pin a stream to logical processor " + std::to_string(streams[i].processor);
            all_pinned = false;
        }
    }
    if (started < count) error = "cannot start a stream: " + last_thread_refusal();
    // Released together, and stopped at once when one could not be started or pinned.
    if (!all_pinned) over.store(true, std::memory_order_relaxed);
    // Taken before any gate opens, so that a stream's delay in getting onto its processor falls
    // within its share.
    const std::optional<ThreadRunReading> released = read_thread_run();
    // The gates open on failure too: a stream still waiting at its gate would make the join below
    // hang.
    for (std::size_t i = 0; i < started; ++i) gate_signal(streams[i].start);
    double mib_s = 0;
    if (all_pinned) {
        sleep_ms(kSettleMs);
        // Both ends read the clock first and the totals second, so the cost of summing falls alike
        // on each.
        const std::int64_t window_start = now_ns();
        const std::uint64_t bytes_at_start = bytes_moved_by(streams.get(), count);
        sleep_ms(kStreamWindowMs);
        const std::int64_t window_end = now_ns();
        const std::uint64_t bytes_at_end = bytes_moved_by(streams.get(), count);
        over.store(true, std::memory_order_relaxed);
        // Divides by the time the clock shows, not by kStreamWindowMs, because a sleep can
        // overrun.
        mib_s = stream_mib_s(bytes_at_end - bytes_at_start, window_end - window_start);
    }
    // Must come before the run readings are used and before `over` and `streams` go out of scope.
    for (std::size_t i = 0; i < started; ++i) join_thread(streams[i].thread);
    if (!all_pinned) return std::nullopt;
    std::vector<std::optional<double>> shares;
    for (std::size_t i = 0; i < count; ++i) {
        shares.push_back(stream_run_share(released, streams[i].run_at_start, streams[i].run_at_end));
    }
    return StreamBandwidth{mib_s, least_run_share(shares)};
}

}  // namespace

std::optional<double> stream_run_share(const std::optional<ThreadRunReading>& released,
                                       const std::optional<ThreadRunReading>& at_start,
                                       const std::optional<ThreadRunReading>& at_end) {
    if (!released || !at_start) return std::nullopt;
    // Pairs the stream's own `ran` at its start with the releasing thread's `passed`; the
    // releasing thread's `ran` says nothing about the stream and is left out.
    return run_share(ThreadRunReading{at_start->ran, released->passed}, at_end);
}

// Parts lie end to end: with parts of 8192 bytes, stream 2 starts at byte 16384.
unsigned char* stream_part(unsigned char* region, std::uint64_t part_bytes, std::size_t stream) {
    return region + stream * part_bytes;
}

// As many units as fill one step, so units of 256 bytes would give 16. The floor of 1 matters for
// a unit larger than a step, where the division gives 0 and the stream would never advance.
std::uint64_t stretch_units(Mix traffic) { return std::max<std::uint64_t>(1, kStreamStepBytes / unit_bytes(traffic)); }

// 1 GiB in 500000000 ns is 1024 MiB in half a second, or 2048 MiB/s. `ns` must not be 0.
double stream_mib_s(std::uint64_t bytes, std::int64_t ns) {
    return static_cast<double>(bytes) / static_cast<double>(std::uint64_t{1} << 20) / (static_cast<double>(ns) / 1e9);
}

Cell measured_cell(CellPlace place, Mix traffic, const TimedWalk& latency, const StreamBandwidth& bandwidth,
                   double pages_on_node, PageKind pages) {
    return {place, traffic, latency.ns_per_load, bandwidth.mib_s, pages_on_node, pages,
            lesser_share(latency.run_share, bandwidth.least_run_share)};
}

// Starts from an empty share, so an empty list gives an empty result; how a missing share weighs
// against a known one is lesser_share's rule.
std::optional<double> least_run_share(const std::vector<std::optional<double>>& shares) {
    std::optional<double> least;
    for (const std::optional<double>& share : shares) least = lesser_share(least, share);
    return least;
}

// The walk gets a thread of its own, so the caller's thread is never pinned.
std::optional<TimedWalk> chain_latency(const void* chain, std::uint64_t line_count, std::int32_t processor,
                                       std::string& error) {
    LatencyJob job{chain, line_count, processor, false, {}};
    JoinableThread* const thread = start_joinable_thread(latency_thread_main, &job);
    if (thread == nullptr) {
        error = "cannot start the latency thread: " + last_thread_refusal();
        return std::nullopt;
    }
    join_thread(thread);
    if (!job.pinned) {
        error = "cannot pin the latency thread to logical processor " + std::to_string(processor);
        return std::nullopt;
    }
    return job.walk;
}

std::optional<StreamBandwidth> stream_bandwidth(Mix traffic, unsigned char* region, std::uint64_t part_bytes,
                                                const std::vector<std::int32_t>& processors, std::string& error) {
    // Every try starts and joins a fresh set of threads over the same parts.
    return measure_until_clean([&] { return stream_window(traffic, region, part_bytes, processors, error); },
                               [](const std::optional<StreamBandwidth>& window) {
                                   // A failed window has no share to judge, so it is handed on as
                                   // empty.
                                   return window ? window->least_run_share : std::nullopt;
                               });
}

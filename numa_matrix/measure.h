// One cell's two measurements from a processor node's processors to a region on a
// memory node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "matrix.h"
#include "mixes.h"
#include "platform.h"
#include "timed_walk.h"

// How long the streams' totals are counted, after they have all been released
// and had time to start.
constexpr std::uint32_t kStreamWindowMs = 500;

// The nanoseconds per load of the random chain from `chain` over `line_count` lines,
// warmed up and timed (common/timed_walk.h) by a thread pinned to `processor`, with the
// share of the timed walk that thread ran; empty with `error` set when the thread
// cannot be started or pinned.
std::optional<TimedWalk> chain_latency(const void* chain, std::uint64_t line_count, std::int32_t processor,
                                       std::string& error);

struct StreamBandwidth {
    double mib_s;
    // The least share of the time from their release to the window's end that a
    // stream's thread ran; empty where the system keeps no count.
    std::optional<double> least_run_share;
};

// The bandwidth in MiB/s of one stream pinned to each of `processors`, stream k making
// passes of `traffic` over `part_bytes` from `region` + k × `part_bytes` (32-byte
// aligned) over and over with Ravelin's kernels (common/mixes.h), a stretch of about
// 4 KiB at a time: all released together, their bytes, counted as Ravelin counts them,
// over the common window's wall time. A window in which a stream's thread ran less
// than its share is measured again (disturbed_window.h). Empty with `error` set when a
// thread cannot be started or pinned.
std::optional<StreamBandwidth> stream_bandwidth(Mix traffic, unsigned char* region, std::uint64_t part_bytes,
                                                const std::vector<std::int32_t>& processors, std::string& error);

// The units of `traffic` a stream runs between two counts of its bytes: about one 4 KiB
// step, at least one unit.
std::uint64_t stretch_units(Mix traffic);

// The least of the streams' shares that are known; empty when none is.
std::optional<double> least_run_share(const std::vector<std::optional<double>>& shares);

// The share a stream's thread ran from its release, read on the common clock by the
// thread that released it (`released`), to the stream's end (`at_end`): a stream not
// given its processor at once has lost that time as well. Its own first reading
// (`at_start`) stands in for its run time at the release, since it waited until then.
std::optional<double> stream_run_share(const std::optional<ThreadRunReading>& released,
                                       const std::optional<ThreadRunReading>& at_start,
                                       const std::optional<ThreadRunReading>& at_end);

// Where stream `stream` of those sharing `region` in parts of `part_bytes` streams:
// each its own part, one after another from the region's start.
unsigned char* stream_part(unsigned char* region, std::uint64_t part_bytes, std::size_t stream);

// `bytes` moved in `ns` nanoseconds, in MiB/s (2^20 bytes a second).
double stream_mib_s(std::uint64_t bytes, std::int64_t ns);

// The cell of `place` from its two measurements, the streams' of `traffic`: marked
// disturbed by the lesser of the latency walk's share and the streams' least.
Cell measured_cell(CellPlace place, Mix traffic, const TimedWalk& latency, const StreamBandwidth& bandwidth,
                   double pages_on_node, PageKind pages);

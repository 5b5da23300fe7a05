// What the run decides from the census, and how it reports a measurement.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "census.h"

// The partner of each measurement the topology allows, or nothing: first a logical
// processor on another core of processor 0's L3 group, then the first one of the
// next L3 group. Both assume the usual numbering, in which the logical processors of
// a core and the cores of an L3 group are numbered next to each other.
struct Partners {
    std::optional<std::int32_t> same_l3_group;
    std::optional<std::int32_t> other_l3_group;
};

Partners choose_partners(const ProcessorCensus& census);

// The same, held against the query's `entries`: where the numbering is not the usual
// one, a same-L3 partner outside processor 0's L3 group or on its own core gives way to
// the lowest processor of another core in that group, an other-L3 partner inside it to
// the lowest processor outside it, the first of the next L3 group; either is dropped
// where there is no such processor. A partner the arithmetic names rightly stays.
Partners choose_partners(const ProcessorCensus& census, const std::vector<LogicalProcessorEntry>& entries);

// The processor the program is made for: AMD, family 23 (the Zen generations).
bool is_amd_zen(const ProcessorCensus& census);

// Nanoseconds per one-way hand-off, from whole ticks per hand-off, in the stream's
// default format, then a newline and a flush.
void print_result_line(std::ostream& out, std::uint64_t ticks, double ticks_per_ns);

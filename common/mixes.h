// The traffic mixes Ravelin and Meridel stream, what one pass over a working set moves,
// and the pass itself, whole or a stretch of it at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class Mix : std::int32_t { Read, Write, NonTemporalWrite, Copy, Triad, ThreeToOne, TwoToOne, OneToOne };

// The mix's name on the command line and in the output: read, write, nt-write, copy,
// triad, 3:1, 2:1, 1:1.
const char* mix_name(Mix mix);

// A list such as "read,3:1" in the order given, without repeats; empty when it is not one.
std::optional<std::vector<Mix>> parse_mix_list(const std::string& list);

// The bytes one pass over a working set of `set_bytes` loads and stores, each load and
// each store counted once (the read-for-ownership of an ordinary store is not): the
// whole set in 64-byte lines, less the lines left over when the set does not divide into
// the mix's pairs of lines (read, write), arrays (copy: 2, triad: 3) or groups (R:1:
// R + 1 lines).
std::uint64_t bytes_per_pass(Mix mix, std::uint64_t set_bytes);

// `passes` passes of the mix over the working set at `set` (32-byte aligned), laid out
// as bytes_per_pass counts it.
void run_passes(Mix mix, void* set, std::uint64_t set_bytes, std::uint64_t passes);

// A pass is made of units, each moving unit_bytes: a pair of lines (read, write), a line
// (nt-write), a pair of lines of each array (copy, triad) or a group (R:1).
std::uint64_t unit_bytes(Mix mix);
std::uint64_t units_per_pass(Mix mix, std::uint64_t set_bytes);

// Units [first, first + count) of one pass of the mix over the working set at `set`,
// laid out as a whole pass lays it (copy reads its first half and writes its second,
// whichever units are run): the passes of a stream that stops now and then to count.
void run_units(Mix mix, void* set, std::uint64_t set_bytes, std::uint64_t first, std::uint64_t count);

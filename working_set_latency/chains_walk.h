// A walk of several chains at once: K walks of the one random chain, each from its own
// start around the lap, made by one thread in turn, a load of each per round. No load
// depends on another walk's, so the core keeps K loads on their way to memory at once,
// and the time per load shows how many of them the memory system serves together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "timed_walk.h"

// The walks one thread takes at most; up to 14 every walk's line stays in a register.
constexpr std::size_t kMostChains = 16;

// The loads chase_chains makes for `loads` over `chains` walks: whole rounds, one load
// of each walk a round.
constexpr std::uint64_t chains_load_count(std::uint64_t loads, std::size_t chains) {
    return (loads + chains - 1) / chains * chains;
}

// Makes chains_load_count(loads, lines.size()) loads, round after round, each walk going
// on from its entry in `lines`, and leaves in `lines` the line each walk reached; from 2
// to kMostChains walks.
void chase_chains(std::vector<const void*>& lines, std::uint64_t loads);

// Times the walks from `starts` over a chain of `line_count` lines as time_chain_walk
// times one: the time per load is the timed walk's over all the walks' loads.
TimedWalk time_chains_walk(std::vector<const void*> starts, std::uint64_t line_count);

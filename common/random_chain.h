// The random chain that the latency probes walk: every 64-byte line of a region
// holds, in its first eight bytes, the address of the next line, and the order of
// the lines is a random permutation that is one cycle (Sattolo's shuffle). No load's
// address follows from the one before it, so no prefetcher can run ahead of the walk.
// The lines are taken window by window: every line of a window of TLB-locality bytes
// in random order, then the next window, the windows themselves in random order. A
// load then seldom needs a page the TLB does not hold, and the walk times the memory,
// not the page walks; a locality of 0 makes the whole region one window.
// The shuffle is driven by a generator of the suite's own with a fixed seed: the same
// region size gives the same chain on every run and on both systems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t kChainLineBytes = 64;
constexpr std::uint64_t kChainSeed = 0x9E37'79B9'7F4A'7C15;
// Lines are numbered in 32 bits while the chain is built: 256 GiB at most.
constexpr std::size_t kMostChainLines = std::size_t{1} << 32;

// 64 small pages, the TLB locality latency is commonly measured with.
constexpr std::size_t kDefaultTlbLocalityBytes = 64 * 4096;

// Windows of a few pages let the hardware prefetchers follow the walk, and the loads
// read as cache hits: on a Zen 3 guest a 128 MiB chain took 37-43 ns a load in windows
// of 4 to 16 KiB and 83-101 ns from 24 KiB up. The programs take no smaller window than
// this, which leaves room for prefetchers that reach further.
constexpr std::size_t kLeastTlbLocalityBytes = 64 * 1024;

// Whether a program takes `bytes` as its chain's window: 0 (the whole region), or whole
// lines from kLeastTlbLocalityBytes up to `most`.
constexpr bool is_usable_tlb_locality(std::uint64_t bytes, std::uint64_t most) {
    return bytes == 0 || (bytes >= kLeastTlbLocalityBytes && bytes <= most && bytes % kChainLineBytes == 0);
}

// What is_usable_tlb_locality takes, for a refusal: "0 or a multiple of 64 from 65536 ...".
std::string usable_tlb_locality_text(std::uint64_t most);

// Loads per pass of chase(); stated here because the measured loop must stay this size.
constexpr std::uint64_t kChaseLoadsPerPass = 8;

// The scratch array build_random_chain needs for a region of `bytes`: four bytes a line.
constexpr std::size_t chain_scratch_bytes(std::size_t bytes) { return bytes / kChainLineBytes * sizeof(std::uint32_t); }

// Lays the chain over the first line_count = bytes / 64 whole lines of `region`,
// which must be 64-byte aligned and hold at least one line; the bytes after the
// first eight of each line, and any partial line at the end, are left as they were.
// The windows are tlb_locality_bytes / 64 lines each (the last one may be shorter),
// or the whole region for 0 or a locality at least its size.
// Needs the scratch array of chain_scratch_bytes() while it works. Returns line 0, where
// a walk starts; nullptr when the region holds no whole line or more than
// kMostChainLines, or when the scratch array cannot be had.
const void* build_random_chain(void* region, std::size_t bytes, std::uint64_t seed = kChainSeed,
                               std::size_t tlb_locality_bytes = kDefaultTlbLocalityBytes);

// A core that misses a line commonly fetches the other line of its aligned 128-byte pair
// with it (the adjacent-line prefetcher), so a walk over both lines of a pair finds about
// half of them already on their way.
constexpr std::size_t kLinePairBytes = 128;

// The same chain over the first line of each whole aligned 128-byte pair of `region`
// instead of every line: line_count = bytes / 128 lines, each 128 bytes from the next in
// memory, in the same random order within windows of tlb_locality_bytes / 128 pairs. The
// second line of every pair is left as it was, and no load of a walk finds its line
// fetched with the one before. nullptr when `region` is not 128-byte aligned, and as for
// build_random_chain.
const void* build_random_pair_chain(void* region, std::size_t bytes, std::uint64_t seed = kChainSeed,
                                    std::size_t tlb_locality_bytes = kDefaultTlbLocalityBytes);

// The same chain, and `count` lines spread evenly around its one cycle: line 0, then
// the line count / count lines after it along the lap, and so on, so that walks from
// each go over the same lines without meeting. Empty when build_random_chain would
// return nullptr, or `count` is 0 or more than the region's whole lines.
std::vector<const void*> build_random_chain_starts(void* region, std::size_t bytes, std::size_t count,
                                                   std::uint64_t seed = kChainSeed,
                                                   std::size_t tlb_locality_bytes = kDefaultTlbLocalityBytes);

// The loads chase() makes when asked for `loads`: rounded up to whole passes.
constexpr std::uint64_t chase_load_count(std::uint64_t loads) {
    return (loads + kChaseLoadsPerPass - 1) / kChaseLoadsPerPass * kChaseLoadsPerPass;
}

// Follows the chain from `start` for chase_load_count(loads) dependent loads and
// returns the line reached.
const void* chase(const void* start, std::uint64_t loads);

/*
 * Turns a mix into calls of the streaming kernels over one working set. A single table gives each
 * mix its name and the lines in its unit, and the parser, the counts and both runners draw on it,
 * so that what is counted is what is run. One runner repeats whole passes and the other runs a
 * stretch of one; both lay the arrays of copy and triad back to back from the start of the set.
 */
#include "mixes.h"

#include <algorithm>

#include "mix_kernels.h"
#include "line_kernels.h"

namespace {

struct MixEntry {
    Mix mix;
    const char* name;
    std::uint64_t lines_per_unit;  // the lines of a unit: a pair, a pair of each array, a group
};

// Rows stand in the order of Mix's enumerators, because entry_of indexes by the enumerator's
// value; a row out of place would give a mix another's name and unit.
constexpr MixEntry kMixes[] = {
    {Mix::Read, "read", 2},   {Mix::Write, "write", 2}, {Mix::NonTemporalWrite, "nt-write", 1},
    {Mix::Copy, "copy", 4},   {Mix::Triad, "triad", 6}, {Mix::ThreeToOne, "3:1", 4},
    {Mix::TwoToOne, "2:1", 3}, {Mix::OneToOne, "1:1", 2},
};

const MixEntry& entry_of(Mix mix) { return kMixes[static_cast<std::size_t>(mix)]; }

// Pairs of lines (read, write), pairs of lines of each array (copy, triad), groups
// (R:1) or lines (nt-write).
std::uint64_t units(Mix mix, std::uint64_t set_bytes) { return set_bytes / kLineBytes / entry_of(mix).lines_per_unit; }

}  // namespace

const char* mix_name(Mix mix) { return entry_of(mix).name; }

std::optional<std::vector<Mix>> parse_mix_list(const std::string& list) {
    std::vector<Mix> mixes;
    std::size_t start = 0;
    // With <=, an empty list or a trailing comma still yields a last, empty name, which matches no
    // row and refuses the list. After a last name that is accepted, start is size + 1 and the loop
    // ends.
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string name = list.substr(start, end - start);
        const auto* const found = std::find_if(std::begin(kMixes), std::end(kMixes),
                                               [&](const MixEntry& entry) { return name == entry.name; });
        if (found == std::end(kMixes) || std::find(mixes.begin(), mixes.end(), found->mix) != mixes.end()) {
            return std::nullopt;
        }
        mixes.push_back(found->mix);
        start = end + 1;
    }
    return mixes;
}

// Triad over 576 bytes: 9 lines hold one unit of 6, so 384 bytes count and 3 lines are left out.
std::uint64_t bytes_per_pass(Mix mix, std::uint64_t set_bytes) { return units(mix, set_bytes) * unit_bytes(mix); }

std::uint64_t unit_bytes(Mix mix) { return entry_of(mix).lines_per_unit * kLineBytes; }

std::uint64_t units_per_pass(Mix mix, std::uint64_t set_bytes) { return units(mix, set_bytes); }

void run_passes(Mix mix, void* set, std::uint64_t set_bytes, std::uint64_t passes) {
    // The mix is chosen and the set divided once, not at every pass: a division and a
    // jump through a table cost a tenth of a pass over a set in the L1 cache.
    const std::uint64_t count = units(mix, set_bytes);
    auto* const bytes = static_cast<unsigned char*>(set);
    const std::uint64_t array_bytes = count * 2 * kLineBytes;  // copy and triad
    const auto repeat = [passes](auto pass) {
        for (std::uint64_t k = 0; k < passes; ++k) pass();
    };
    switch (mix) {
        case Mix::Read: repeat([&] { read_line_pairs(set, count); }); break;
        case Mix::Write: repeat([&] { store_line_pairs(set, count); }); break;
        case Mix::NonTemporalWrite: repeat([&] { write_lines(set, count, 0); }); break;
        case Mix::Copy: repeat([&] { copy_line_pairs(bytes, bytes + array_bytes, count); }); break;
        case Mix::Triad:
            repeat([&] {
                triad_line_pairs(reinterpret_cast<double*>(bytes), reinterpret_cast<const double*>(bytes + array_bytes),
                                 reinterpret_cast<const double*>(bytes + 2 * array_bytes), 3.0, count);
            });
            break;
        case Mix::ThreeToOne: repeat([&] { read_write_groups(set, count, 3); }); break;
        case Mix::TwoToOne: repeat([&] { read_write_groups(set, count, 2); }); break;
        case Mix::OneToOne: repeat([&] { read_write_groups(set, count, 1); }); break;
    }
}

// The caller keeps first + count within units_per_pass; it is not checked here.
void run_units(Mix mix, void* set, std::uint64_t set_bytes, std::uint64_t first, std::uint64_t count) {
    auto* const bytes = static_cast<unsigned char*>(set);
    // Copy and triad: each array's stretch at the same offset in it.
    const std::uint64_t array_bytes = units(mix, set_bytes) * 2 * kLineBytes;
    // Triad over 13 lines has arrays of 256 bytes, so its unit 1 lies at bytes 128, 384 and 640.
    const std::uint64_t pair_offset = first * 2 * kLineBytes;
    // Serves only the mixes whose units lie one after another; a unit of copy or triad is spread
    // over its arrays.
    unsigned char* const at = bytes + first * unit_bytes(mix);
    switch (mix) {
        case Mix::Read: read_line_pairs(at, count); break;
        case Mix::Write: store_line_pairs(at, count); break;
        case Mix::NonTemporalWrite: write_lines(at, count, 0); break;
        case Mix::Copy: copy_line_pairs(bytes + pair_offset, bytes + array_bytes + pair_offset, count); break;
        case Mix::Triad:
            triad_line_pairs(reinterpret_cast<double*>(bytes + pair_offset),
                             reinterpret_cast<const double*>(bytes + array_bytes + pair_offset),
                             reinterpret_cast<const double*>(bytes + 2 * array_bytes + pair_offset), 3.0, count);
            break;
        case Mix::ThreeToOne: read_write_groups(at, count, 3); break;
        case Mix::TwoToOne: read_write_groups(at, count, 2); break;
        case Mix::OneToOne: read_write_groups(at, count, 1); break;
    }
}

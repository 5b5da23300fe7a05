/*
 * Works out the share of a window its thread ran and turns a low one into a CSV suffix. An empty
 * share means unknown and counts as undisturbed.
 */
#include "disturbed_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

std::optional<double> run_share(std::optional<ThreadRunReading> start, std::optional<ThreadRunReading> end) {
    if (!start || !end || end->passed <= start->passed) return std::nullopt;
    return static_cast<double>(end->ran - start->ran) / static_cast<double>(end->passed - start->passed);
}

bool is_disturbed(std::optional<double> share) { return share && *share < kLeastCleanShare; }

std::optional<double> lesser_share(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

std::string disturbed_field(std::optional<double> share) {
    if (!is_disturbed(share)) return "";
    // Rounded down, so that no disturbed window reads as the 0.95 of a clean one.
    const double hundredths = std::max(0.0, std::floor(*share * 100 + 1e-9));
    // The 1e-9 keeps 0.29, whose product with 100 falls just under 29, from printing as 0.28.
    char field[32];
    std::snprintf(field, sizeof field, ",disturbed,%.2f", hundredths / 100);
    return field;
}

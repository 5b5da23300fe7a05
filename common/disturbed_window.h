// Whether a timed window had its processor to itself: the timed thread's own run time
// (read_thread_run) against the window's wall time. A window in which the thread ran
// less than kLeastCleanShare of the time was slowed by other work on its processor; it
// is measured again, kMostWindowTries times in all at most, and a figure whose window
// never ran clean is printed marked disturbed, with the share its thread ran.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform.h"

constexpr double kLeastCleanShare = 0.95;
constexpr int kMostWindowTries = 4;

// The share of the time between two readings that the thread ran; empty when either
// reading is, or when no time passed between them.
std::optional<double> run_share(std::optional<ThreadRunReading> start, std::optional<ThreadRunReading> end);

// Disturbed only where the share is known and below kLeastCleanShare: a system that
// keeps no count marks nothing.
bool is_disturbed(std::optional<double> share);

// The lesser of two shares; the known one where only one is.
std::optional<double> lesser_share(std::optional<double> a, std::optional<double> b);

// The end of a CSV row for a figure whose window ran `share` of the time:
// ",disturbed,S" with S the share rounded down to hundredths (0.00 to 0.94) when the
// window was disturbed, nothing when it was not.
std::string disturbed_field(std::optional<double> share);

// Calls measure_window() until a window runs clean or kMostWindowTries have been made;
// returns the clean one, else the one whose thread ran the greatest share.
// share_of(result) is the share a result's window ran.
template <typename Measure, typename ShareOf>
auto measure_until_clean(Measure measure_window, ShareOf share_of) -> decltype(measure_window()) {
    auto kept = measure_window();
    for (int tries = 1; tries < kMostWindowTries && is_disturbed(share_of(kept)); ++tries) {
        auto again = measure_window();
        const std::optional<double> share = share_of(again);
        if (!is_disturbed(share) || *share > *share_of(kept)) kept = std::move(again);
    }
    return kept;
}

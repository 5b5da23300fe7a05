#include <windows.h>

#include "platform.h"
#include "x86.h"

// Windows counts a thread's cycles with the time-stamp counter, read at each switch to
// and from the thread (and, for the calling thread, now): against the same counter
// read here, the share it ran needs no conversion and no calibration of the counter's
// rate. Wine does not keep the count and refuses the query.
std::optional<ThreadRunReading> read_thread_run() {
    ULONG64 cycles = 0;
    if (!QueryThreadCycleTime(GetCurrentThread(), &cycles)) return std::nullopt;
    return ThreadRunReading{static_cast<std::int64_t>(cycles), static_cast<std::int64_t>(read_tsc())};
}

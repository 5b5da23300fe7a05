// Pellicot: the one-way time of a counter hand-off between logical processor 0 and a
// partner on another core of its L3 group, then on the next L3 group; one line in
// nanoseconds per pair the machine has.
#include <cstdint>
#include <iostream>
#include <optional>

#include "census.h"
#include "driver.h"
#include "ping_pong.h"
#include "platform.h"

int main() {
    // Pinned first, so that the census's CPUID and the main side of every hand-off
    // run on logical processor 0.
    pin_current_thread(1);
    raise_process_priority();

    ProcessorCensus census = take_processor_census();
    if (!is_amd_zen(census)) std::cout << "Error! This module work only on AMD Zen." << std::endl;

    census.ticks_per_ns = calibrate_tsc();
    solo_ping_pong();

    const Partners partners = choose_partners(census);
    for (const std::optional<std::int32_t> partner : {partners.same_l3_group, partners.other_l3_group}) {
        if (!partner) continue;
        const std::optional<std::uint64_t> ticks = timed_ping_pong(*partner);
        if (!ticks) {
            std::cerr << "Pellicot: cannot start the partner thread for logical processor " << *partner << "\n";
            return 1;
        }
        print_result_line(std::cout, *ticks, census.ticks_per_ns);
    }
    return 0;
}

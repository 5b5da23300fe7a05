// Pellicot: the one-way time of a counter hand-off between logical processor 0 and a
// partner on another core of its L3 group, then on the next L3 group; one line in
// nanoseconds per pair the machine has.
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "census.h"
#include "driver.h"
#include "ping_pong.h"
#include "platform.h"
#include "program_output.h"

namespace {

int fail(const std::string& message) {
    std::cerr << "Pellicot: " << message << "\n";
    return 1;
}

std::string not_usable(std::int32_t processor) {
    return "logical processor " + std::to_string(processor) + " is not one this process may run on";
}

}  // namespace

int main() {
    // Pinned first, so that the census's CPUID and the main side of every hand-off
    // run on logical processor 0. An affinity or cpuset without it is kept to, not
    // escaped: every pair the program measures has processor 0 on one side.
    const std::vector<UsableProcessor> usable = usable_processors();
    if (find_usable(usable, 0) == nullptr || !pin_current_thread_to(0)) return fail(not_usable(0));
    raise_process_priority();

    ProcessorCensus census = take_processor_census();
    if (!is_amd_zen(census)) {
        std::cout << "Error! This module work only on AMD Zen." << std::endl;
        note_standard_output();
    }

    census.ticks_per_ns = calibrate_tsc();
    solo_ping_pong();

    // The census has said what went wrong with the query, if anything.
    std::ostringstream said_already;
    const std::vector<LogicalProcessorEntry> answer =
        query_logical_processors(find_logical_processor_query(), last_error, said_already)
            .value_or(std::vector<LogicalProcessorEntry>{});
    const Partners partners = choose_partners(census, answer);
    for (const std::optional<std::int32_t> partner : {partners.same_l3_group, partners.other_l3_group}) {
        if (!partner) continue;
        if (find_usable(usable, *partner) == nullptr) return finish_output("Pellicot", fail(not_usable(*partner)));
        const PingPongOutcome outcome = timed_ping_pong(*partner);
        if (outcome.status == PingPongOutcome::Status::not_started) {
            return finish_output("Pellicot", fail("cannot start the partner thread for logical processor " +
                                                  std::to_string(*partner) + ": " + last_thread_refusal()));
        }
        if (outcome.status == PingPongOutcome::Status::not_pinned) {
            return finish_output("Pellicot",
                                 fail("cannot pin the partner thread to logical processor " + std::to_string(*partner)));
        }
        print_result_line(std::cout, outcome.ticks, census.ticks_per_ns);
        note_standard_output();
    }
    return finish_output("Pellicot", 0);
}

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

// A pin that failed, said on standard error; the run carries on, and standard output
// stays as it would be.
void say_unpinned(const std::string& thread, std::int32_t processor, bool usable, const char* where) {
    std::cerr << "Pellicot: " << thread << " could not be pinned to logical processor " << processor << " ("
              << (usable ? "the system refused" : "it is not one this process may run on") << "); " << where
              << "\n";
}

}  // namespace

int main() {
    // Both sides of every hand-off on one processor would each wait for the scheduler,
    // and the run would last hours.
    const std::vector<UsableProcessor> usable = usable_processors();
    if (usable.size() <= 1) {
        return fail("this process may run on " +
                    (usable.empty() ? std::string("no logical processor")
                                    : "logical processor " + std::to_string(usable[0].number) + " alone") +
                    ", where both threads of a hand-off would share one processor");
    }
    // Pinned first, so that the census's CPUID and the main side of every hand-off run
    // on logical processor 0; where the process may not use it (an affinity or cpuset
    // without it is kept to, not escaped) or the system refuses, they run where the
    // system places them.
    const bool processor_0_usable = find_usable(usable, 0) != nullptr;
    if (!processor_0_usable || !pin_current_thread_to(0)) {
        say_unpinned("the main thread", 0, processor_0_usable, "it runs where the system places it");
    }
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
    int result_line = 0;
    for (const std::optional<std::int32_t> partner : {partners.same_l3_group, partners.other_l3_group}) {
        if (!partner) continue;
        const PingPongOutcome outcome = timed_ping_pong(*partner);
        if (!outcome.started) {
            return finish_output("Pellicot", fail("cannot start the partner thread for logical processor " +
                                                  std::to_string(*partner) + ": " + last_thread_refusal()));
        }
        ++result_line;
        if (!outcome.partner_pinned) {
            say_unpinned("the partner of result line " + std::to_string(result_line), *partner,
                         find_usable(usable, *partner) != nullptr, "it ran where the system placed it");
        }
        print_result_line(std::cout, outcome.ticks, census.ticks_per_ns);
        note_standard_output();
    }
    return finish_output("Pellicot", 0);
}

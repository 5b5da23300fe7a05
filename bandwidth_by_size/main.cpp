// Ravelin: bandwidth by working-set size and traffic mix, from the L1 cache to memory.
// One worker pinned to each processor streams over a buffer of its own; standard output
// is CSV, one row per mix and size with the bytes of all workers per second, ended
// `,disturbed,S` where a worker never had its processor to itself in the point's window.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "arguments.h"
#include "disturbed_window.h"
#include "line_kernels.h"
#include "mixes.h"
#include "platform.h"
#include "program_output.h"
#include "ravelin_declaration.h"
#include "working_sets.h"
#include "workers.h"
#include "x86.h"

namespace {

// Each point's window: about this long, and at least kLeastPasses passes of every worker.
constexpr std::int64_t kWindowNs = 50'000'000;
constexpr std::uint64_t kLeastPasses = 10;
// A run shorter than this is taken again with more passes.
constexpr std::int64_t kShortestWindowNs = kWindowNs * 4 / 5;

std::string join_mixes(const std::vector<Mix>& mixes) {
    std::string names;
    for (const Mix mix : mixes) {
        if (!names.empty()) names += ',';
        names += mix_name(mix);
    }
    return names;
}

// The whole run; its exit status.
int measure(const std::vector<std::string>& command_line) {
    const ProgramDeclaration& ravelin = kRavelinDeclaration;
    if (asks_for_help(command_line)) return print_usage(ravelin);
    RavelinArguments arguments;
    std::string error;
    const std::vector<UsableProcessor> usable = usable_processors();
    const std::int32_t processor_count = usable.empty() ? 0 : usable.back().number + 1;
    if (!parse_ravelin_arguments(command_line, processor_count, arguments, error)) return refuse(ravelin, error);

    std::vector<std::int32_t> processors = arguments.processors;
    if (processors.empty()) {
        for (const UsableProcessor& u : usable) processors.push_back(u.number);
    }
    for (const std::int32_t processor : processors) {
        if (find_usable(usable, processor) == nullptr) {
            return refuse(ravelin,
                          "logical processor " + std::to_string(processor) + " is not one this process may run on");
        }
    }
    if (processors.empty()) return fail(ravelin, "the system names no processor this process may run on");
    if (!cpu_has_avx()) {
        return fail(ravelin, "this processor or operating system does not support AVX, which the 256-bit kernels need");
    }

    const std::uint64_t workers = processors.size();
    const std::uint64_t available = available_memory_bytes();
    const std::uint64_t to = arguments.to.value_or(std::max(
        default_largest_set_bytes(machine_l3_bytes(), available, workers), arguments.from));
    const std::vector<std::uint64_t> sizes = working_set_sizes(arguments.from, to, arguments.steps_per_octave);
    const std::uint64_t largest = sizes.back();
    if (available != 0 && largest > available / workers) {
        return fail(ravelin, "the " + std::to_string(workers) + " workers' " + std::to_string(largest) +
                             "-byte working sets need " + std::to_string(largest * workers) + " bytes of memory; " +
                             std::to_string(available) + " are available");
    }

    raise_process_priority();
    const std::span<WorkerSlot> slots{new WorkerSlot[workers]{}, workers};
    for (std::size_t i = 0; i < workers; ++i) {
        slots[i].processor = processors[i];
        slots[i].buffer_bytes = largest;
    }
    if (!start_workers(slots)) return fail(ravelin, "cannot start the workers: " + last_thread_refusal());
    for (const WorkerSlot& slot : slots) {
        if (slot.buffer.pages == nullptr) {
            return fail(ravelin, "cannot allocate the " + std::to_string(largest) +
                                 "-byte buffer of the worker on logical processor " + std::to_string(slot.processor));
        }
        if (!slot.pinned) {
            return fail(ravelin, "cannot pin a worker to logical processor " + std::to_string(slot.processor));
        }
    }
    const std::size_t point_count = sizes.size() * arguments.mixes.size();
    if (!arguments.quiet) {
        std::fprintf(stderr, "Ravelin: %" PRIu64 " workers, %zu working sets from %" PRIu64 " to %" PRIu64
                     " bytes each, mixes %s: %zu points\n",
                     workers, sizes.size(), sizes.front(), largest, join_mixes(arguments.mixes).c_str(), point_count);
    }

    print_csv_header(ravelin, stdout);
    std::size_t point = 0;
    for (const Mix mix : arguments.mixes) {
        // The rate of the size before, from which the next size's passes are chosen.
        std::uint64_t moved_before = 0;
        std::int64_t elapsed_before = 0;
        for (const std::uint64_t size : sizes) {
            const std::uint64_t round_bytes = bytes_per_pass(mix, size) * workers;
            std::uint64_t passes = moved_before == 0 ? kLeastPasses
                                                     : passes_for_window(moved_before, elapsed_before, round_bytes,
                                                                         kWindowNs, kLeastPasses);
            // A point in which a worker was kept from its processor is run again, all
            // workers, with the passes that last gave a window long enough.
            const PointRun kept = measure_until_clean(
                [&] {
                    PointRun run = run_point(slots, mix, size, passes);
                    while (run.elapsed_ns < kShortestWindowNs) {
                        passes = passes_for_window(passes * round_bytes, run.elapsed_ns, round_bytes, kWindowNs,
                                                   2 * passes);
                        run = run_point(slots, mix, size, passes);
                    }
                    return run;
                },
                [](const PointRun& run) { return run.least_share; });
            moved_before = kept.passes * round_bytes;
            elapsed_before = kept.elapsed_ns;
            const double mib_s = point_mib_s(bytes_per_pass(mix, size), workers, kept);
            print_csv_row(stdout, "%s,%" PRIu64 ",%" PRIu64 ",%.0f%s", mix_name(mix), size, workers, mib_s,
                          disturbed_field(kept.least_share).c_str());
            if (!arguments.quiet && is_disturbed(kept.least_share)) {
                std::fprintf(stderr,
                             "Ravelin: at the %s point of %" PRIu64 " bytes each the worker on logical processor %d"
                             " ran at most %d%% of its window in %d tries: other work is using that processor, and"
                             " the row is marked disturbed\n",
                             mix_name(mix), size, kept.least_share_processor,
                             static_cast<int>(*kept.least_share * 100), kMostWindowTries);
            }
            if (!arguments.quiet) {
                std::fprintf(stderr, "Ravelin: %s, %" PRIu64 " bytes each, %" PRIu64 " passes: %.0f MiB/s (%zu of %zu)\n",
                             mix_name(mix), size, kept.passes, mib_s, ++point, point_count);
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return finish_output(kRavelinDeclaration.name, measure({argv + 1, argv + argc})); }

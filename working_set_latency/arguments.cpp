/*
 * Turns the argument strings into a filled settings struct in two stages. A loop first takes the
 * flags one by one, checks each value by itself and stores it. The checks that compare settings
 * with each other come after the loop, when every flag has been seen, so the order on the command
 * line does not matter. The first failed check writes one message to `error` and returns false.
 */
#include "arguments.h"

#include "command_line.h"

// A setting whose flag is absent keeps the value `parsed` came in with. Values are stored as they
// are read, so after a false return `parsed` may be partly changed and must not be used.
bool parse_working_set_arguments(const std::vector<std::string>& arguments, WorkingSetArguments& parsed,
                                 std::string& error) {
    std::vector<CommandLineFlag> flags;
    if (!read_flags(arguments, {"--quiet"},
                    {"--processor", "--from", "--to", "--steps-per-octave", "--pages", "--tlb-locality", "--owner",
                     "--owner-access", "--chains", "--memory-node"},
                    flags, error)) {
        return false;
    }
    // The two halves of an owner are held here until the loop ends, since either flag may come
    // first and `parsed.owner` takes both at once.
    std::optional<std::int32_t> owner;
    std::optional<OwnerAccess> owner_access;
    for (const auto& [flag, value] : flags) {
        if (flag == "--owner") {
            std::int32_t processor = 0;
            if (!parse_in_range(value, 0, kMostProcessor, processor)) {
                error = range_error(flag, 0, kMostProcessor, value);
                return false;
            }
            owner = processor;
        }
        if (flag == "--owner-access") {
            if (value != "read" && value != "write") {
                error = "--owner-access takes read or write, not " + shown_value(value);
                return false;
            }
            // Only the two accepted words reach this line, so anything but write means read.
            owner_access = value == "write" ? OwnerAccess::write : OwnerAccess::read;
        }
        if (flag == "--chains" && !parse_in_range(value, 1, static_cast<std::int32_t>(kMostChains), parsed.chains)) {
            error = range_error(flag, 1, static_cast<std::int32_t>(kMostChains), value);
            return false;
        }
        if (flag == "--memory-node") {
            std::int32_t node = 0;
            if (!parse_in_range(value, 0, kMostNode, node)) {
                error = range_error(flag, 0, kMostNode, value);
                return false;
            }
            parsed.memory_node = node;
        }
        if (flag == "--quiet") {
            parsed.quiet = true;
            continue;
        }
        if (flag == "--processor" && !parse_in_range(value, 0, kMostProcessor, parsed.processor)) {
            error = range_error(flag, 0, kMostProcessor, value);
            return false;
        }
        if (flag == "--from" && !parse_in_range(value, kLeastWorkingSetBytes, kMostWorkingSetBytes, parsed.from)) {
            error = range_error(flag, kLeastWorkingSetBytes, kMostWorkingSetBytes, value);
            return false;
        }
        // A plain number to parse into, since `parsed.to` is optional and must stay empty unless
        // the flag is given.
        std::uint64_t to = 0;
        if (flag == "--to") {
            if (!parse_in_range(value, kLeastWorkingSetBytes, kMostWorkingSetBytes, to)) {
                error = range_error(flag, kLeastWorkingSetBytes, kMostWorkingSetBytes, value);
                return false;
            }
            parsed.to = to;
        }
        if (flag == "--steps-per-octave" && !parse_in_range(value, 1, kMostStepsPerOctave, parsed.steps_per_octave)) {
            error = range_error(flag, 1, kMostStepsPerOctave, value);
            return false;
        }
        if (flag == "--pages") {
            if (value != "small" && value != "huge") {
                error = "--pages takes small or huge, not " + shown_value(value);
                return false;
            }
            parsed.pages = value == "huge" ? PageKind::huge : PageKind::small;
        }
        // The range is tested first, so the second test sees only a value that parsed. It runs
        // against the largest set allowed, not against `--from` or `--to`.
        if (flag == "--tlb-locality" &&
            (!parse_in_range(value, std::uint64_t{0}, kMostWorkingSetBytes, parsed.tlb_locality) ||
             !is_usable_tlb_locality(parsed.tlb_locality, kMostWorkingSetBytes))) {
            error = "--tlb-locality takes " + usable_tlb_locality_text(kMostWorkingSetBytes) + ", not " + value;
            return false;
        }
    }
    if (owner.has_value() != owner_access.has_value()) {
        error = owner ? "--owner needs --owner-access read or write" : "--owner-access needs --owner";
        return false;
    }
    // The default processor counts too: `--owner 0` without `--processor` is rejected, as the walk
    // then runs on 0.
    if (owner && *owner == parsed.processor) {
        error = "--owner " + std::to_string(*owner) + " is the processor the walk runs on; the owner is another one";
        return false;
    }
    if (owner && parsed.chains > 1) {
        // A lap after each of the owner's passes is one walk's: more walks would share it.
        error = "--chains and --owner are not taken together: the owner's lines are timed one walk at a time";
        return false;
    }
    if (owner && parsed.from < kLeastOwnedSetBytes) {
        error = "--owner walks one line of each 128-byte pair and needs " + std::to_string(kChaseLoadsPerPass) +
                " pairs at least, so --from " + std::to_string(kLeastOwnedSetBytes) + " or more, not " +
                std::to_string(parsed.from);
        return false;
    }
    // Both halves are present here: the check that they come together has passed, so reading
    // `owner_access` is valid.
    if (owner) parsed.owner = Owner{*owner, *owner_access};
    // The count is widened before the multiplication, giving a 64-bit product to compare with
    // `from`.
    const std::uint64_t least_bytes = static_cast<std::uint64_t>(parsed.chains) * kChainLineBytes;
    if (parsed.from < least_bytes) {
        error = "--chains " + std::to_string(parsed.chains) + " needs working sets of " +
                std::to_string(parsed.chains) + " lines at least, so --from " + std::to_string(least_bytes) +
                " or more, not " + std::to_string(parsed.from);
        return false;
    }
    // Equal bounds pass and give a range of one size. Without `--to` nothing is compared here, as
    // the upper end is still unset.
    if (parsed.to && parsed.from > *parsed.to) {
        error = "--from " + std::to_string(parsed.from) + " is above --to " + std::to_string(*parsed.to);
        return false;
    }
    return true;
}

// Quarnel: the latency of dependent loads one stride apart. Takes the stride in
// bytes and a cycles count; prints the nanoseconds per load and a checksum.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "arguments.h"
#include "chain.h"
#include "platform.h"
#include "program_output.h"

namespace {

// Exit status of every run that ends without a measurement, except a wrong
// argument count, whose -1 the tool running Quarnel knows.
constexpr int kRejected = 1;

int reject(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    return kRejected;
}

}  // namespace

int main(int argc, char** argv) {
    raise_process_priority();
    if (argc != 3) {
        std::printf("Unexpected number of arguments: %d, two expected: offset and cycles count",
                    argc - 1);
        return finish_output("Quarnel", -1);
    }
    const ArgumentValue offset = convert_offset(argv[1]);
    if (!offset.error.empty()) return reject(offset.error);
    const ArgumentValue cycles_count = convert_cycles_count(argv[2]);
    if (!cycles_count.error.empty()) return reject(cycles_count.error);

    // A stride under one word would divide by zero, one beyond the region would lay
    // the chain past its end, and a negative count would walk almost for ever.
    if (offset.value < kMinOffset || offset.value > kMaxOffset) {
        std::fprintf(stderr, "Quarnel: offset %d is outside its valid range, %d to %d bytes\n",
                     offset.value, kMinOffset, kMaxOffset);
        return kRejected;
    }
    if (cycles_count.value < 0) {
        std::fprintf(stderr, "Quarnel: cycles count %d is outside its valid range, 0 to %d\n",
                     cycles_count.value, INT32_MAX);
        return kRejected;
    }
    if (!measure_stride_latency(offset.value, std::int64_t{cycles_count.value})) {
        return finish_output("Quarnel", kRejected);
    }
    return finish_output("Quarnel", 0);
}

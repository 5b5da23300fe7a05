// The processor census: how many NUMA nodes, packages, cores, logical processors
// and L1 data, L2 and L3 caches the system reports, and what the processor says it is.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "platform.h"

struct ProcessorCensus {
    std::int32_t numa_nodes;
    std::int32_t packages;
    std::int32_t cores;
    std::int32_t logical_processors;  // set bits over all core entries' masks
    std::int32_t l1_data_caches;
    std::int32_t l2_caches;
    std::int32_t l3_caches;
    char vendor[13];  // the CPUID vendor identification, zero-terminated
    std::int32_t family;
    double ticks_per_ns;  // not set by the census: the calibration's result goes here
};

// The family from CPUID leaf 1's EAX: the extended family counts only on top of base 15.
std::int32_t cpu_family_from_signature(std::uint32_t signature);

std::int32_t read_cpu_family();
void read_cpu_vendor(char (&vendor)[13]);
std::int32_t count_set_bits(std::uint64_t mask);

// Never fails from the caller's side: on any failure it writes its message to
// standard output, without a line end, and returns all seven counts zero, with
// `vendor` and `family` set all the same.
ProcessorCensus take_processor_census();

// The same over a given query and its error reader, so that tests can hand it fixtures.
ProcessorCensus take_processor_census(LogicalProcessorQuery query, std::uint32_t (*query_error)());

// The query's whole entries (trailing bytes that fill no entry are dropped); nothing
// when it fails, after writing the census's message for the failure to `failures`.
std::optional<std::vector<LogicalProcessorEntry>> query_logical_processors(LogicalProcessorQuery query,
                                                                           std::uint32_t (*query_error)(),
                                                                           std::ostream& failures);

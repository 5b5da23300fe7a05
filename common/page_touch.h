// The first write to every page of an allocation, shared by both backends.
#pragma once

#include <cstddef>

// Writes a zero to every `page_bytes`-th byte of `bytes` from `pages`, so that the
// system hands out each page now rather than at the first load of a measurement.
void write_every_page(void* pages, std::size_t bytes, std::size_t page_bytes);

constexpr std::size_t kSmallPageBytes = 4096;

constexpr std::size_t round_up_to(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

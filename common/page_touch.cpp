#include "page_touch.h"

#include <cstddef>

void write_every_page(void* pages, std::size_t bytes, std::size_t page_bytes) {
    // Volatile, so that stores of the zero the page already holds are not dropped.
    auto* const first = static_cast<volatile unsigned char*>(pages);
    for (std::size_t at = 0; at < bytes; at += page_bytes) first[at] = 0;
}

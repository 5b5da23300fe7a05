// The pause a streaming loop spins after each line, so that a thread can ask for less
// than its full rate of lines.
#pragma once

#include <cstdint>

// `count` turns of a loop that is one decrement and one branch, about a clock cycle a
// turn; the empty asm keeps the compiler from folding the loop away. A count of 0 costs
// one untaken branch.
inline void spin_delay(std::uint64_t count) {
#pragma GCC unroll 1
    for (; count != 0; --count) asm volatile("" : "+r"(count));
}

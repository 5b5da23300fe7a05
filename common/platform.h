// The operating-system services the three programs call, under one set of names.
// platform_windows.cpp maps them onto the Win32 services the programs were designed
// for; platform_linux.cpp provides the same contracts from Linux's own services.
#pragma once

#include <cstdint>

// Raises the process to the high priority class where the user may; a refusal is
// ignored and the run goes on at the normal priority. Call it before starting threads:
// on Linux they inherit the raised priority from the thread that creates them.
void raise_process_priority();

// The number of logical processors this process may run on.
std::int32_t logical_processor_count();

using ThreadRoutine = void (*)(void* argument);

// Starts a detached thread running `routine(argument)`; false when the system
// refuses to create it.
bool start_thread(ThreadRoutine routine, void* argument);

// Restricts the calling thread to the logical processors whose bits are set in
// `mask` (bit i is logical processor i). A mask naming no usable processor is
// refused without a word and leaves the thread where it was.
void pin_current_thread(std::uint64_t mask);

void sleep_ms(std::uint32_t milliseconds);

// A monotonic counter and its constant frequency in counts per second.
std::int64_t performance_counter();
std::int64_t performance_frequency();

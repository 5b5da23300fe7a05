/* An independent random pointer chase, for comparison with Cascane and Ballast: the lines of a
 * BYTES-byte buffer on small pages are put in a random order, each line pointing at the
 * next in that order and the last at the first, and walked from logical processor CPU
 * after a warm-up of one lap (at most 2^18 loads) and trial walks that find the pace.
 * Prints the nanoseconds per load of one walk of about MS milliseconds (default 60, the
 * length of Cascane's timed walk). The order keeps a TLB locality as the field measures
 * latency: the buffer is cut into windows of LOCALITY bytes (default 262144, 64 small
 * pages), the windows are put in a random order and the lines of each window in a random
 * order within it (Fisher-Yates for both, xorshift64*); LOCALITY 0 orders all the lines
 * at random.
 *
 * The buffer's pages are written in address order before the chain is laid, as the
 * programs' own pages are: left to the chain's random writes, the faults would map the
 * pages in a random order, and on a virtual machine that alone made the walk of 1 GiB
 * 7 to 9% slower. The process asks for the programs' raised priority (nice -10),
 * which is refused without harm when not allowed, so that on a shared machine other
 * work does not interrupt one walk more than the other. For the same reason the timed
 * walk lasts as long as the one it is set beside, so that both take in alike the bursts
 * of other work that a loaded machine has.
 * usage: random_chase BYTES CPU [MS [LOCALITY]] */
#define _GNU_SOURCE
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>

static uint64_t state = 88172645463325252ull;
static uint64_t next_random(void) {
    state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
    return state * 2685821657736338717ull;
}

static double seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

static void shuffle(uint32_t* values, size_t count) {
    for (size_t i = count - 1; i > 0 && count > 1; --i) {
        const size_t j = next_random() % (i + 1);
        const uint32_t t = values[i]; values[i] = values[j]; values[j] = t;
    }
}

static void** walk(void** p, uint64_t loads) {
    for (uint64_t i = 0; i < loads; i += 4) {
        p = (void**)*p; p = (void**)*p; p = (void**)*p; p = (void**)*p;
    }
    return p;
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) return 2;
    const double window = (argc >= 4 ? atof(argv[3]) : 60) * 1e-3;
    const size_t lines = strtoull(argv[1], NULL, 10) / 64;
    const size_t locality_lines = (argc == 5 ? strtoull(argv[4], NULL, 10) : 262144) / 64;
    const size_t group = locality_lines == 0 || locality_lines > lines ? lines : locality_lines;
    const size_t groups = lines == 0 ? 0 : (lines + group - 1) / group;
    cpu_set_t cpu;
    CPU_ZERO(&cpu);
    CPU_SET(atoi(argv[2]), &cpu);
    if (lines == 0 || !(window > 0) || sched_setaffinity(0, sizeof cpu, &cpu) != 0) return 2;
    setpriority(PRIO_PROCESS, 0, -10);
    char* buffer = mmap(NULL, lines * 64, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint32_t* order = malloc(lines * sizeof *order);
    uint32_t* group_order = malloc(groups * sizeof *group_order);
    if (buffer == MAP_FAILED || order == NULL || group_order == NULL) return 1;
    madvise(buffer, lines * 64, MADV_NOHUGEPAGE);
    for (size_t offset = 0; offset < lines * 64; offset += 4096) buffer[offset] = 0;
    /* order[] lists the lines as walked: window after window, each one's lines shuffled. */
    for (size_t g = 0; g < groups; ++g) group_order[g] = g;
    shuffle(group_order, groups);
    size_t k = 0;
    for (size_t g = 0; g < groups; ++g) {
        const size_t first = (size_t)group_order[g] * group, end = first + group < lines ? first + group : lines;
        for (size_t line = first; line < end; ++line) order[k + line - first] = line;
        shuffle(order + k, end - first);
        k += end - first;
    }
    for (size_t k = 0; k < lines; ++k) *(void**)(buffer + (size_t)order[k] * 64) = buffer + (size_t)order[(k + 1) % lines] * 64;
    void** p = walk((void**)buffer, lines < (1u << 18) ? lines : (1u << 18));
    uint64_t loads = 1 << 12;
    for (;;) {
        const double start = seconds();
        p = walk(p, loads);
        const double elapsed = seconds() - start;
        if (elapsed >= window / 6) {
            loads = ((uint64_t)(loads * window / elapsed) + 3) / 4 * 4;
            break;
        }
        loads *= 2;
    }
    const double start = seconds();
    p = walk(p, loads);
    printf("%.2f\n", (seconds() - start) * 1e9 / loads);
    return p == NULL;
}

/* An independent reference of parallel random chases, for comparison with Cascane
 * --chains: a BYTES-byte buffer on small pages is cut into K equal parts, the lines of
 * each part put in a random order of their own, each line pointing at the next in its
 * part's order and the last at the first, and the K chains are walked together from
 * logical processor CPU, one load of each chain in turn, so that K loads are on their
 * way at once. Each part's order keeps the TLB locality: the part is cut into windows of
 * LOCALITY bytes (default 262144, 64 small pages; 0 for none), the windows in a random
 * order and the lines of each window in a random order within it (Fisher-Yates for both,
 * xorshift64*). After a warm-up of one lap (at most 2^18 loads in all) and trial walks that
 * find the pace, prints the nanoseconds per load (the walk's time over every chain's
 * loads) of one walk of about MS milliseconds (default 60).
 *
 * The pages are written in address order before the chains are laid, and the process asks
 * for a raised priority (nice -10, refused without harm), as in random_chase.c.
 * usage: parallel_chase BYTES CPU K [MS [LOCALITY]], K one of 1, 2, 4 and 8 */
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

/* `rounds` rounds of one load of each of K chains; the chains' lines in p[]. */
#define PARALLEL_WALK(K)                                                  \
    static void walk_##K(void** p[], uint64_t rounds) {                   \
        void** q[K];                                                      \
        for (int c = 0; c < K; ++c) q[c] = p[c];                          \
        for (uint64_t r = 0; r < rounds; ++r) {                           \
            _Pragma("GCC unroll 8") for (int c = 0; c < K; ++c) q[c] = (void**)*q[c]; \
        }                                                                 \
        for (int c = 0; c < K; ++c) p[c] = q[c];                          \
    }
PARALLEL_WALK(1)
PARALLEL_WALK(2)
PARALLEL_WALK(4)
PARALLEL_WALK(8)

/* Lays one chain over lines [first, first + count) of the buffer; returns its first line. */
static void** lay_part(char* buffer, size_t first, size_t count, size_t locality_lines, uint32_t* order,
                       uint32_t* window_order) {
    const size_t window = locality_lines == 0 || locality_lines > count ? count : locality_lines;
    const size_t windows = (count + window - 1) / window;
    for (size_t w = 0; w < windows; ++w) window_order[w] = w;
    shuffle(window_order, windows);
    size_t k = 0;
    for (size_t w = 0; w < windows; ++w) {
        const size_t start = (size_t)window_order[w] * window, end = start + window < count ? start + window : count;
        for (size_t line = start; line < end; ++line) order[k + line - start] = first + line;
        shuffle(order + k, end - start);
        k += end - start;
    }
    for (size_t i = 0; i < count; ++i) {
        *(void**)(buffer + (size_t)order[i] * 64) = buffer + (size_t)order[(i + 1) % count] * 64;
    }
    return (void**)(buffer + (size_t)order[0] * 64);
}

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) return 2;
    const size_t lines = strtoull(argv[1], NULL, 10) / 64;
    const int chains = atoi(argv[3]);
    const double window = (argc >= 5 ? atof(argv[4]) : 60) * 1e-3;
    const size_t locality_lines = (argc == 6 ? strtoull(argv[5], NULL, 10) : 262144) / 64;
    void (*walk)(void**[], uint64_t) = chains == 1 ? walk_1 : chains == 2 ? walk_2 : chains == 4 ? walk_4
                                     : chains == 8 ? walk_8 : NULL;
    cpu_set_t cpu;
    CPU_ZERO(&cpu);
    CPU_SET(atoi(argv[2]), &cpu);
    if (walk == NULL || lines < (size_t)chains || !(window > 0) || sched_setaffinity(0, sizeof cpu, &cpu) != 0) {
        return 2;
    }
    setpriority(PRIO_PROCESS, 0, -10);
    char* buffer = mmap(NULL, lines * 64, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const size_t part = lines / chains;
    uint32_t* order = malloc((part + chains) * sizeof *order);
    uint32_t* window_order = malloc((part + chains) * sizeof *window_order);
    if (buffer == MAP_FAILED || order == NULL || window_order == NULL) return 1;
    madvise(buffer, lines * 64, MADV_NOHUGEPAGE);
    for (size_t offset = 0; offset < lines * 64; offset += 4096) buffer[offset] = 0;
    void** p[8];
    for (int c = 0; c < chains; ++c) {
        const size_t first = c * part, count = c == chains - 1 ? lines - first : part;
        p[c] = lay_part(buffer, first, count, locality_lines, order, window_order);
    }
    const uint64_t warm = lines < (1u << 18) ? lines : (1u << 18);
    walk(p, warm / chains);
    uint64_t rounds = (1 << 12) / chains;
    for (;;) {
        const double start = seconds();
        walk(p, rounds);
        const double elapsed = seconds() - start;
        if (elapsed >= window / 6) {
            rounds = (uint64_t)(rounds * window / elapsed) + 1;
            break;
        }
        rounds *= 2;
    }
    const double start = seconds();
    walk(p, rounds);
    printf("%.2f\n", (seconds() - start) * 1e9 / (rounds * chains));
    for (int c = 0; c < chains; ++c) if (p[c] == NULL) return 1;
    return 0;
}

/* An independent random pointer chase: a random cyclic permutation of the 64-byte
 * lines of BYTES of memory (Sattolo's shuffle over an index array, xorshift random
 * numbers), walked from memory on the processor given, for about SECONDS. Prints
 * the nanoseconds per load. "huge" asks for transparent huge pages.
 *
 * usage: chase BYTES PROCESSOR SECONDS [small|huge]
 */
#define _GNU_SOURCE
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

static uint64_t random_state = 88172645463325252ull;

static uint64_t xorshift(void) {
    random_state ^= random_state << 13;
    random_state ^= random_state >> 7;
    random_state ^= random_state << 17;
    return random_state;
}

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: chase BYTES PROCESSOR SECONDS [small|huge]\n");
        return 2;
    }
    const size_t bytes = strtoull(argv[1], NULL, 10);
    const int processor = atoi(argv[2]);
    const double seconds = atof(argv[3]);
    const int huge = argc > 4 && strcmp(argv[4], "huge") == 0;

    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        perror("sched_setaffinity");
        return 1;
    }
    char *region = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    if (huge) madvise(region, bytes, MADV_HUGEPAGE);

    const size_t lines = bytes / 64;
    uint32_t *order = malloc(lines * sizeof *order);
    for (size_t i = 0; i < lines; ++i) order[i] = (uint32_t)i;
    for (size_t i = lines - 1; i > 0; --i) {
        const size_t j = xorshift() % i;
        const uint32_t t = order[i];
        order[i] = order[j];
        order[j] = t;
    }
    /* order[] as a Sattolo permutation: line i leads to line order[i]. */
    for (size_t i = 0; i < lines; ++i) *(char **)(region + i * 64) = region + (size_t)order[i] * 64;
    free(order);

    char **p = (char **)region;
    for (size_t i = 0; i < 1000000; ++i) p = (char **)*p;
    uint64_t loads = 0;
    const double start = now_seconds();
    double elapsed;
    do {
        for (int i = 0; i < 100000; ++i) p = (char **)*p;
        loads += 100000;
        elapsed = now_seconds() - start;
    } while (elapsed < seconds);
    printf("%.2f\n", elapsed * 1e9 / loads);
    return p == NULL;
}

/* An independent ping-pong of one cache line between two logical processors, for
 * comparison with Cascane's loads from another core's cache: two threads, pinned to
 * processors A and B, take turns on one 64-byte line that holds a counter and nothing
 * else. A waits until the counter is even and stores the next odd number; B waits until
 * it is odd and stores the next even one. Each store finds the line shared with the
 * other thread, which is spinning on it, and each turn ends when the other thread's load
 * has fetched the line, modified, from the storing core: one hand-off of a modified line.
 *
 * After a warm-up of 10000 round trips, samples of 1000 round trips are timed with the
 * steady clock on A's thread until they have lasted about MS milliseconds together
 * (default 20, as long as Cascane's timed laps with an owner). Prints the one-way time,
 * half a round trip, in nanoseconds: the median over the samples, so that a sample in
 * which the host took a processor away does not move it.
 * The process asks for the programs' raised priority (nice -10), which is refused
 * without harm when not allowed.
 * usage: line_ping_pong A B [MS] */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

enum { kWarmUpRoundTrips = 10000, kSampleRoundTrips = 1000, kMostSamples = 100000 };

static _Alignas(64) struct { _Atomic uint64_t counter; char rest[56]; } line;
static uint64_t round_trips;

static double seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

static int pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

/* One side's turns: waits for each value of its parity less one, stores that value. */
static void play(uint64_t first, uint64_t turns) {
    for (uint64_t value = first; turns > 0; value += 2, --turns) {
        while (atomic_load_explicit(&line.counter, memory_order_acquire) != value - 1) {
        }
        atomic_store_explicit(&line.counter, value, memory_order_release);
    }
}

static void* play_b(void* cpu) {
    if (pin(*(int*)cpu) != 0) exit(2);
    play(2, round_trips);
    return NULL;
}

static int compare(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) return 2;
    int a = atoi(argv[1]), b = atoi(argv[2]);
    const double window = (argc == 4 ? atof(argv[3]) : 20) * 1e-3;
    static double one_way_ns[kMostSamples];
    if (a == b || !(window > 0) || pin(a) != 0) return 2;
    setpriority(PRIO_PROCESS, 0, -10);
    /* B's thread must know how many turns to play: A times a trial sample alone first
     * (B's turns through a partner thread that plays exactly as many). */
    round_trips = kWarmUpRoundTrips + kSampleRoundTrips;
    pthread_t partner;
    if (pthread_create(&partner, NULL, play_b, &b) != 0) return 1;
    play(1, kWarmUpRoundTrips);
    double start = seconds();
    play(1 + 2 * kWarmUpRoundTrips, kSampleRoundTrips);
    const double trial = seconds() - start;
    pthread_join(partner, NULL);
    size_t samples = (size_t)(window / (trial > 0 ? trial : 1e-9)) + 1;
    if (samples < 5) samples = 5;
    if (samples > kMostSamples) samples = kMostSamples;

    atomic_store(&line.counter, 0);
    round_trips = samples * kSampleRoundTrips;
    if (pthread_create(&partner, NULL, play_b, &b) != 0) return 1;
    for (size_t s = 0; s < samples; ++s) {
        start = seconds();
        play(1 + 2 * s * kSampleRoundTrips, kSampleRoundTrips);
        one_way_ns[s] = (seconds() - start) * 1e9 / (2.0 * kSampleRoundTrips);
    }
    pthread_join(partner, NULL);
    qsort(one_way_ns, samples, sizeof *one_way_ns, compare);
    printf("%.2f\n", samples % 2 ? one_way_ns[samples / 2]
                                 : (one_way_ns[samples / 2 - 1] + one_way_ns[samples / 2]) / 2);
    return 0;
}

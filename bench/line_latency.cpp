// The line latency between two processors: how long a cache line takes to go from one to the
// other, the unit in which a handoff between processes pinned there is best judged.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "bench/bench.h"

namespace zpbench {
namespace {

constexpr long WarmUpTrips = 2000, TimedTrips = 20000, Runs = 5;

struct alignas(64) Line {
    std::atomic<long> word{0};
    char rest[64 - sizeof(std::atomic<long>)]{};
};
static_assert(sizeof(Line) == 64 && alignof(Line) == 64, "the bounced word has a cache line of its own");

bool Pin(std::thread &thread, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(thread.native_handle(), sizeof set, &set) == 0;
}

// One run: the word goes from the first thread (which writes odd values) to the second (even
// values) and back `WarmUpTrips + TimedTrips` times; the first thread times the last TimedTrips.
// The one-way time in nanoseconds, or -1 when a thread could not be pinned.
double BounceRun(int first, int second) {
    auto line = std::make_unique<Line>();
    std::atomic<int> start{0}; // 1: go, -1: give up
    double nanoseconds = 0;
    auto awaitStart = [&] {
        int state;
        while ((state = start.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
        return state > 0;
    };
    std::thread opener([&] {
        if (!awaitStart()) return;
        auto begin = std::chrono::steady_clock::now();
        for (long trip = 0; trip < WarmUpTrips + TimedTrips; ++trip) {
            if (trip == WarmUpTrips) begin = std::chrono::steady_clock::now();
            while (line->word.load(std::memory_order_acquire) != 2 * trip) {
            }
            line->word.store(2 * trip + 1, std::memory_order_release);
        }
        while (line->word.load(std::memory_order_acquire) != 2 * (WarmUpTrips + TimedTrips)) {
        }
        nanoseconds = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    });
    std::thread answerer([&] {
        if (!awaitStart()) return;
        for (long trip = 0; trip < WarmUpTrips + TimedTrips; ++trip) {
            while (line->word.load(std::memory_order_acquire) != 2 * trip + 1) {
            }
            line->word.store(2 * trip + 2, std::memory_order_release);
        }
    });
    const bool pinned = Pin(opener, first) && Pin(answerer, second);
    start.store(pinned ? 1 : -1, std::memory_order_release);
    opener.join();
    answerer.join();
    return pinned ? nanoseconds / (2.0 * TimedTrips) : -1;
}

} // namespace

double LineLatency(int first, int second) {
    if (first == second) return -1; // two spinning threads on one processor would take turns by time slice
    std::vector<double> runs;
    for (long run = 0; run < Runs; ++run) {
        runs.push_back(BounceRun(first, second));
        if (runs.back() < 0) return -1;
    }
    return Median(runs);
}

} // namespace zpbench

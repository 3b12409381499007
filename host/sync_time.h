// Time limits of the host's waits, in milliseconds as the services take them, and the brief
// look before a wait goes to sleep.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "host/shared_mutex.h"

namespace zphost {

// The absolute time `milliseconds` from now on `clock`.
inline timespec DeadlineAfter(clockid_t clock, int32_t milliseconds) {
    timespec now{};
    clock_gettime(clock, &now);
    int64_t nanoseconds = now.tv_nsec + static_cast<int64_t>(milliseconds % 1000) * 1000000;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + milliseconds / 1000 + nanoseconds / 1000000000;
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return deadline;
}

// Before a wait sleeps it looks at its condition for a few microseconds: a condition that comes
// true meanwhile (the next element of a busy queue) then costs neither the waiter nor the thread
// that makes it true a system call, where a sleep and its wake-up cost both of them far more (10
// to 25 microseconds here).  Whether that is worth it depends on the machine, not on the
// process's own affinity: processes pinned to different processors must still meet without
// sleeping, so it spins whenever more than one processor is online.
//
// How long it spins follows how long recent waits at the same place took (per thread, kept for
// each kind of condition).  While they end within Longest (about what a sleep and its wake-up
// cost), it spins up to Longest: a spin that ends early costs nothing more, and one that runs
// out costs about what the sleep would have cost anyway.  When waits outlast that (the thread that makes the
// condition true shares the processor, or holds a lock for long), it spins only Shortest, and
// every ProbeEvery-th wait spins Longest, so that it notices when waits become short again.
class SpinHistory {
public:
    static constexpr int64_t Shortest = 1000, Longest = 30000; // nanoseconds
    static constexpr unsigned ProbeEvery = 8;

    // The spin for the next wait, in nanoseconds.
    int64_t Budget() {
        if (typical_ <= Longest) return Longest;
        return ++sinceProbe_ % ProbeEvery == 0 ? Longest : Shortest;
    }
    // A wait ended after `nanoseconds` of spinning (one such wait brings the long spin back), or
    // outlasted a spin of that length (it was longer: the typical wait can only grow from it).
    void Record(int64_t nanoseconds, bool ended) {
        if (ended)
            typical_ = (std::min(typical_, Longest) + nanoseconds) / 2;
        else
            typical_ = std::max(typical_, typical_ + (2 * nanoseconds - typical_) / 4);
    }

private:
    int64_t typical_ = 0;
    unsigned sinceProbe_ = 0;
};

// The spin itself, after a first look found the condition false; out of line, so that a wait
// whose condition is already true costs only that look.
template <typename Condition>
[[gnu::noinline]] bool SpinAfterFirstLook(Condition &done) {
    static const bool worthwhile = sysconf(_SC_NPROCESSORS_ONLN) > 1;
    if (!worthwhile) return false;
    static thread_local SpinHistory history;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto until = start + std::chrono::nanoseconds(history.Budget());
    auto spent = [&](Clock::time_point now) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
    };
    for (;;) {
        for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if (done()) {
                history.Record(spent(Clock::now()), true);
                return true;
            }
        }
        if (const auto now = Clock::now(); now >= until) {
            history.Record(spent(now), false);
            return false;
        }
    }
}

template <typename Condition>
bool SpinBriefly(Condition done) {
    return done() || SpinAfterFirstLook(done);
}

// Tries to take a mutex for the same brief moment: true with the result of the take (0, or
// EOWNERDEAD and the like) when it stopped being busy, false while another holds it still.  It
// only reads the word until the mutex looks free, so that the holder keeps its cache line.
inline bool TryLockBriefly(pthread_mutex_t *mutex, int *result) {
    *result = EBUSY;
    return SpinBriefly(
        [&] { return MutexHolderWord(mutex) == 0 && (*result = pthread_mutex_trylock(mutex)) != EBUSY; });
}

} // namespace zphost

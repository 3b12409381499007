// Time limits of the host's waits, in milliseconds as the services take them, and the brief
// look before a wait goes to sleep.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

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
// that makes it true a system call, where a sleep costs both a futex call and a wake-up.  When the
// process may run on one processor only, looking would only delay the thread that is to make the
// condition true.
template <typename Condition>
bool SpinBriefly(Condition done) {
    static const bool worthwhile = [] {
        cpu_set_t allowed;
        return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) > 1
                                                                   : sysconf(_SC_NPROCESSORS_ONLN) > 1;
    }();
    if (done()) return true;
    if (!worthwhile) return false;
    constexpr auto kSpin = std::chrono::microseconds(20);
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if (done()) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

// The first word of the C library's mutex is its futex word: 0 while it is free, else the
// holder's thread ID with the owner-died and waiters bits.
inline uint32_t MutexWord(pthread_mutex_t *mutex) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(mutex)).load(std::memory_order_acquire);
}

// Tries to take a mutex for the same brief moment: true with the result of the take (0, or
// EOWNERDEAD and the like) when it stopped being busy, false while another holds it still.  It
// only reads the word until the mutex looks free, so that the holder keeps its cache line.
inline bool TryLockBriefly(pthread_mutex_t *mutex, int *result) {
    *result = EBUSY;
    return SpinBriefly([&] { return MutexWord(mutex) == 0 && (*result = pthread_mutex_trylock(mutex)) != EBUSY; });
}

} // namespace zphost

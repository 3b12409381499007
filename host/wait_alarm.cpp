// One thread per process that wakes futex sleepers at their deadlines (wait_alarm.h).  A wake-up
// that comes after its sleeper has gone only wakes whoever sleeps on the word then, for nothing:
// every sleeper looks at its word again.  One that comes before its sleeper went to sleep (it
// was preempted, or a handler with SA_RESTART ran across the deadline and the kernel restarted the
// sleep) would be lost, so a due alarm is repeated every RepeatEvery until its waiter cancels it.
#include "host/wait_alarm.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>

namespace zphost {

namespace {

struct Alarms {
    std::mutex mutex;
    std::condition_variable changed;
    std::multimap<std::chrono::steady_clock::time_point, std::pair<uint64_t, uint32_t *>> due;
    uint64_t lastTicket = 0;
    std::chrono::steady_clock::time_point nextLook; // when the thread looks at `due` next
    pid_t thread = 0; // the process that started the thread (a forked child starts its own)
};
Alarms *g_alarms = new Alarms; // never destroyed: waits may end during exit
constexpr std::chrono::milliseconds LookEvery{100};
constexpr std::chrono::milliseconds RepeatEvery{2};

// A fork copies the alarms' lock as it is, perhaps held by the thread that the child does not
// have: the child starts with alarms (and, on its first wait, a thread) of its own, made in
// storage set aside for them, since a fork handler must not allocate (another thread of the
// parent may have held the allocator's lock at the fork).
void AlarmsOfTheChild() {
    alignas(Alarms) static unsigned char storage[sizeof(Alarms)];
    g_alarms = new (storage) Alarms;
}
const int forkHandler = pthread_atfork(nullptr, nullptr, AlarmsOfTheChild);

std::chrono::steady_clock::time_point FromTimespec(const timespec &t) {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

void Run() {
    // Signals are the application's threads' business (an interrupted wait needs its own thread
    // to take them): none is delivered here.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(g_alarms->mutex);
    for (;;) {
        // It looks at least every LookEvery, so that the usual deadline, further away than that,
        // costs the waiter no wake-up of this thread.
        const auto now = std::chrono::steady_clock::now();
        auto look = now + LookEvery;
        if (!g_alarms->due.empty() && g_alarms->due.begin()->first <= now) {
            const auto first = g_alarms->due.begin();
            const auto alarm = first->second;
            g_alarms->due.erase(first);
            g_alarms->due.emplace(now + RepeatEvery, alarm);
            syscall(SYS_futex, alarm.second, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
            continue;
        }
        if (!g_alarms->due.empty() && g_alarms->due.begin()->first < look) look = g_alarms->due.begin()->first;
        g_alarms->nextLook = look;
        g_alarms->changed.wait_until(lock, look);
    }
}

} // namespace

uint64_t WakeAt(uint32_t *word, const timespec &deadline) {
    std::lock_guard guard(g_alarms->mutex);
    if (g_alarms->thread != getpid()) { // first use in this process
        g_alarms->thread = getpid();
        g_alarms->due.clear();
        g_alarms->nextLook = {};
        std::thread(Run).detach();
    }
    const uint64_t ticket = ++g_alarms->lastTicket;
    const auto at = FromTimespec(deadline);
    g_alarms->due.emplace(at, std::make_pair(ticket, word));
    if (at < g_alarms->nextLook) g_alarms->changed.notify_one(); // sooner than the thread looks
    return ticket;
}

void CancelWake(uint64_t ticket) {
    std::lock_guard guard(g_alarms->mutex);
    for (auto it = g_alarms->due.begin(); it != g_alarms->due.end(); ++it)
        if (it->second.first == ticket) {
            g_alarms->due.erase(it);
            return;
        }
}

bool Passed(const timespec &deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

} // namespace zphost

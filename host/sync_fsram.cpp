// The fast-safe RAM semaphore: a lock shared by every process of the instance that records its
// owner (host process and thread) and counts the owner's nested takes.
//
// It is built on a process-shared, robust, error-checking pthread mutex kept in the record itself:
// - robust: when the owning thread dies (even by SIGKILL, or by exec), the kernel marks the mutex
//   and the next take gets EOWNERDEAD; that take makes it consistent and becomes the owner with a
//   count of 1, so a dead owner never hangs the waiters.  This is also how a dead process's exit
//   routine, running on a thread of another process with the dead process's identity, takes and
//   then frees a lock that the dead process held.
// - error-checking: the mutex knows its owning Linux thread exactly, so "the caller already holds
//   it" (a nested take) and "the caller does not hold it" (a release by another) are decided by
//   the mutex, never by a racy read of the owner fields that another thread may be writing.
// The owner fields are written only by the thread that holds the mutex; they are cleared before
// the mutex is released.
//
// Wake-ups are handed on even when a waiter dies.  The C library's release wakes one sleeper and
// leaves it to that sleeper to mark the mutex contended again once it has taken it; a sleeper
// killed after its wake-up but before its take (while another thread takes the free mutex
// without seeing the mark) would leave the other sleepers asleep on a free mutex for good.  So a
// release that finds the mutex marked contended wakes every sleeper: each one looks again, the
// losers mark it and sleep, and the death of any one of them leaves the others awake.  The one
// window left, a releaser killed between freeing the word and waking, is closed by sleeping at
// most NapMilliseconds at a time: a waiter then looks at the mutex again.
//
// A take whose owner died waits, briefly, until the dead process has wholly ended: the kernel
// frees a dead owner's robust mutex before it closes that process's files, and the new owner must
// not meet a file lock of the dead one.  `state` keeps the Linux PID of the owner for this, from
// just after its take until just before its release.  An owner killed between the take of the
// mutex and that store has done nothing under the lock, so nothing of it needs waiting for; the
// PID that `state` then shows is 0, never a former owner's: a wait for a live process would last
// the whole limit.
//
// The library's shared data start all zero, so the mutex is initialised on first use: `state`
// goes 0 -> (initialiser's Linux PID << 2 | 1) -> 2 by compare-and-swap (then the owner's PID
// << 2 | 2 while the lock is held).  A process that finds an initialisation in progress waits
// for it; one whose initialiser has died starts it over.
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "host/descriptors.h"
#include "host/process.h"
#include "host/sync_time.h"
#include "zphost.h"

static_assert(sizeof(pthread_mutex_t) <= sizeof(ZpFSRamSem::mutex), "the mutex must fit its record");
static_assert(alignof(pthread_mutex_t) <= alignof(ZpFSRamSem), "the record must align the mutex");
static_assert(offsetof(ZpFSRamSem, ownerPid) == 2 && offsetof(ZpFSRamSem, ownerTid) == 4 &&
                  offsetof(ZpFSRamSem, count) == 6 && offsetof(ZpFSRamSem, state) == 12 &&
                  offsetof(ZpFSRamSem, mutex) == 16,
              "layout of the fast-safe semaphore record");

namespace {

// `state`, low two bits: 0 = not initialised, 1 = initialising (the initialiser's Linux PID above
// them), 2 = ready (the Linux PID of the owner's process above them, 0 while none is recorded).
constexpr uint32_t StateInitialising = 1;
constexpr uint32_t StateReady = 2;
constexpr uint32_t StateMask = 3;
constexpr int32_t NapMilliseconds = 100;        // longest sleep before a waiter looks again
constexpr int32_t DeadOwnerMilliseconds = 1000; // longest wait for a dead owner's process to end

std::atomic_ref<uint32_t> State(ZpFSRamSem *semaphore) { return std::atomic_ref<uint32_t>(semaphore->state); }
pthread_mutex_t *Mutex(ZpFSRamSem *semaphore) { return reinterpret_cast<pthread_mutex_t *>(semaphore->mutex); }

// The calling process's Linux PID without a system call on every take (forgotten in a forked child).
std::atomic<pid_t> g_linuxPid{0};
pid_t LinuxPid() {
    pid_t pid = g_linuxPid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    static const bool forgottenAtFork = pthread_atfork(nullptr, nullptr, [] { g_linuxPid.store(0); }) == 0;
    pid = getpid();
    if (forgottenAtFork) g_linuxPid.store(pid, std::memory_order_relaxed);
    return pid;
}

// The calling thread's Linux thread ID, kept (a forked child's thread keeps its parent's).
pid_t ThreadId() {
    static thread_local pid_t tid = gettid();
    return tid;
}

bool InitialiseMutex(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
              pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

// Makes sure the mutex is initialised, whoever does it; false when it cannot be.
bool EnsureInitialised(ZpFSRamSem *semaphore) {
    auto state = State(semaphore);
    for (;;) {
        uint32_t seen = state.load(std::memory_order_acquire);
        if ((seen & StateMask) == StateReady) return true;
        if (seen == 0) {
            const uint32_t mine = (static_cast<uint32_t>(LinuxPid()) << 2) | StateInitialising;
            if (!state.compare_exchange_strong(seen, mine, std::memory_order_acq_rel)) continue;
            bool ok = InitialiseMutex(Mutex(semaphore));
            state.store(ok ? StateReady : 0, std::memory_order_release);
            return ok;
        }
        if ((seen & StateMask) != StateInitialising) return false; // not a state this host writes
        // An initialiser that is gone (or whose PID now names another user's process, which is
        // never one of the instance's) died half-way: start over.
        pid_t initialiser = static_cast<pid_t>(seen >> 2);
        if (kill(initialiser, 0) != 0) {
            state.compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
            continue;
        }
        sched_yield();
    }
}

void RecordOwner(ZpFSRamSem *semaphore, const zphost::Identity &identity) {
    State(semaphore).store((static_cast<uint32_t>(LinuxPid()) << 2) | StateReady, std::memory_order_relaxed);
    semaphore->ownerPid = identity.pid;
    semaphore->ownerTid = identity.tid;
    semaphore->count = 1;
}

[[gnu::noinline, gnu::cold]] void WakeEverySleeper(pthread_mutex_t *mutex) {
    syscall(SYS_futex, mutex, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Clears the owner fields and lets go of the mutex (held by the caller); when it was contended,
// every sleeper is woken (see the top of the file).
void ReleaseOwnership(ZpFSRamSem *semaphore) {
    State(semaphore).store(StateReady, std::memory_order_relaxed);
    semaphore->count = 0;
    semaphore->ownerTid = 0;
    semaphore->ownerPid = 0;
    pthread_mutex_t *mutex = Mutex(semaphore);
    const bool contended = zphost::MutexHolderWord(mutex) & FUTEX_WAITERS; // the C library's "contended" mark
    pthread_mutex_unlock(mutex);
    if (contended) [[unlikely]]
        WakeEverySleeper(mutex);
}

int64_t MillisecondsUntil(const timespec &deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
}

// A request's time limit in milliseconds (negative: none); the clock is read only when a take
// has to wait, so that a free mutex costs no clock reading.
class TimeLimit {
public:
    explicit TimeLimit(int32_t milliseconds) : milliseconds_(milliseconds) {}
    bool Unlimited() const { return milliseconds_ < 0; }
    bool Immediate() const { return milliseconds_ == 0; }
    const timespec &End() {
        if (!started_) {
            end_ = zphost::DeadlineAfter(CLOCK_MONOTONIC, std::max(milliseconds_, 0));
            started_ = true;
        }
        return end_;
    }
    // Milliseconds left, at most `cap`; `cap` when there is no limit.
    int64_t Left(int64_t cap) { return Unlimited() ? cap : std::clamp<int64_t>(MillisecondsUntil(End()), 0, cap); }

private:
    int32_t milliseconds_;
    bool started_ = false;
    timespec end_{};
};

bool Earlier(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The kernel frees a dead owner's robust mutex before it closes that process's files: waits, at
// most `milliseconds`, until process `pid` has fully ended, so that the new owner never meets a
// file lock of the dead one.  No wait when the owner was a thread of this process, or died
// before it was recorded (`pid` 0).
void AwaitEndOf(pid_t pid, int32_t milliseconds) {
    if (pid <= 0 || pid == LinuxPid() || milliseconds <= 0) return;
    const int pidfd = zphost::AboveStandardStreams(int(syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd < 0) return; // no such process: it has ended and been reaped
    TimeLimit limit(milliseconds);
    pollfd ended{pidfd, POLLIN, 0};
    for (int64_t left = limit.Left(milliseconds); left > 0; left = limit.Left(milliseconds))
        if (poll(&ended, 1, int(left)) != -1 || errno != EINTR) break;
    close(pidfd);
}

// Sleeps until the mutex is taken (or the limit has passed), looking again after each nap.
[[gnu::noinline]] int SleepForMutex(pthread_mutex_t *mutex, TimeLimit &limit) {
    for (;;) {
        timespec nap = zphost::DeadlineAfter(CLOCK_MONOTONIC, NapMilliseconds);
        const bool last = !limit.Unlimited() && !Earlier(nap, limit.End());
        if (last) nap = limit.End();
        int rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &nap);
        if (rc == ETIMEDOUT && last) return ETIMEDOUT;
        if (rc != ETIMEDOUT && rc != EINTR) return rc;
    }
}

// Takes the mutex: 0 (taken, also after a dead owner), EDEADLK (this thread holds it already),
// or the error of the failed take.
int LockMutex(pthread_mutex_t *mutex, TimeLimit &limit) {
    if (limit.Immediate()) {
        int rc = pthread_mutex_trylock(mutex);
        return rc == EBUSY ? ETIMEDOUT : rc;
    }
    int tried = EBUSY;
    const uint32_t word = zphost::MutexHolderWord(mutex);
    if (word == 0 && (tried = pthread_mutex_trylock(mutex)) != EBUSY) [[likely]]
        return tried;
    // A nested take (the word names this thread) is answered by the try at once, without a spin
    // that would teach the spin that waits are long.  A thread ID kept from before a fork may
    // name another thread: the try then finds the mutex busy and the take goes on as any other.
    if ((word & FUTEX_TID_MASK) == uint32_t(ThreadId()) && (tried = pthread_mutex_trylock(mutex)) != EBUSY)
        return tried;
    // A lock held for a moment by another process is taken without sleeping (no futex wake-up).
    if (zphost::TryLockBriefly(mutex, &tried)) return tried;
    return SleepForMutex(mutex, limit);
}

} // namespace

extern "C" uint16_t DosFSRamSemRequest(ZpFSRamSem *semaphore, int32_t timeout) {
    if (uint16_t rc = zphost::EnterService("DosFSRamSemRequest")) return rc;
    if (!semaphore || reinterpret_cast<uintptr_t>(semaphore) % alignof(ZpFSRamSem) != 0)
        return ZP_ERROR_INVALID_PARAMETER;
    if (!EnsureInitialised(semaphore)) return ZP_ERROR_INVALID_PARAMETER;

    pthread_mutex_t *mutex = Mutex(semaphore);
    TimeLimit limit(timeout);
    switch (int rc = LockMutex(mutex, limit)) {
    case 0:
        RecordOwner(semaphore, zphost::CurrentIdentity());
        return ZP_NO_ERROR;
    case EOWNERDEAD: {
        // The owner died holding it: whatever it was doing is over; the caller owns it afresh,
        // once the dead process is wholly gone (within the caller's time limit).
        pthread_mutex_consistent(mutex);
        const auto deadOwner = static_cast<pid_t>(State(semaphore).load(std::memory_order_relaxed) >> 2);
        RecordOwner(semaphore, zphost::CurrentIdentity());
        AwaitEndOf(deadOwner, int32_t(limit.Left(DeadOwnerMilliseconds)));
        return ZP_NO_ERROR;
    }
    case EDEADLK:
        if (semaphore->count == UINT16_MAX) return ZP_ERROR_TOO_MANY_SEM_REQUESTS;
        ++semaphore->count;
        return ZP_NO_ERROR;
    case ETIMEDOUT:
        return ZP_ERROR_SEM_TIMEOUT;
    case ENOTRECOVERABLE:
        return ZP_ERROR_SEM_OWNER_DIED;
    default:
        (void)rc;
        return ZP_ERROR_INVALID_PARAMETER;
    }
}

extern "C" uint16_t DosFSRamSemClear(ZpFSRamSem *semaphore) {
    if (uint16_t rc = zphost::EnterService("DosFSRamSemClear")) return rc;
    if (!semaphore || reinterpret_cast<uintptr_t>(semaphore) % alignof(ZpFSRamSem) != 0)
        return ZP_ERROR_INVALID_PARAMETER;
    if ((State(semaphore).load(std::memory_order_acquire) & StateMask) != StateReady) return ZP_ERROR_NOT_OWNER;

    // The error-checking mutex answers EDEADLK to a try by the thread that holds it.  Any other
    // answer means the caller is not the owner; a take that this try made is given back at once.
    pthread_mutex_t *mutex = Mutex(semaphore);
    switch (pthread_mutex_trylock(mutex)) {
    case EDEADLK:
        break;
    case EOWNERDEAD: // the owner is dead: leave the lock free, as its next take would
        pthread_mutex_consistent(mutex);
        ReleaseOwnership(semaphore);
        return ZP_ERROR_NOT_OWNER;
    case 0:
        pthread_mutex_unlock(mutex);
        return ZP_ERROR_NOT_OWNER;
    default:
        return ZP_ERROR_NOT_OWNER;
    }
    if (semaphore->count > 1) {
        --semaphore->count;
        return ZP_NO_ERROR;
    }
    ReleaseOwnership(semaphore);
    return ZP_NO_ERROR;
}

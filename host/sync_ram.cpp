// The 32-bit RAM semaphores: futex words in shared memory (shared futexes, so that every process
// that maps the word waits on the same kernel queue, whatever address it maps it at).
//
// The word:  bit 0 = set,  bit 1 = a thread may be waiting,  bits 2-31 = generation.
// - DosSemSet sets bit 0.
// - DosSemClear of a set semaphore clears bits 0 and 1, advances the generation and, when bit 1
//   was set, wakes every waiter.  A waiter returns when bit 0 is clear OR the generation has moved
//   on since it began, so a clear followed at once by another set still releases every waiter.
// - DosSemRequest takes the semaphore as a mutex: it waits until bit 0 is clear and sets it.
// - Waits are not ended by signal handlers: an interrupted wait resumes with the time that is left;
//   only ZpHostSemWaitInterruptible ends with 95 after a handler installed without SA_RESTART.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "host/service_entry.h"
#include "host/sync_time.h"
#include "host/wait_alarm.h"
#include "zphost.h"

namespace {

constexpr uint32_t Set = 1u;
constexpr uint32_t Waiters = 2u;
constexpr uint32_t GenerationStep = 4u;

bool BadWord(const uint32_t *semaphore) {
    return !semaphore || reinterpret_cast<uintptr_t>(semaphore) % alignof(uint32_t) != 0;
}

std::atomic_ref<uint32_t> Word(uint32_t *semaphore) { return std::atomic_ref<uint32_t>(*semaphore); }

// A wait deadline: none for a negative timeout.
struct Deadline {
    explicit Deadline(int32_t timeout) : unlimited(timeout < 0) {
        if (!unlimited) at = zphost::DeadlineAfter(CLOCK_MONOTONIC, timeout);
    }
    bool unlimited;
    timespec at{};
};

// Sleeps while the word still holds `expected` (which has the waiters bit): ETIMEDOUT once the
// deadline has passed, EINTR when a signal handler installed without SA_RESTART ran (the kernel
// restarts the sleep after one with SA_RESTART), else 0: the caller looks.
int SleepOn(uint32_t *semaphore, uint32_t expected, const Deadline &deadline) {
    long rc = syscall(SYS_futex, semaphore, FUTEX_WAIT_BITSET, expected, deadline.unlimited ? nullptr : &deadline.at,
                      nullptr, FUTEX_BITSET_MATCH_ANY);
    return rc == 0 || (errno != ETIMEDOUT && errno != EINTR) ? 0 : errno;
}

// Announces a waiter on a word seen as `seen` (which is set): the word to sleep on, or 0 when the
// word changed meanwhile and must be looked at again.
uint32_t AnnounceWaiter(uint32_t *semaphore, uint32_t seen) {
    if (seen & Waiters) return seen;
    uint32_t announced = seen | Waiters;
    return Word(semaphore).compare_exchange_strong(seen, announced, std::memory_order_acq_rel) ? announced : 0;
}

// Clears a set word (a clear one stays as it is): true when a thread may wait on it.
bool ClearWord(uint32_t *semaphore) {
    auto word = Word(semaphore);
    uint32_t seen = word.load(std::memory_order_acquire);
    uint32_t cleared;
    do {
        if (!(seen & Set)) return false; // already clear: nobody waits on it
        cleared = (seen & ~(Set | Waiters)) + GenerationStep;
    } while (!word.compare_exchange_weak(seen, cleared, std::memory_order_acq_rel));
    return seen & Waiters;
}

void WakeEveryWaiter(uint32_t *semaphore) { syscall(SYS_futex, semaphore, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

} // namespace

extern "C" uint16_t DosSemSet(uint32_t *semaphore) {
    if (uint16_t rc = zphost::EnterService("DosSemSet")) return rc;
    if (BadWord(semaphore)) return ZP_ERROR_INVALID_PARAMETER;
    Word(semaphore).fetch_or(Set, std::memory_order_acq_rel);
    return ZP_NO_ERROR;
}

extern "C" uint16_t DosSemClear(uint32_t *semaphore) {
    if (uint16_t rc = zphost::EnterService("DosSemClear")) return rc;
    if (BadWord(semaphore)) return ZP_ERROR_INVALID_PARAMETER;
    if (ClearWord(semaphore)) WakeEveryWaiter(semaphore);
    return ZP_NO_ERROR;
}

extern "C" uint16_t ZpHostSemClearLater(uint32_t *semaphore, uint16_t *wake) {
    if (uint16_t rc = zphost::EnterService("DosSemClear")) return rc;
    if (BadWord(semaphore) || wake == nullptr) return ZP_ERROR_INVALID_PARAMETER;
    *wake = ClearWord(semaphore) ? 1 : 0;
    return ZP_NO_ERROR;
}

extern "C" uint16_t ZpHostSemWake(uint32_t *semaphore) {
    if (uint16_t rc = zphost::EnterService()) return rc;
    if (BadWord(semaphore)) return ZP_ERROR_INVALID_PARAMETER;
    WakeEveryWaiter(semaphore);
    return ZP_NO_ERROR;
}

extern "C" uint16_t DosSemRequest(uint32_t *semaphore, int32_t timeout) {
    if (uint16_t rc = zphost::EnterService("DosSemRequest")) return rc;
    if (BadWord(semaphore)) return ZP_ERROR_INVALID_PARAMETER;
    auto word = Word(semaphore);
    const Deadline deadline(timeout);
    for (uint32_t seen = word.load(std::memory_order_acquire);; seen = word.load(std::memory_order_acquire)) {
        if (!(seen & Set)) {
            if (word.compare_exchange_weak(seen, seen | Set, std::memory_order_acq_rel)) return ZP_NO_ERROR;
            continue;
        }
        if (timeout == 0) return ZP_ERROR_SEM_TIMEOUT;
        if (zphost::SpinBriefly([&] { return !(word.load(std::memory_order_acquire) & Set); })) continue;
        uint32_t sleepOn = AnnounceWaiter(semaphore, seen);
        if (sleepOn && SleepOn(semaphore, sleepOn, deadline) == ETIMEDOUT) return ZP_ERROR_SEM_TIMEOUT;
    }
}

namespace {

uint16_t WaitForClear(uint32_t *semaphore, int32_t timeout, bool interruptible) {
    if (BadWord(semaphore)) return ZP_ERROR_INVALID_PARAMETER;
    auto word = Word(semaphore);
    uint32_t seen = word.load(std::memory_order_acquire);
    const uint32_t generation = seen >> 2;
    auto released = [&] {
        uint32_t now = word.load(std::memory_order_acquire);
        return !(now & Set) || (now >> 2) != generation;
    };
    if (timeout != 0 && zphost::SpinBriefly(released)) return ZP_NO_ERROR;
    const Deadline deadline(timeout);
    for (;; seen = word.load(std::memory_order_acquire)) {
        if (!(seen & Set) || (seen >> 2) != generation) return ZP_NO_ERROR;
        if (timeout == 0) return ZP_ERROR_SEM_TIMEOUT;
        uint32_t sleepOn = AnnounceWaiter(semaphore, seen);
        int slept = 0;
        if (sleepOn && interruptible) {
            // Without a timeout of its own, so that the kernel restarts the sleep after a handler
            // with SA_RESTART; the deadline comes as a wake-up.
            const uint64_t alarm = deadline.unlimited ? 0 : zphost::WakeAt(semaphore, deadline.at);
            slept = SleepOn(semaphore, sleepOn, Deadline(-1));
            if (alarm != 0) zphost::CancelWake(alarm);
            if (slept == 0 && !deadline.unlimited && zphost::Passed(deadline.at)) slept = ETIMEDOUT;
        } else if (sleepOn) {
            slept = SleepOn(semaphore, sleepOn, deadline);
        }
        if (slept == ETIMEDOUT || (slept == EINTR && interruptible)) {
            if (released()) return ZP_NO_ERROR; // a clear may have come with the deadline or the signal
            return slept == ETIMEDOUT ? ZP_ERROR_SEM_TIMEOUT : ZP_ERROR_INTERRUPT;
        }
    }
}

} // namespace

extern "C" uint16_t DosSemWait(uint32_t *semaphore, int32_t timeout) {
    if (uint16_t rc = zphost::EnterService("DosSemWait")) return rc;
    return WaitForClear(semaphore, timeout, false);
}

extern "C" uint16_t ZpHostSemWaitInterruptible(uint32_t *semaphore, int32_t timeout) {
    if (uint16_t rc = zphost::EnterService("DosSemWait")) return rc;
    return WaitForClear(semaphore, timeout, true);
}

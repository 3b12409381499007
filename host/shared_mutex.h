// Process-shared robust mutexes in shared memory (a dead owner's lock is recovered), and the word
// of the C library's mutex that the host reads without taking it.  Included by host/ only.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace zphost {

// The storage of one mutex in a shared record (its size is part of the records' layouts).
struct alignas(8) SharedMutex {
    unsigned char storage[40];
};
static_assert(sizeof(pthread_mutex_t) <= sizeof(SharedMutex));
void InitSharedMutex(SharedMutex &m);
void LockShared(SharedMutex &m);
void UnlockShared(SharedMutex &m);

struct SharedLock {
    explicit SharedLock(SharedMutex &m) : m_(m) { LockShared(m_); }
    ~SharedLock() { UnlockShared(m_); }
    SharedLock(const SharedLock &) = delete;
    SharedLock &operator=(const SharedLock &) = delete;

private:
    SharedMutex &m_;
};

// The first word of the C library's mutex is its futex word, which names the holder: 0 while the
// mutex is free, else the holder's thread ID with the owner-died and waiters bits.  Read to wait
// until a mutex looks free, and to see whether the thread that holds one has died.
inline uint32_t MutexHolderWord(pthread_mutex_t *mutex) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(mutex)).load(std::memory_order_acquire);
}

} // namespace zphost

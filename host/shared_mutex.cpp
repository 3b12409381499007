// Process-shared robust mutexes (see shared_mutex.h).
#include "host/shared_mutex.h"

#include <cerrno>

#include "host/sync_time.h"

namespace zphost {

void InitSharedMutex(SharedMutex &m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t *>(m.storage), &a);
    pthread_mutexattr_destroy(&a);
}

void LockShared(SharedMutex &m) {
    auto *p = reinterpret_cast<pthread_mutex_t *>(m.storage);
    // These locks are held for a few stores: a busy one is usually free again before a sleep
    // and the holder's wake-up would be over.  A holder that died left the data it guards in a
    // state every user of these locks tolerates (readers re-check what they find).
    int rc = EBUSY;
    if (!TryLockBriefly(p, &rc)) rc = pthread_mutex_lock(p);
    if (rc == EOWNERDEAD) pthread_mutex_consistent(p);
}

void UnlockShared(SharedMutex &m) { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(m.storage)); }

} // namespace zphost

// The queue space: mapping the instance's queue file, its one-time initialisation, the futex
// words its records use, and the deletion of queues (by their owner's close, by
// the end of the owning process, with the instance).
#include "host/system_queue.h"

#include "host/instance.h"
#include "zphost.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>

namespace zphost::sysqueue {

namespace {

constexpr const char *FileSuffix = "queues";

std::mutex g_mapMutex; // one mapping per process
std::atomic<char *> g_spaceBase{nullptr};
int g_spaceFd = -1;

bool LinuxProcessAlive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Every field starts zero (the file is new); only the mutexes need initialising.
void InitialiseSpace(char *base) {
    auto *header = reinterpret_cast<SpaceHeader *>(base);
    InitSharedMutex(header->tableLock);
    for (uint32_t i = 0; i < SlotCount; ++i) InitSharedMutex(reinterpret_cast<Slot *>(base + SlotsOffset)[i].mutex);
}

// Waits until the space is initialised, initialising it when no live process is doing so.  The
// claim names the initialiser by its Linux process ID, so a process that died while initialising
// (a window of microseconds) cannot leave the others waiting for ever.
uint16_t AwaitInitialised(char *base) {
    auto *header = reinterpret_cast<SpaceHeader *>(base);
    std::atomic_ref<uint32_t> version(header->layoutVersion), claim(header->initClaim);
    const uint32_t self = static_cast<uint32_t>(getpid());
    for (;;) {
        uint32_t seen = version.load(std::memory_order_acquire);
        if (seen == QueueLayoutVersion) return ZP_NO_ERROR;
        if (seen != 0) {
            std::fprintf(stderr, "zphost: the instance's queue space has layout %u, this host has %u\n", seen,
                         QueueLayoutVersion);
            return ZP_ERROR_INSTANCE;
        }
        uint32_t holder = claim.load(std::memory_order_acquire);
        if ((holder == 0 || !LinuxProcessAlive(static_cast<pid_t>(holder))) &&
            claim.compare_exchange_strong(holder, self, std::memory_order_acq_rel)) {
            InitialiseSpace(base);
            version.store(QueueLayoutVersion, std::memory_order_release);
            return ZP_NO_ERROR;
        }
        usleep(1000);
    }
}

} // namespace

uint16_t MapSpace() {
    if (g_spaceBase.load(std::memory_order_acquire)) return ZP_NO_ERROR;
    std::lock_guard<std::mutex> guard(g_mapMutex);
    if (g_spaceBase.load(std::memory_order_relaxed)) return ZP_NO_ERROR;
    int fd = OpenInstanceFile(FileSuffix, SpaceBytes, nullptr);
    if (fd < 0) return ZP_ERROR_INSTANCE;
    // The header and the slots are touched by every process: reserve their pages first.
    int reserve = posix_fallocate(fd, 0, static_cast<off_t>(RingsOffset));
    if (reserve != 0) {
        close(fd);
        return reserve == ENOSPC ? ZP_ERROR_QUE_NO_MEMORY : ZP_ERROR_INSTANCE;
    }
    void *map = mmap(nullptr, SpaceBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        return ZP_ERROR_QUE_NO_MEMORY;
    }
    char *base = static_cast<char *>(map);
    uint16_t rc = AwaitInitialised(base);
    if (rc != ZP_NO_ERROR) {
        munmap(map, SpaceBytes);
        close(fd);
        return rc;
    }
    g_spaceFd = fd;
    g_spaceBase.store(base, std::memory_order_release);
    return ZP_NO_ERROR;
}

SpaceHeader &Header() { return *reinterpret_cast<SpaceHeader *>(g_spaceBase.load(std::memory_order_acquire)); }

Slot &SlotAt(uint32_t index) {
    return reinterpret_cast<Slot *>(g_spaceBase.load(std::memory_order_acquire) + SlotsOffset)[index];
}

Element *Ring(uint32_t index) {
    return reinterpret_cast<Element *>(g_spaceBase.load(std::memory_order_acquire) + RingsOffset + index * RingBytes);
}

bool ReserveRing(uint32_t index) {
    return posix_fallocate(g_spaceFd, static_cast<off_t>(RingsOffset + index * RingBytes),
                           static_cast<off_t>(RingBytes)) == 0;
}

void ReleaseRing(uint32_t index) {
    fallocate(g_spaceFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
              static_cast<off_t>(RingsOffset + index * RingBytes), static_cast<off_t>(RingBytes));
}

void FutexWait(uint32_t *word, uint32_t expected) {
    // EINTR and EAGAIN simply return: the caller re-checks its condition under the lock.
    syscall(SYS_futex, word, FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

void FutexWake(uint32_t *word, int count) { syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0); }

void DeleteQueueLocked(uint32_t index, uint32_t stamp) {
    Slot &slot = SlotAt(index);
    bool live = false;
    {
        SharedLock lock(slot.mutex);
        std::atomic_ref<uint32_t> slotStamp(slot.stamp);
        live = slotStamp.load(std::memory_order_relaxed) == stamp;
        if (live) {
            slotStamp.store(stamp + 1, std::memory_order_release);
            std::atomic_ref<uint32_t>(slot.readySeq).fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (!live) return;
    FutexWake(&slot.readySeq, INT_MAX);
    ReleaseRing(index);
}

} // namespace zphost::sysqueue

namespace zphost {

using namespace sysqueue;

unsigned QueuesProcessEnded(uint16_t pid) {
    // A process that never used a queue has no mapping; when the file does not exist either, no
    // queue exists, and the file must not be created now (the instance may be going away).
    struct stat info;
    if (!g_spaceBase.load(std::memory_order_acquire) && stat(InstanceFilePath(FileSuffix).c_str(), &info) != 0)
        return 0;
    if (MapSpace() != ZP_NO_ERROR) return 0;
    SharedLock lock(Header().tableLock);
    unsigned deleted = 0;
    for (uint32_t i = 0; i < SlotCount; ++i) {
        Slot &slot = SlotAt(i);
        uint32_t stamp = slot.stamp;
        if ((stamp & 1) && slot.ownerPid == pid) {
            DeleteQueueLocked(i, stamp);
            ++deleted;
        }
    }
    return deleted;
}

namespace {

void RemoveSpaceFile() {
    // The mapping stays: a thread of this process may still be asleep in a read of it.
    unlink(InstanceFilePath(FileSuffix).c_str());
}
const RegisterHook removalHook(InstanceRemovalHooks(), &RemoveSpaceFile);

} // namespace

} // namespace zphost

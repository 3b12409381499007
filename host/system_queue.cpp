// Named system queues: DosCreateQueue, DosOpenQueue, DosWriteQueue, DosReadQueue, DosCloseQueue.
// Their results are documented in zphost.h.  Names are compared without regard to the case of
// a-z, as the original host's file-system names were: "\queues\x" and "\QUEUES\X" are one queue.
// Writes and reads take only the queue's own lock; opening takes no lock at all; creating and
// deleting are ordered by the table lock (system_queue.h).
#include "host/system_queue.h"

#include "host/process.h"
#include "host/sync_time.h"
#include "zphost.h"

#include <atomic>
#include <cstring>

namespace {

using namespace zphost::sysqueue;
using zphost::LockShared, zphost::SharedLock, zphost::SpinBriefly, zphost::UnlockShared;

constexpr char NamePrefix[] = "\\QUEUES\\";
constexpr size_t NamePrefixLength = sizeof(NamePrefix) - 1;

// The stored (upper-cased, zero-padded) form of a queue name; false for a null or ill-formed one.
bool NormaliseName(const char *name, char (&out)[NameBytes]) {
    if (!name) return false;
    size_t length = strnlen(name, NameBytes);
    if (length >= NameBytes || length <= NamePrefixLength) return false;
    std::memset(out, 0, NameBytes);
    for (size_t i = 0; i < length; ++i)
        out[i] = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
    return std::memcmp(out, NamePrefix, NamePrefixLength) == 0;
}

// The name words are read without a lock by the open path, so they are written atomically too.
void StoreName(Slot &slot, const char (&name)[NameBytes]) {
    for (size_t w = 0; w < NameBytes / 8; ++w) {
        uint64_t word;
        std::memcpy(&word, name + w * 8, 8);
        std::atomic_ref<uint64_t>(slot.nameWords[w]).store(word, std::memory_order_relaxed);
    }
}

bool NameEquals(Slot &slot, const char (&name)[NameBytes]) {
    for (size_t w = 0; w < NameBytes / 8; ++w) {
        uint64_t word, wanted;
        word = std::atomic_ref<uint64_t>(slot.nameWords[w]).load(std::memory_order_relaxed);
        std::memcpy(&wanted, name + w * 8, 8);
        if (word != wanted) return false;
    }
    return true;
}

// A live queue of the name, read without a lock: a slot's name, owner and order are only written
// while its stamp is even, so a stamp that is odd and unchanged across the reads proves them
// consistent (a sequence lock).
bool FindLiveQueue(const char (&name)[NameBytes], uint32_t *index, uint32_t *stamp, uint16_t *ownerPid) {
    for (uint32_t i = 0; i < SlotCount; ++i) {
        Slot &slot = SlotAt(i);
        std::atomic_ref<uint32_t> slotStamp(slot.stamp);
        uint32_t before = slotStamp.load(std::memory_order_acquire);
        if (!(before & 1)) continue;
        bool match = NameEquals(slot, name);
        uint16_t owner = std::atomic_ref<uint16_t>(slot.ownerPid).load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slotStamp.load(std::memory_order_relaxed) != before || !match) continue;
        *index = i;
        *stamp = before;
        *ownerPid = owner;
        return true;
    }
    return false;
}

uint32_t Head(uint64_t position) { return static_cast<uint32_t>(position >> 32); }
uint32_t Count(uint64_t position) { return static_cast<uint32_t>(position); }
uint64_t Position(uint32_t head, uint32_t count) { return (uint64_t{head % Capacity} << 32) | count; }

// A queue whose owner has died is gone for opening and writing, even before a reaper has ended the
// owner and deleted the queue: nobody will read what is written.  The owner's own exit routines,
// which run with its identity, still reach it.
bool OwnerLive(uint16_t owner) { return owner == zphost::CurrentIdentity().pid || zphost::ProcessIsLive(owner); }

// The owner of a handle's queue, read without a lock: it is written before the stamp that the
// handle remembers, and a later change of the slot changes the stamp, which LockLiveSlot checks.
uint16_t OwnerOf(const HandleTarget &target) {
    return std::atomic_ref<uint16_t>(SlotAt(target.slot).ownerPid).load(std::memory_order_relaxed);
}

// Takes the slot's mutex for a handle; false (lock not held) when the handle's queue was deleted.
bool LockLiveSlot(const HandleTarget &target, Slot **slot) {
    *slot = &SlotAt(target.slot);
    LockShared((*slot)->mutex);
    if ((*slot)->stamp == target.stamp) return true;
    UnlockShared((*slot)->mutex);
    return false;
}

} // namespace

extern "C" {

uint16_t DosCreateQueue(uint16_t *queue, uint16_t order, const char *name) {
    if (uint16_t rc = zphost::EnterService("DosCreateQueue")) return rc;
    if (uint16_t rc = MapSpace()) return rc;
    char stored[NameBytes];
    if (!queue || (order != ZP_QUE_FIFO && order != ZP_QUE_LIFO) || !NormaliseName(name, stored))
        return ZP_ERROR_INVALID_PARAMETER;
    const uint16_t owner = zphost::CurrentIdentity().pid;

    SharedLock tableLock(Header().tableLock);
    uint32_t index = 0, stamp = 0;
    uint16_t existingOwner = 0;
    uint16_t rc = ZP_NO_ERROR;
    if (FindLiveQueue(stored, &index, &stamp, &existingOwner)) {
        rc = ZP_ERROR_QUE_DUPLICATE;
    } else {
        index = SlotCount;
        for (uint32_t i = 0; i < SlotCount && index == SlotCount; ++i)
            if (!(SlotAt(i).stamp & 1)) index = i;
        if (index == SlotCount || !ReserveRing(index)) rc = ZP_ERROR_QUE_NO_MEMORY;
    }
    if (rc == ZP_NO_ERROR) {
        Slot &slot = SlotAt(index);
        stamp = slot.stamp + 1;
        if (!NewHandle(HandleTarget{static_cast<uint16_t>(index), stamp, true}, queue)) {
            ReleaseRing(index);
            rc = ZP_ERROR_QUE_NO_MEMORY;
        } else {
            // Readers of the name see an even stamp until the record is complete.
            std::atomic_thread_fence(std::memory_order_release);
            SharedLock lock(slot.mutex);
            StoreName(slot, stored);
            std::atomic_ref<uint16_t>(slot.ownerPid).store(owner, std::memory_order_relaxed);
            slot.order = order;
            slot.position = 0;
            slot.waiters = 0;
            std::atomic_ref<uint32_t>(slot.stamp).store(stamp, std::memory_order_release);
        }
    }
    return rc;
}

uint16_t DosOpenQueue(uint16_t *ownerPid, uint16_t *queue, const char *name) {
    if (uint16_t rc = zphost::EnterService("DosOpenQueue")) return rc;
    if (uint16_t rc = MapSpace()) return rc;
    char stored[NameBytes];
    if (!ownerPid || !queue || !NormaliseName(name, stored)) return ZP_ERROR_INVALID_PARAMETER;
    uint32_t index = 0, stamp = 0;
    uint16_t owner = 0;
    if (!FindLiveQueue(stored, &index, &stamp, &owner) || !OwnerLive(owner)) return ZP_ERROR_QUE_NAME_NOT_EXIST;
    if (!NewHandle(HandleTarget{static_cast<uint16_t>(index), stamp, false}, queue)) return ZP_ERROR_QUE_NO_MEMORY;
    *ownerPid = owner;
    return ZP_NO_ERROR;
}

uint16_t DosWriteQueue(uint16_t queue, uint16_t request, uint16_t length, ZpFarPtr buffer, uint8_t priority) {
    if (uint16_t rc = zphost::EnterService("DosWriteQueue")) return rc;
    if (uint16_t rc = MapSpace()) return rc;
    HandleTarget target;
    Slot *slot = nullptr;
    if (!FindHandle(queue, &target) || !OwnerLive(OwnerOf(target)) || !LockLiveSlot(target, &slot))
        return ZP_ERROR_QUE_INVALID_HANDLE;
    uint32_t head = Head(slot->position), count = Count(slot->position);
    if (count == Capacity) {
        UnlockShared(slot->mutex);
        return ZP_ERROR_QUE_NO_MEMORY;
    }
    // FIFO appends behind the last element; LIFO puts the element in front of the first.
    uint32_t at = slot->order == ZP_QUE_LIFO ? (head + Capacity - 1) % Capacity : (head + count) % Capacity;
    Ring(target.slot)[at] = Element{request, length, buffer, zphost::CurrentIdentity().pid, priority, 0};
    std::atomic_ref<uint64_t>(slot->position)
        .store(Position(slot->order == ZP_QUE_LIFO ? at : head, count + 1), std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(slot->readySeq).fetch_add(1, std::memory_order_relaxed);
    bool wake = slot->waiters != 0;
    UnlockShared(slot->mutex);
    if (wake) FutexWake(&slot->readySeq, 1);
    return ZP_NO_ERROR;
}

uint16_t DosReadQueue(uint16_t queue, ZpQueueResult *result, uint16_t *length, ZpFarPtr *buffer, uint16_t elementCode,
                      uint8_t wait, uint8_t *priority, uint32_t semaphore) {
    (void)semaphore;
    if (uint16_t rc = zphost::EnterService("DosReadQueue")) return rc;
    if (uint16_t rc = MapSpace()) return rc;
    if (!result || !length || !buffer || elementCode != 0 || wait > 1) return ZP_ERROR_INVALID_PARAMETER;
    HandleTarget target;
    Slot *slot = nullptr;
    if (!FindHandle(queue, &target) || !LockLiveSlot(target, &slot)) return ZP_ERROR_QUE_INVALID_HANDLE;
    if (slot->ownerPid != zphost::CurrentIdentity().pid) {
        UnlockShared(slot->mutex);
        return ZP_ERROR_QUE_INVALID_HANDLE;
    }
    for (bool looked = false; Count(slot->position) == 0; looked = true) {
        if (wait == 1) {
            UnlockShared(slot->mutex);
            return ZP_ERROR_QUE_EMPTY;
        }
        uint32_t seen = slot->readySeq;
        if (looked) ++slot->waiters;
        UnlockShared(slot->mutex);
        // A brief look for a write first, then sleeps: a write that comes soon costs no wake-up.
        std::atomic_ref<uint32_t> readySeq(slot->readySeq);
        if (looked)
            FutexWait(&slot->readySeq, seen);
        else
            SpinBriefly([&] { return readySeq.load(std::memory_order_acquire) != seen; });
        LockShared(slot->mutex);
        // A deleted queue's count is not ours any more: the next creation of the slot resets it.
        if (slot->stamp != target.stamp) {
            UnlockShared(slot->mutex);
            return ZP_ERROR_QUE_INVALID_HANDLE;
        }
        if (looked) --slot->waiters;
    }
    uint32_t head = Head(slot->position), count = Count(slot->position);
    Element element = Ring(target.slot)[head];
    std::atomic_ref<uint64_t>(slot->position).store(Position(head + 1, count - 1), std::memory_order_relaxed);
    UnlockShared(slot->mutex);
    result->pid = element.writerPid;
    result->request = element.request;
    *length = element.length;
    *buffer = element.buffer;
    if (priority) *priority = element.priority;
    return ZP_NO_ERROR;
}

uint16_t DosCloseQueue(uint16_t queue) {
    if (uint16_t rc = zphost::EnterService("DosCloseQueue")) return rc;
    if (uint16_t rc = MapSpace()) return rc;
    HandleTarget target;
    if (!TakeHandle(queue, &target)) return ZP_ERROR_QUE_INVALID_HANDLE;
    if (target.creator) {
        SharedLock tableLock(Header().tableLock);
        DeleteQueueLocked(target.slot, target.stamp);
    }
    return ZP_NO_ERROR;
}

} // extern "C"

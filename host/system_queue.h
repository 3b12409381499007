// Named system queues: the shared queue space and the per-process handles (host-internal).
//
// The queue space is one instance file ("queues"), mapped by every process that uses a queue:
//
//   offset 0                 SpaceHeader (one page): layout version, initialisation claim, the
//                            table lock that orders creating and deleting queues
//   offset SlotsOffset      SlotCount Slot records, one per queue that may exist at a time
//   offset RingsOffset      SlotCount rings of Capacity Element records, one ring per slot
//
// A slot's `stamp` is odd while its queue lives and changes whenever the queue is created or
// deleted; a handle remembers the stamp it was opened with, so a handle of a deleted queue (even
// when the slot has been reused since) is recognised and refused.  Writing and reading take only
// the slot's own robust process-shared mutex; a reader that waits sleeps on the slot's `readySeq`
// futex word, which every write advances.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/control.h"

namespace zphost::sysqueue {

constexpr uint32_t QueueLayoutVersion = 2;
constexpr uint32_t SlotCount = 64;   // queues that may exist at a time in an instance
constexpr uint32_t Capacity = 65536; // elements a queue holds
constexpr size_t NameBytes = 128;    // a name with its terminating NUL

// One queued element (packed, 12 bytes).
struct __attribute__((packed)) Element {
    uint16_t request;
    uint16_t length;
    uint32_t buffer;    // far pointer, stored as the writer gave it
    uint16_t writerPid; // host process ID of the writer
    uint8_t priority;
    uint8_t unused;
};
static_assert(sizeof(Element) == 12);

// The first cache line changes with every write and read of the queue; the rest only when the
// queue is created or deleted, so that opening a queue by name reads lines that stay put.
struct Slot {
    SharedMutex mutex;                 // guards everything below (the open path reads `stamp`, the
                                       // name and the owner without it)
    uint32_t readySeq;                 // futex word: advanced by every write and by the deletion
    uint32_t waiters;                  // readers asleep on readySeq
    uint64_t position;                 // head index (high 32 bits) and element count (low 32 bits),
                                       // stored at once so that a death inside an update never splits them
    alignas(64) uint32_t stamp;        // odd = live; written under the table lock (and the slot mutex)
    uint16_t ownerPid;                 // host process ID of the creator
    uint16_t order;                    // ZP_QUE_FIFO or ZP_QUE_LIFO
    uint64_t nameWords[NameBytes / 8]; // the upper-cased name, NUL-terminated; read lock-free
};
static_assert(offsetof(Slot, readySeq) == 40 && offsetof(Slot, position) == 48 && offsetof(Slot, stamp) == 64);
static_assert(offsetof(Slot, nameWords) == 72 && sizeof(Slot) == 256);

struct SpaceHeader {
    uint32_t layoutVersion; // 0 until the space is initialised, then QueueLayoutVersion
    uint32_t initClaim;     // Linux process ID of the process initialising the space
    SharedMutex tableLock;  // creating and deleting queues
};
static_assert(offsetof(SpaceHeader, tableLock) == 8);

constexpr size_t SlotsOffset = 4096;
constexpr size_t RingBytes = size_t{Capacity} * sizeof(Element);
constexpr size_t RingsOffset = (SlotsOffset + SlotCount * sizeof(Slot) + 4095) / 4096 * 4096;
constexpr size_t SpaceBytes = RingsOffset + SlotCount * RingBytes;
static_assert(sizeof(SpaceHeader) <= SlotsOffset && RingBytes % 4096 == 0);

// ---- The queue space (system_queue_space.cpp) ----------------------------------------------

// Maps the queue space into the process (once); 0, ZP_ERROR_QUE_NO_MEMORY when the shared-memory
// file system has no room for it, or ZP_ERROR_INSTANCE.
uint16_t MapSpace();
SpaceHeader &Header();
Slot &SlotAt(uint32_t index);
Element *Ring(uint32_t index);

// Reserves the pages of a slot's ring (so a full file system gives 334, never SIGBUS) and
// returns them when the queue is deleted.
bool ReserveRing(uint32_t index);
void ReleaseRing(uint32_t index);

// Futex on a word of the shared mapping (shared, not private: the waker may be another process).
void FutexWait(uint32_t *word, uint32_t expected);
void FutexWake(uint32_t *word, int count);

// Deletes the queue in `index` if it still lives with `stamp`; the table lock must be held.
// Wakes every waiting reader, which then finds its handle refused.
void DeleteQueueLocked(uint32_t index, uint32_t stamp);

// ---- Per-process handles (system_queue_handles.cpp) ----------------------------------------

struct HandleTarget {
    uint16_t slot = 0;
    uint32_t stamp = 0;
    bool creator = false; // the handle DosCreateQueue gave: closing it deletes the queue
};
// A new handle of this process for the target; false when the process has too many open.
bool NewHandle(const HandleTarget &target, uint16_t *handle);
bool FindHandle(uint16_t handle, HandleTarget *target);
// Removes the handle; false when it is not open.
bool TakeHandle(uint16_t handle, HandleTarget *target);

} // namespace zphost::sysqueue

// ---- What the rest of the host tells the queues ---------------------------------------------

namespace zphost {

unsigned QueuesProcessEnded(uint16_t pid); // a process was ended: delete the queues it owns (how many)

} // namespace zphost

// The records of the queue space.  The session table, the queue headers, the name entries and the
// presence records live in the queue segment, in blocks of the host's suballocator (8-byte
// aligned, never moved), and refer to one another by far pointer (queueSegment : offset).  Queued
// elements are records of the element store (store_records.h), named by RecordRef; a pulled
// element is a segment of its puller's with the trailer behind the data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zorpapi.h"

namespace zorp {

// One queue.  The two 32-bit RAM semaphores are futex words, so the selector of the queue's lock
// after highestNumber puts them on 4-byte boundaries (the block itself is 8-byte aligned).
struct QueueHeader {
    ZpFarPtr next;          // next queue of the same session, ascending number; 0 at the end
    uint16_t number;        // 0 = session queue, 1 to 998 = created queue
    uint16_t waiters;       // pullers now waiting on this queue
    uint32_t count;         // elements in the list (those in the ring are counted by a query)
    uint16_t highestNumber; // session queue only: highest number created in the session
    ZpSelector lockSegment; // the queue's QueueLock
    uint32_t elementReady;  // set by the puller that holds the turn, cleared by every add
    uint32_t pullerTurn;    // taken as a mutex by waiting pullers, one at a time
    uint32_t first;         // RecordRef of the list's first element (before the ring's); 0 = none
    uint32_t last;          // RecordRef of the list's last element; 0 = none
};
static_assert(sizeof(QueueHeader) == 32);
static_assert(offsetof(QueueHeader, count) == 8 && offsetof(QueueHeader, lockSegment) == 14);
static_assert(offsetof(QueueHeader, elementReady) % 4 == 0 && offsetof(QueueHeader, elementReady) == 16);
static_assert(offsetof(QueueHeader, pullerTurn) % 4 == 0 && offsetof(QueueHeader, pullerTurn) == 20);
static_assert(offsetof(QueueHeader, first) == 24 && offsetof(QueueHeader, last) == 28);

// What the holder of a queue's lock is in the middle of, recorded before it changes the queue's
// links, so that the next holder can finish or undo the change of one that died (queue_lock.cpp).
// pendingElement is the record added, taken, reserved or given back, pendingNext the one after
// it in the queue (a take or a reserve); PendingClear: the queue is being emptied, pendingElement
// is the first record of the detached chain not yet freed.
enum PendingStep : uint16_t {
    PendingNone = 0,
    PendingAddLast = 1,
    PendingAddFirst = 2,
    PendingTake = 3,
    PendingReserve = 4, // a reserving take: the record goes to the reserved list
    PendingClear = 5,
    PendingReturnFront = 6, // a reserved record goes back to the front of the queue
    PendingAcknowledge = 7, // a reserved record leaves the reserved list, to be freed
    PendingMove = 8,        // the ring's head record moves to the list's end (pendingElement once claimed)
    PendingOverflow = 9,    // a record added at the overflow list's end
    PendingJoin = 10,       // the overflow list joins the front list's end (the ring empty)
    PendingEvict = 11,      // a reservation leaves its ring slot for the reserved list (pendingNext:
                            // FromRing and the slot)
    PendingRefill = 12,     // the overflow list's first record moves to the ring's tail (the ring empty)
};

// The ring through which a queue hands its FIFO elements over (queue_ring.cpp): slots claimed with
// atomic operations, without the queue's lock.  What adders write (tail), what pullers write
// (head) and what the lock-free steps only read (mode) lie on cache lines of their own.  A slot is
// a 64-bit word: the record in bits 0-31, its SlotState in bits 32-34, and above them the lap of
// the index it serves (Empty, Full, Closed: 29 bits) or, while a process is in the middle of a
// step (Adding, Taking, Moving) or holds the slot's element reserved, that process in bits 48-63
// and the lap's low 13 bits in bits 35-47.
constexpr uint32_t RingSlots = 2048; // a power of two
constexpr unsigned RingShift = 11;
static_assert(RingSlots == 1u << RingShift);
// Adding: a complete record being published by its adder; Taking: the head's record claimed by a
// puller; Moving: the head's record being moved to the list by the holder of the queue's lock
// (a pending step); Closed: the tail of a deleted queue's ring, which no add can claim; Reserved:
// the record reserved by that process (the head has moved past it), until its acknowledgement or
// until the tail needs the slot again, when it moves to the queue's reserved list.
enum SlotState : uint32_t {
    SlotEmpty = 0,
    SlotFull = 1,
    SlotAdding = 2,
    SlotTaking = 3,
    SlotClosed = 4,
    SlotMoving = 5,
    SlotReserved = 6
};
// Mode bits: while any is set a step that the bit concerns takes the queue's lock.
constexpr uint32_t ModeFront = 1;      // the front list (before the ring) has records: pulls take it first
constexpr uint32_t ModeWaiters = 2;    // pullers wait in line: adds wake them, waiting pulls join them
constexpr uint32_t ModeReserved = 4;   // the reserved list has records: pulls look for those of dead reservers
constexpr uint32_t ModeOverflow = 8;   // the overflow list (after the ring) has records: adds join it
constexpr uint32_t ModeReservers = 16; // `reservers` names processes: pulls make sure they all live
constexpr unsigned ReserverSlots = 16; // processes that may reserve through one queue's ring at once
struct QueueRing {
    alignas(64) uint64_t tail;         // the index of the next add (adders)
    alignas(64) uint64_t head;         // the index of the next take (pullers)
    alignas(64) uint32_t mode;         // Mode bits, written under the queue's lock only
    uint32_t generation;               // raised when its queue is deleted (the lock held); read by every step
    uint16_t reservers[ReserverSlots]; // processes that reserve through the ring (0 = none), written
                                       // under the queue's lock only, read by every pull
    uint64_t keptFrom; // the head when the queue was last cleared or made on this lock: an element
                       // claimed below it that its claimer gives back went with the clear (or
                       // the deleted queue) and is freed; written under the queue's lock only
    alignas(64) uint64_t slots[RingSlots];
};
static_assert(offsetof(QueueRing, head) == 64 && offsetof(QueueRing, mode) == 128 &&
              offsetof(QueueRing, generation) == 132 && offsetof(QueueRing, reservers) == 136 &&
              offsetof(QueueRing, keptFrom) == 168 && offsetof(QueueRing, slots) == 192 && sizeof(QueueRing) == 192 + RingSlots * 8);

// A queue's own lock, for its elements and waiters, in a small segment of its own held by the
// keeper's process, with the queue's ring.  Lock segments live as long as the queue space: a
// deleted queue's lock is kept for the next queue that is made (its generation raised), so that a
// thread that waits for it never waits on freed memory, and finds by the generation that the queue
// it looked for is gone.
struct QueueLock {
    ZpFSRamSem lock;
    ZpFarPtr header;         // the queue it serves (while ring.generation stands)
    uint16_t pendingStep;    // PendingStep of the lock holder; PendingNone between changes
    uint16_t pendingPid;     // the process that makes the change
    uint32_t pendingElement; // the record added or taken (a clear: the next one to free)
    uint32_t pendingNext;    // a take or a reserve: the record after it; a record moved from the
                             // ring: FromRing and its slot
    uint32_t savedFirst;     // the queue's lists before the change
    uint32_t savedLast;
    uint32_t savedCount;
    ZpSelector nextFree; // a kept lock: the next kept one
    uint16_t reserved;
    uint32_t reservations; // RecordRef of the reserved records not in the ring, newest first; 0 = none
    uint32_t savedReservations;
    uint32_t overflowFirst; // the overflow list: FIFO adds that found the ring full, and those after
    uint32_t overflowLast;  // them while it has any
    uint32_t overflowCount;
    uint32_t savedOverflowFirst, savedOverflowLast, savedOverflowCount;
    QueueRing ring;
};
static_assert(offsetof(QueueLock, header) == sizeof(ZpFSRamSem));
static_assert(offsetof(QueueLock, reservations) == sizeof(ZpFSRamSem) + 32 &&
              offsetof(QueueLock, savedReservations) == sizeof(ZpFSRamSem) + 36);
static_assert(offsetof(QueueLock, ring) == 128 && sizeof(QueueLock) == 128 + sizeof(QueueRing));
static_assert(sizeof(QueueLock) < 65536);
constexpr uint32_t FromRing = 0x80000000u; // pendingNext of a record moved from the ring to the list

constexpr uint16_t InternalNameSize = 30;

// One created queue in the name list, which stands in order of creation.
struct __attribute__((packed)) QueueNameEntry {
    ZpFarPtr next;                       // next entry; 0 at the end
    ZpFarPtr name;                       // the queue's name, NUL-terminated, in a block of its own
    char internalName[InternalNameSize]; // its session-form name, NUL-terminated, the rest zero
};
static_assert(sizeof(QueueNameEntry) == 38);

enum PresenceKind : uint16_t { PresenceWaiting = 1, PresenceInside = 2 };
constexpr uint32_t PresenceActive = 1;    // flags bit, kind 1: the thread waits on `header`
constexpr uint32_t PresenceHoldsTurn = 2; // flags bit, kind 1: the waiting puller holds (or takes) pullerTurn

// A process that uses the queue space (kind 2, one per process, made at its first call) or a
// thread waiting in a pull (kind 1), so that the end of its process can be repaired.  Kind-1
// records are kept by their process for its later waits (inactive between them), so that a pull
// reserves its record before it counts itself among the waiters.
struct PresenceRecord {
    ZpFarPtr next;  // next record; new records go to the front
    uint32_t flags; // kind 1: PresenceActive, PresenceHoldsTurn (its queue's lock held); else 0
    uint16_t pid;
    uint16_t tid;
    uint16_t kind; // PresenceKind
    uint16_t session;
    ZpFarPtr header; // kind 1: the QueueHeader waited on while active; kind 2: 0
};
static_assert(sizeof(PresenceRecord) == 20);
static_assert(offsetof(PresenceRecord, pid) == 8 && offsetof(PresenceRecord, header) == 16);

// Follows a pulled element's data in its segment, at offset = data length (any alignment: read
// through memcpy or this packed struct only).
struct __attribute__((packed)) ElementTrailer {
    ZpFarPtr next;        // 0 (a pulled element is linked to nothing)
    uint16_t handle;      // the element's selector
    uint16_t length;      // data bytes
    QueueTimestamp stamp; // when the element was added
};
static_assert(sizeof(ElementTrailer) == 19);
static_assert(sizeof(QueueTimestamp) == 11);

constexpr uint16_t MaxElementData = 65472;
constexpr uint16_t NameBufferSize = 251; // a name of at most 250 characters and its NUL
constexpr uint16_t MaxNameLength = 250;
constexpr uint16_t SessionPrefixLength = 17; // "\ZPQUEUE\SESSION\"
constexpr uint16_t MaxQueueNumber = 999;     // highest number a session-form name may carry
constexpr uint16_t NumbersPerSession = 998;  // created queues take 1 to 998

// The native address of a record named by a far pointer (null for 0 or a dead segment).
template <typename T>
T *At(ZpFarPtr pointer) {
    return static_cast<T *>(ZpFarToPointer(pointer));
}

} // namespace zorp

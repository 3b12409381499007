// The records of the queue space.  The session table, the queue headers, the name entries and the
// presence records live in the queue segment, in blocks of the host's suballocator (8-byte
// aligned, never moved); every element is a segment of its own with its trailer behind the data.
// Records refer to one another by far pointer (queueSegment : offset, or element handle : length).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zorpapi.h"

namespace zorp {

// One queue.  The two 32-bit RAM semaphores are futex words, so two bytes of padding after
// highestNumber put them on 4-byte boundaries (the block itself is 8-byte aligned).
struct QueueHeader {
    ZpFarPtr next;          // next queue of the same session, ascending number; 0 at the end
    uint16_t number;        // 0 = session queue, 1 to 998 = created queue
    uint16_t waiters;       // pullers now waiting on this queue
    uint32_t count;         // elements in the queue
    uint16_t highestNumber; // session queue only: highest number created in the session
    uint16_t padding;       // keeps the semaphores aligned
    uint32_t elementReady;  // set by the puller that holds the turn, cleared by every add
    uint32_t pullerTurn;    // taken as a mutex by waiting pullers, one at a time
    ZpFarPtr first;         // trailer of the first element; 0 when empty
    ZpFarPtr last;          // trailer of the last element; 0 when empty
};
static_assert(sizeof(QueueHeader) == 32);
static_assert(offsetof(QueueHeader, count) == 8);
static_assert(offsetof(QueueHeader, elementReady) % 4 == 0 && offsetof(QueueHeader, elementReady) == 16);
static_assert(offsetof(QueueHeader, pullerTurn) % 4 == 0 && offsetof(QueueHeader, pullerTurn) == 20);
static_assert(offsetof(QueueHeader, first) == 24 && offsetof(QueueHeader, last) == 28);

constexpr uint16_t InternalNameSize = 30;

// One created queue in the name list, which stands in order of creation.
struct __attribute__((packed)) QueueNameEntry {
    ZpFarPtr next;                      // next entry; 0 at the end
    ZpFarPtr name;                      // the queue's name, NUL-terminated, in a block of its own
    char internalName[InternalNameSize]; // its session-form name, NUL-terminated, the rest zero
};
static_assert(sizeof(QueueNameEntry) == 38);

enum PresenceKind : uint16_t { PresenceWaiting = 1, PresenceInside = 2 };
constexpr uint32_t PresenceHoldsTurn = 1; // flags bit: the waiting puller holds pullerTurn

// A thread inside a queue operation (kind 2) or waiting in a pull (kind 1), so that the end of its
// process can be repaired.
struct PresenceRecord {
    ZpFarPtr next;   // next record; new records go to the front
    uint32_t flags;  // kind 1: PresenceHoldsTurn while the puller has its turn; otherwise 0
    uint16_t pid;
    uint16_t tid;
    uint16_t kind;   // PresenceKind
    uint16_t session;
    ZpFarPtr header; // kind 1: the QueueHeader waited on; kind 2: 0
};
static_assert(sizeof(PresenceRecord) == 20);
static_assert(offsetof(PresenceRecord, pid) == 8 && offsetof(PresenceRecord, header) == 16);

// An element handed out by a reserving pull and not yet acknowledged (in the queue segment, in
// the list headed by reservationHead, newest first).  The keeper's process still holds the
// element.  A record whose owner died goes back with its element to the queue's front and stays,
// with owner 0, while the element is queued, so that the element keeps its ID when it is
// reserved again.
struct ReservationRecord {
    ZpFarPtr next;    // next (older) record; 0 at the end
    ZpFarPtr queue;   // the QueueHeader it was taken from
    ZpFarPtr element; // the element's trailer (handle : length)
    uint16_t pid;     // reserving process; 0 = back in the queue
    uint16_t padding;
    uint64_t id;      // reservation ID, unique in the instance
};
static_assert(sizeof(ReservationRecord) == 24);
static_assert(offsetof(ReservationRecord, pid) == 12 && offsetof(ReservationRecord, id) == 16);

// Follows an element's data, at offset = data length (any alignment: read through memcpy or this
// packed struct only).
struct __attribute__((packed)) ElementTrailer {
    ZpFarPtr next;       // trailer of the next element; 0 for the last
    uint16_t handle;     // the element's selector
    uint16_t length;     // data bytes
    QueueTimestamp stamp; // when the element was added
};
static_assert(sizeof(ElementTrailer) == 19);
static_assert(sizeof(QueueTimestamp) == 11 && sizeof(ZpDateTime) == 11);

constexpr uint16_t MaxElementData = 65472;
constexpr uint16_t NameBufferSize = 251;  // a name of at most 250 characters and its NUL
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

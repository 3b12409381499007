// Internal operations of the queue family.  All but CurrentSession and the two name checks expect
// the queue lock to be held (QueueEnter).
#pragma once

#include <atomic>
#include <cstdint>

#include "queues/queue_records.h"

namespace zorp {

// ---- The queue segment (queue_space.cpp) ----

// 0 and the block's offset, or 4 when the queue segment cannot hold it (growing by at most one
// 2000-byte step, to 32 steps).
uint16_t QueueSpaceAlloc(uint16_t size, uint16_t *offset);
void QueueSpaceFree(ZpFarPtr block, uint16_t size);
ZpFarPtr QueueSpacePointer(uint16_t offset);
// 0 and a cleared header with the number, or 4.
uint16_t NewQueueHeader(uint16_t number, ZpFarPtr *header);
// The calling thread's per-process information block (process ID, thread ID, session), its
// session number and its process ID.
ZpLocalInfo CurrentInfoBlock();
uint16_t CurrentSession();
uint16_t CurrentPid();
// Releases one queued element through the open keeper queue: 0 and the next element, or 12.
uint16_t FreeElement(uint16_t keeperQueue, ZpFarPtr element, ZpFarPtr *next);
// Releases the elements from `first` on, stopping at the first failure: 0 or 12.
uint16_t FreeElements(uint16_t keeperQueue, ZpFarPtr first);

// ---- Names (queue_names.cpp) ----

// 1 = valid (result is the upper-case name in buffer, or null for a null name), 0 = invalid.
uint16_t CheckQueueName(const char *name, char *buffer, const char **result);
// As CheckQueueName, but a null name is invalid and a session-form prefix is accepted unchanged.
uint16_t CheckAnyQueueName(const char *name, char *buffer, const char **result);
// 0 = the buffer holds the session-form name, 9 = not registered (buffer holds the name).
uint16_t TranslateQueueName(const char *name, char *buffer);
// 0 or 5; the session and queue numbers.
uint16_t ParseSessionQueueName(const char *name, uint16_t *session, uint16_t *number);
// 0, 5 or 9; the header and the header before it in its chain (0 for a session queue).
uint16_t FindQueue(const char *name, ZpFarPtr *header, ZpFarPtr *previous);
uint16_t AddQueueName(const char *name, const char *internalName); // 0, 3 or 4
uint16_t RemoveQueueName(const char *name);                          // 0 or 9
bool IsReservedQueueName(const char *upperCaseName);                 // "SESSION"
bool HasSessionPrefix(const char *name);                             // "\ZPQUEUE\SESSION\"

// ---- Entry and cleanup (queue_presence.cpp) ----

// The queue lock held, the presence record in place.  False (nothing held) when the queue space
// is not built; the caller returns 1000.
bool QueueEnter();
void QueueLeave();
// Leaves after the queue space was reset under a waiting puller (queueEpoch changed): only the
// lock and the access to the old queue segment are let go.
void QueueLeaveReset(ZpSelector oldSegment);
// The kind-1 record of the calling thread (0 when it could not be added).
ZpFarPtr AddPresence(uint16_t kind, ZpFarPtr header);
// Removes the calling thread's records of that kind: true when no other thread of its process has
// one (for kind 2 the process then gives up its access to the queue segment).
bool RemovePresence(uint16_t kind);
void LockQueues();
void UnlockQueues();
// An exit routine that a process adds to its exit list once (again after a fork).
struct ExitRoutineRegistration {
    ZpExitRoutine *routine;
    std::atomic<uint16_t> addedFor{0}; // host process ID that added it
};
void AddExitRoutineOnce(ExitRoutineRegistration &registration, uint16_t pid);

// ---- Reservations (queue_reserve.cpp) ----

// ZPQUEUEPULL (reservation null) and ZPQUEUERESERVE (queue_transfer.cpp).
uint16_t PullElement(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                     uint16_t waitFlag, uint64_t *reservation);

// A reserving pull's record, allocated before the element is taken: 0 and the record, or 4.
uint16_t NewReservation(ZpFarPtr *record);
void DiscardReservation(ZpFarPtr record);
// Records the element just taken from the queue as reserved by the calling process; an element
// that had gone back to the queue keeps its reservation ID (the new record is then discarded).
uint64_t BindReservation(ZpFarPtr record, ZpFarPtr queue, ZpFarPtr element);
// A plain pull took the element: it is no longer a returned reservation.
void ForgetReturnedReservation(ZpFarPtr element);
// Puts the elements reserved from the queue by processes that have died back at its front, in
// their order, before the caller looks at the queue.
void ReturnOrphanedReservations(ZpFarPtr queue);
// The queue is deleted (releaseReserved: its reserved elements are released through the open
// keeper queue too; 0 or 12) or its chain is emptied (only the records of returned elements go).
uint16_t DropQueueReservations(ZpFarPtr queue, uint16_t keeperQueue, bool releaseReserved);

} // namespace zorp

extern "C" {
// Exit routines, run by the host for an ending process with its identity.
void QueueLockCleanup(uint16_t terminationCode);
void CallerCleanup(uint16_t terminationCode);
void WaiterCleanup(uint16_t terminationCode);
// Registered in the keeper's process by INITQUEUES: returns the instance to its initial state.
void KeeperEndCleanup(uint16_t terminationCode);
// Gives the elements that an ending process had reserved back to their queues.
void ReservationCleanup(uint16_t terminationCode);
}

// Reservations.
#pragma once

#include <cstdint>

#include "queues/queue_records.h"
#include "queues/queue_ring.h"
#include "queues/store_records.h"

namespace zorp {

// The reserving take of the queue's first element (queue's lock held): 0, 8, or 4 when the caller
// cannot get a segment for its copy (the element stays queued); the outputs and the reservation ID.
uint16_t ReserveFirstElement(QueueHeader &queue, ZpFarPtr *data, uint16_t *length, QueueTimestamp *stamp, uint64_t *id);
// The elements of the queue that processes now dead had reserved go back to its front, in their
// order, before the caller looks at the queue (queue's lock held).
void ReturnOrphanedReservations(QueueHeader &queue);
// The ending process's reserved elements go back to their queues (queue-space lock held).
void ReturnReservationsOf(uint16_t pid);
// The queue is deleted: its reserved records are freed (their reservers keep their copies).
void DropQueueReservations(QueueHeader &queue);
// Takes the record off the queue's reserved list if it is there, or puts it at the list's front
// (queue's lock held).
void UnlinkReserved(QueueLock &lock, RecordRef record);
void LinkReserved(QueueLock &lock, RecordRef record);

// Whether the lock names processes that reserve through its ring (queue's lock held), and whether
// one of them has died (no lock needed).
bool HasReservers(QueueLock &lock);
bool ReserverGone(QueueLock &lock);
// The calling process is named on the lock as one that reserves through its ring (once per
// process and queue; the queue's lock is taken for it): false when the queue was deleted or has
// no room for another such process, whose reservations then go through the queue's lock.
bool JoinReservers(QueueLock &lock, uint32_t generation);
// The reservation through the ring of the element that the caller has claimed at the ring's head
// and copied into `copy` (no lock needed): its ID.
uint64_t ReserveInRing(QueueLock &lock, uint32_t generation, const RingTaken &taken, ZpSelector copy);

} // namespace zorp

// Reservations.
#pragma once

#include <cstdint>

#include "queues/queue_records.h"

namespace zorp {

// A queue's reservation records are changed under its lock; they are made and freed under the
// queue-space lock (no queue's lock held).

// A record for a reserving pull, made before the queue's lock is taken: 0 when the queue segment
// has no room.  ReleaseRecord frees one that was not used.
ZpFarPtr NewReservationRecord();
void ReleaseReservationRecord(ZpFarPtr record);
// The reserving take of the queue's first element (queue's lock held): 0, 8 or 12, the outputs
// and the reservation ID.  `spare` is a record the caller made, or 0 when the queue has a free
// one (*needRecord is then set to true when it has none, and nothing is changed); it is used up
// or left to the caller (*spareUsed).
uint16_t ReserveFirstElement(QueueHeader &queue, ZpFarPtr spare, bool *spareUsed, bool *needRecord, ZpFarPtr *data,
                             uint16_t *length, QueueTimestamp *stamp, uint64_t *id);
// A plain pull is about to take the queue's first element: a record kept for it as a returned
// reservation is freed for reuse (queue's lock held).
void ForgetReturnedReservation(QueueHeader &queue);
// The elements of the queue that processes now dead had reserved go back to its front, in their
// order, before the caller looks at the queue (queue's lock held).
void ReturnOrphanedReservations(QueueHeader &queue);
// After a reserving take that its process did not finish was undone: the record is the element's
// again as a returned reservation (queue's lock held, from the repair of the lock).
void UndoReserve(QueueLock &lock);
// The ending process's reserved elements go back to their queues (queue-space lock held).
void ReturnReservationsOf(uint16_t pid);
// The queue is deleted: its reserved elements are let go by the keeper's process and every
// record is freed (queue-space and queue's lock held): 0 or 12.
uint16_t DropQueueReservations(QueueHeader &queue, uint16_t keeperQueue);
// The queue's elements are cleared: records of returned elements are freed for reuse.
void ForgetReturnedReservations(QueueHeader &queue);

} // namespace zorp

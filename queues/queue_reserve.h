// Reservations.
#pragma once

#include <cstdint>

#include "queues/queue_records.h"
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
// Takes the record off the queue's reserved list if it is there (queue's lock held).
void UnlinkReserved(QueueLock &lock, RecordRef record);

} // namespace zorp

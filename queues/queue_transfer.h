// Adding and pulling.
#pragma once

#include <cstdint>

#include "queues/queue_records.h"
#include "queues/store_records.h"

namespace zorp {

// The lock (with the ring) of the queue this thread found last by that checked name, while it is of
// the current queue space (the ring's steps check the generation themselves), or null.
QueueLock *KnownQueue(const char *checkedName, uint32_t *generation);
// The queue a checked name leads to, with its lock held: 0 and its header, or 5 / 9 / 1000 (no
// lock held).  The call must be inside BeginQueueCall.
uint16_t LockNamedQueue(const char *checkedName, ZpFarPtr *header);
// A FIFO add of an element that keeps the time stamp it was first added with (a queue of the
// state file coming back), through the queue's lock: the results of ZPQUEUEADD.
uint16_t AddStampedElement(const char *name, const void *data, uint16_t dataLength, const QueueTimestamp &stamp);
// ZPQUEUEPULL and ZPQUEUEPULLTIMED (reservation null) and ZPQUEUERESERVE; a waiting pull waits at
// most `milliseconds` (negative: no limit).
uint16_t PullElement(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                     uint16_t waitFlag, uint64_t *reservation, int64_t milliseconds);
// Copies the queue's first element (the front list's, else the ring's head, else the overflow
// list's once joined to the front list) into a new segment of the caller's and unlinks its record,
// within the pending `step` that it begins and the caller ends (queue's lock held): 0 and the
// record, 8 when there is none, or 4 when the caller gets no segment (the queue unchanged, no step
// begun).
uint16_t UnlinkFirst(QueueHeader &queue, PendingStep step, ZpFarPtr *data, uint16_t *length, QueueTimestamp *stamp,
                     RecordRef *record);
// A new segment of the caller's with a copy of the record's data and the trailer of a pulled
// element, and the outputs of a pull: 0, or 4 when the caller gets no segment.
uint16_t CopyToSegment(RecordRef record, ZpFarPtr *data, uint16_t *length, QueueTimestamp *stamp);

} // namespace zorp

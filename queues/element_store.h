// The element store: every queued element is a record in it (store_records.h).  The store is a
// shared-memory file of the instance's own (the host's ZpHostStoreMap), not huge segments of the
// keeper's process: its size is a budget of bytes (ZORP_QUEUE_MEMORY), not of selectors.
//
// Records are taken from and given back to the calling thread's cache without any shared lock;
// a cache is refilled from and returned to the chunks' free lists in batches under the store
// lock.  The record a thread has in hand (RecordHeld by its process, named in its cache slot) is
// freed by whoever ends its process if the thread dies with it.
#pragma once

#include <cstdint>

#include "queues/store_records.h"

namespace zorp {

// Makes the store afresh for the queue space of `epoch` unless it is already (INITQUEUES, in the
// keeper's process): false when it cannot be mapped.
bool PrepareElementStore(uint32_t epoch);
// Maps the store into the calling process (once): false when it cannot.  Every process maps it
// when it takes up its access to the queue space, before it reads a record.
bool MapElementStore();
ElementRecord &RecordAt(RecordRef ref);
inline unsigned char *RecordData(RecordRef ref) {
    return reinterpret_cast<unsigned char *>(&RecordAt(ref)) + RecordHeaderBytes;
}
// A record for `length` data bytes, held in hand by the calling thread (its state RecordHeld, its
// length set), or 0 when the store is full or cannot be used.
RecordRef NewRecord(uint16_t length);
// The calling thread is about to take the record off its queue: it is its record in hand.
void HoldRecord(RecordRef ref);
// The record in hand has been queued (or reserved) and is the thread's no more.
void ReleaseHold();
// Frees a record the calling thread has in hand (after HoldRecord or NewRecord).
void FreeRecord(RecordRef ref);
// The caches of the ending process's threads go back to the chunks, and the records they had in
// hand that no queue holds are freed (from its exit routines, after its queue changes are repaired).
void ReturnCachesOf(uint16_t pid);

struct StoreFigures {
    uint64_t bytesInUse; // pages of the chunks in use
    uint64_t bytesLimit; // the budget
    bool full;           // an add found no room since the last record was given back
};
// False when the store is not mapped.
bool QueryElementStore(StoreFigures *figures);
// The records neither free in a chunk nor in a thread's cache: queued, reserved or in hand (for
// the leak checks of the tests; exact while no thread uses the store).
uint64_t RecordsInUse();

} // namespace zorp

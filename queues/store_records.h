// The records of the element store (element_store.cpp), which holds every queued element.  The
// store is one shared-memory file of the instance, mapped whole by every process that uses queues:
// a header (this layout, the store lock and its undo log), the chunk table, the cache slots of the
// threads that use the store, then the chunks.  Records refer to one another by RecordRef, their
// offset from the store's start in 16-byte units, so that every process reads the same links.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zorpapi.h"

namespace zorp {

using RecordRef = uint32_t; // offset / 16 from the store's start; 0 = none

constexpr uint32_t StoreMagic = 0x5A505354; // "TSPZ"
constexpr unsigned SizeClasses = 11;        // records of 64 bytes to 64 KiB, by powers of two
constexpr uint32_t SmallestRecord = 64;
constexpr uint64_t ChunkBytes = 64 * 1024;        // a chunk holds records of one size class
constexpr unsigned CacheSlots = 4096;             // threads with a cache at one time
constexpr unsigned UndoEntries = 1024;            // words one step under the store lock may change
constexpr uint64_t StoreHeaderBytes = 8ull << 20; // header, chunk table and cache slots (sparse)

// A record's state word: its kind in the high half, the process it belongs to (while held or
// reserved) in the low half.  Whoever ends a dead process frees the record it held in hand.
enum RecordKind : uint32_t { RecordFree = 0, RecordHeld = 1, RecordQueued = 2, RecordReserved = 3 };
constexpr uint32_t RecordState(RecordKind kind, uint16_t pid = 0) { return uint32_t(kind) << 16 | pid; }

// One element: its header, then its bytes.
struct ElementRecord {
    RecordRef next;       // next in its queue, its queue's reserved list or a free list; 0 at the end
    uint32_t state;       // RecordState
    uint64_t reservation; // its reservation ID once reserved (kept when it goes back); else 0
    uint16_t length;      // data bytes
    ZpSelector copy;      // reserved: the reserver's segment with the copy
    QueueTimestamp stamp; // when it was added
    uint8_t sizeClass;    // records of 64 << sizeClass bytes
};
static_assert(sizeof(ElementRecord) == 32 && offsetof(ElementRecord, stamp) == 20 &&
              offsetof(ElementRecord, sizeClass) == 31);
constexpr uint32_t RecordHeaderBytes = sizeof(ElementRecord);

// One chunk of the table.  A chunk in use serves one size class: its records below `carved` have
// been handed out at least once, those on its free list are back; it is empty again when all of
// them are back, and then gives its pages back.
struct ChunkRecord {
    RecordRef freeHead;   // its free records
    uint32_t freeCount;   // how many are on that list
    uint32_t carved;      // records handed out from it so far (the rest are untouched pages)
    uint32_t nextPartial; // next chunk (index + 1) in its class's list of chunks with room, or on
                          // the list of free chunks; 0 at the end
    uint32_t prevPartial; // the one before it in its class's list; 0 at the front
    uint32_t flags;       // ChunkInUse, ChunkHasRoom
};
static_assert(sizeof(ChunkRecord) == 24);
constexpr uint32_t ChunkInUse = 1, ChunkHasRoom = 2;

// A thread's cache: per size class a list of free records that only this thread takes from and
// gives to, without the store lock; `held` names the record the thread has in hand (being filled
// for an add, taken from a queue, being freed), so that the end of its process finds it.
struct CacheList {
    RecordRef head;
    uint32_t count;
};
struct CacheSlot {
    uint16_t pid; // the process whose thread uses it; 0 = free
    uint16_t reserved;
    RecordRef held;
    CacheList lists[SizeClasses];
};
static_assert(sizeof(CacheSlot) == 96);

// A word that a step under the store lock changed, with its value before the step: a holder that
// dies leaves the log, and the next one puts every word back (newest first).
struct UndoEntry {
    uint64_t offset; // from the store's start
    uint32_t before;
    uint32_t reserved;
};
static_assert(sizeof(UndoEntry) == 16);

struct StoreHeader {
    uint32_t magic;
    uint32_t epoch;                // the queue epoch it was made for (a new queue space makes it afresh)
    uint64_t size;                 // bytes of the file
    uint32_t chunkCount;           // chunks the budget allows
    uint32_t chunksInUse;          // chunks serving a class now
    uint32_t freeChunks;           // chunks given back (index + 1, through nextPartial); 0 = none
    uint32_t untouchedChunk;       // chunks from here on have never been used
    uint32_t partial[SizeClasses]; // per class: first chunk (index + 1) with free or uncarved records
    uint32_t undoCount;            // entries of the undo log in use; 0 between steps
    uint32_t full;                 // an add found no room since a record was last given back
    uint32_t reserved;
    ZpFSRamSem lock; // the store lock: chunks, their free lists, the slots' claims
    UndoEntry undo[UndoEntries];
};
static_assert(offsetof(StoreHeader, lock) % 8 == 0);
static_assert(sizeof(StoreHeader) <= 65536);

constexpr uint64_t ChunkTableOffset = 65536;
constexpr uint64_t CacheSlotsOffset = 7ull << 20;
static_assert(ChunkTableOffset + (16ull << 30) / ChunkBytes * sizeof(ChunkRecord) <= CacheSlotsOffset);
static_assert(CacheSlotsOffset + CacheSlots * sizeof(CacheSlot) <= StoreHeaderBytes);
static_assert(StoreHeaderBytes % ChunkBytes == 0);

} // namespace zorp

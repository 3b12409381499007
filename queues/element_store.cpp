// The element store: size classes of records in chunks of the instance's store file (the host's
// ZpHostStoreMap), threads' caches, and the store lock's undo log.
//
// The store is a file of the instance's own rather than huge segments of the keeper's process:
// its size is a budget in bytes (ZORP_QUEUE_MEMORY) instead of a number of selectors, and holding
// ten million elements costs no selector at all.  It lives as long as the queue space: made afresh
// by INITQUEUES for each queue epoch, emptied with the instance.
//
// Every step under the store lock writes shared words through Set, which logs each word's value
// before the step; Commit ends the step.  A holder that dies leaves the log, and the next taker of
// the lock puts every word back, so the chunks, their free lists and the slots are as before the
// step.  A chunk whose records are all back leaves its class and gives its pages back after the
// step that emptied it has committed (a holder killed in between leaves only its pages until the
// chunk serves again).  Steps of a thread on its own cache take no lock; their order lets the end
// of its process tell which records the thread had: the lists are whole chains from their heads,
// and `held` names the one record in hand, whose state says whether it is still the thread's.
#include "queues/element_store.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "core/fork_fresh.h"
#include "queues/queue_presence.h"
#include "queues/queue_space.h"

namespace zorp {

namespace {

unsigned char *g_base = nullptr; // the mapped store (never unmapped)
std::mutex g_mapMutex;

StoreHeader &Header() { return *reinterpret_cast<StoreHeader *>(g_base); }
ChunkRecord &Chunk(uint32_t index) { return reinterpret_cast<ChunkRecord *>(g_base + ChunkTableOffset)[index]; }
CacheSlot &Slot(unsigned index) { return reinterpret_cast<CacheSlot *>(g_base + CacheSlotsOffset)[index]; }

uint32_t RecordBytes(unsigned sizeClass) { return SmallestRecord << sizeClass; }
uint32_t Capacity(unsigned sizeClass) { return uint32_t(ChunkBytes / RecordBytes(sizeClass)); }
uint64_t ChunkOffset(uint32_t index) { return StoreHeaderBytes + uint64_t(index) * ChunkBytes; }
uint32_t ChunkOfRecord(RecordRef ref) { return uint32_t((uint64_t(ref) * 16 - StoreHeaderBytes) / ChunkBytes); }
RecordRef RecordOf(uint32_t chunk, uint32_t slot, unsigned sizeClass) {
    return RecordRef((ChunkOffset(chunk) + uint64_t(slot) * RecordBytes(sizeClass)) / 16);
}
// Records moved per refill or return: a few chunks' worth for large records, 128 for small ones.
uint32_t Batch(unsigned sizeClass) {
    const uint32_t batch = Capacity(sizeClass) / 4;
    return batch == 0 ? 1 : batch > 128 ? 128 : batch;
}
unsigned ClassFor(uint16_t length) {
    unsigned sizeClass = 0;
    while (RecordBytes(sizeClass) < RecordHeaderBytes + length) ++sizeClass;
    return sizeClass;
}

bool Map() {
    std::lock_guard guard(g_mapMutex);
    if (g_base != nullptr) return true;
    void *base = nullptr;
    uint64_t size = 0;
    if (ZpHostStoreMap(StoreHeaderBytes, &base, &size) != 0 || size < StoreHeaderBytes + ChunkBytes) return false;
    g_base = static_cast<unsigned char *>(base);
    return true;
}

std::atomic_ref<uint32_t> Atomic(uint32_t &word) { return std::atomic_ref<uint32_t>(word); }

// ---- Steps under the store lock ----------------------------------------------------------------

void Set(uint32_t &word, uint32_t value) {
    StoreHeader &h = Header();
    UndoEntry &entry = h.undo[h.undoCount];
    entry.offset = uint64_t(reinterpret_cast<unsigned char *>(&word) - g_base);
    entry.before = word;
    Atomic(h.undoCount).store(h.undoCount + 1, std::memory_order_release);
    Atomic(word).store(value, std::memory_order_release);
}

void Commit() { Atomic(Header().undoCount).store(0, std::memory_order_release); }

void Undo() {
    StoreHeader &h = Header();
    for (uint32_t i = h.undoCount; i-- > 0;)
        *reinterpret_cast<uint32_t *>(g_base + h.undo[i].offset) = h.undo[i].before;
    Commit();
}

void LockStore() {
    DosFSRamSemRequest(&Header().lock, -1);
    if (Atomic(Header().undoCount).load(std::memory_order_acquire) != 0) Undo(); // its holder died
}
void UnlockStore() { DosFSRamSemClear(&Header().lock); }

void UnlinkPartial(uint32_t index, unsigned sizeClass) {
    ChunkRecord &c = Chunk(index);
    if (c.prevPartial != 0)
        Set(Chunk(c.prevPartial - 1).nextPartial, c.nextPartial);
    else
        Set(Header().partial[sizeClass], c.nextPartial);
    if (c.nextPartial != 0) Set(Chunk(c.nextPartial - 1).prevPartial, c.prevPartial);
    Set(c.nextPartial, 0);
    Set(c.prevPartial, 0);
    Set(c.flags, c.flags & ~ChunkHasRoom);
}

void LinkPartial(uint32_t index, unsigned sizeClass) {
    ChunkRecord &c = Chunk(index);
    const uint32_t first = Header().partial[sizeClass];
    Set(c.nextPartial, first);
    Set(c.prevPartial, 0);
    if (first != 0) Set(Chunk(first - 1).prevPartial, index + 1);
    Set(Header().partial[sizeClass], index + 1);
    Set(c.flags, c.flags | ChunkHasRoom);
}

// A chunk for the class, with its pages: false when the budget or the file system is used up.
bool NewChunk(unsigned sizeClass) {
    StoreHeader &h = Header();
    uint32_t index = 0;
    if (h.freeChunks != 0)
        index = h.freeChunks - 1;
    else if (h.untouchedChunk < h.chunkCount)
        index = h.untouchedChunk;
    else
        return false;
    if (ZpHostStoreReserve(ChunkOffset(index), ChunkBytes) != 0) return false;
    ChunkRecord &c = Chunk(index);
    if (h.freeChunks != 0)
        Set(h.freeChunks, c.nextPartial);
    else
        Set(h.untouchedChunk, index + 1);
    Set(c.freeHead, 0);
    Set(c.freeCount, 0);
    Set(c.carved, 0);
    Set(c.flags, ChunkInUse);
    LinkPartial(index, sizeClass);
    Set(h.chunksInUse, h.chunksInUse + 1);
    return true;
}

// One free record of the class from its chunks (the lock held, within a step), or 0.
RecordRef TakeFromChunks(unsigned sizeClass) {
    StoreHeader &h = Header();
    if (h.partial[sizeClass] == 0 && !NewChunk(sizeClass)) return 0;
    const uint32_t index = h.partial[sizeClass] - 1;
    ChunkRecord &c = Chunk(index);
    RecordRef ref = 0;
    if (c.freeHead != 0) {
        ref = c.freeHead;
        Set(c.freeHead, RecordAt(ref).next);
        Set(c.freeCount, c.freeCount - 1);
    } else {
        ref = RecordOf(index, c.carved, sizeClass);
        Set(c.carved, c.carved + 1);
        RecordAt(ref).sizeClass = uint8_t(sizeClass); // untouched until now: nothing to put back
        RecordAt(ref).state = RecordState(RecordFree);
    }
    if (c.freeHead == 0 && c.carved == Capacity(sizeClass)) UnlinkPartial(index, sizeClass);
    return ref;
}

// Gives one record back to its chunk (the lock held, within a step); a chunk emptied by it is
// added to `emptied`, whose pages go once the step has committed.
void GiveToChunk(RecordRef ref, std::vector<uint32_t> &emptied) {
    ElementRecord &r = RecordAt(ref);
    const unsigned sizeClass = r.sizeClass;
    const uint32_t index = ChunkOfRecord(ref);
    ChunkRecord &c = Chunk(index);
    Set(r.state, RecordState(RecordFree));
    Set(r.next, c.freeHead);
    Set(c.freeHead, ref);
    Set(c.freeCount, c.freeCount + 1);
    if (!(c.flags & ChunkHasRoom)) LinkPartial(index, sizeClass);
    if (Header().full != 0) Set(Header().full, 0);
    if (c.freeCount != c.carved) return;
    UnlinkPartial(index, sizeClass);
    StoreHeader &h = Header();
    Set(c.flags, 0);
    Set(c.nextPartial, h.freeChunks);
    Set(h.freeChunks, index + 1);
    Set(h.chunksInUse, h.chunksInUse - 1);
    emptied.push_back(index);
}

void ReleasePages(const std::vector<uint32_t> &emptied) {
    for (uint32_t index : emptied) ZpHostStoreRelease(ChunkOffset(index), ChunkBytes);
}

// ---- The calling thread's cache slot -----------------------------------------------------------

uint32_t g_forkGeneration = 0; // raised in a forked child: its threads' slots are the parent's
void ForgetSlotsInChild();

// Slots that ended threads of this process left, kept with their caches for its next threads.
struct IdleSlots {
    std::mutex mutex;
    std::vector<unsigned> slots;
    uint32_t epoch = 0;
};
IdleSlots *g_idle = new IdleSlots; // never destroyed: threads may end late

struct ThreadSlot {
    int slot = -1;
    uint32_t epoch = 0, forkGeneration = 0;
    uint16_t pid = 0;
    ~ThreadSlot() {
        if (slot < 0 || forkGeneration != g_forkGeneration) return;
        std::lock_guard guard(g_idle->mutex);
        // Kept only while it is still this process's (the end of a process frees its slots).
        if (g_idle->epoch == epoch && Slot(unsigned(slot)).pid == pid) g_idle->slots.push_back(unsigned(slot));
    }
};
thread_local ThreadSlot t_slot __attribute__((tls_model("initial-exec")));

void ForgetSlotsInChild() {
    ++g_forkGeneration;
    MakeAfreshInChild(g_idle);
}
const int forkHandler = pthread_atfork(nullptr, nullptr, ForgetSlotsInChild);

// The calling thread's slot in the current store, claimed at its first use: null when the store
// cannot be used or every slot is taken, and for the thread that runs a dead process's exit
// routines, which acts as that process: a slot claimed under its identity would be freed with
// that process's caches while this one's next thread took it up again.
CacheSlot *MySlot() {
    const uint32_t epoch = CurrentQueueEpoch();
    if (t_slot.slot >= 0 && t_slot.epoch == epoch && t_slot.forkGeneration == g_forkGeneration)
        return &Slot(unsigned(t_slot.slot));
    if (!Map() || Header().magic != StoreMagic || Header().epoch != epoch) return nullptr;
    t_slot = ThreadSlot{};
    const ZpLocalInfo identity = CurrentInfoBlock();
    if (identity.tid == ZP_EXIT_THREAD_ID) return nullptr;
    const uint16_t pid = identity.pid;
    {
        std::lock_guard guard(g_idle->mutex);
        if (g_idle->epoch != epoch) {
            g_idle->slots.clear(); // slots of a store made afresh since
            g_idle->epoch = epoch;
        }
        while (t_slot.slot < 0 && !g_idle->slots.empty()) {
            const unsigned idle = g_idle->slots.back();
            g_idle->slots.pop_back();
            if (Slot(idle).pid == pid) t_slot.slot = int(idle);
        }
    }
    if (t_slot.slot < 0) {
        LockStore();
        for (unsigned i = 0; i < CacheSlots; ++i)
            if (Slot(i).pid == 0) {
                Slot(i) = CacheSlot{};
                Atomic(reinterpret_cast<uint32_t &>(Slot(i))).store(pid, std::memory_order_release);
                t_slot.slot = int(i);
                break;
            }
        UnlockStore();
        if (t_slot.slot < 0) return nullptr;
    }
    t_slot.epoch = epoch;
    t_slot.forkGeneration = g_forkGeneration;
    t_slot.pid = pid;
    return &Slot(unsigned(t_slot.slot));
}

// Moves up to a batch of free records from the chunks into the slot's list (the lock taken).
void Refill(CacheSlot &slot, unsigned sizeClass) {
    LockStore();
    if (Header().epoch != t_slot.epoch) { // made afresh while this thread waited: its slot is gone
        UnlockStore();
        return;
    }
    CacheList &list = slot.lists[sizeClass];
    for (uint32_t i = 0, batch = Batch(sizeClass); i < batch; ++i) {
        const RecordRef ref = TakeFromChunks(sizeClass);
        if (ref == 0) {
            if (list.head == 0) Set(Header().full, 1);
            break;
        }
        Set(RecordAt(ref).next, list.head);
        Set(list.head, ref);
        Set(list.count, list.count + 1);
    }
    Commit();
    UnlockStore();
}

// Gives `count` records from the front of the slot's list back to their chunks (the lock held).
void ReturnFromList(CacheList &list, uint32_t count) {
    std::vector<uint32_t> emptied;
    for (uint32_t i = 0; i < count && list.head != 0; ++i) {
        const RecordRef ref = list.head;
        Set(list.head, RecordAt(ref).next);
        Set(list.count, list.count == 0 ? 0 : list.count - 1);
        GiveToChunk(ref, emptied);
        if (Header().undoCount + 32 > UndoEntries) Commit();
    }
    Commit();
    ReleasePages(emptied);
}

} // namespace

bool MapElementStore() { return Map(); }

ElementRecord &RecordAt(RecordRef ref) { return *reinterpret_cast<ElementRecord *>(g_base + uint64_t(ref) * 16); }

bool PrepareElementStore(uint32_t epoch) {
    if (!Map()) return false;
    StoreHeader &h = Header();
    if (h.magic == StoreMagic && h.epoch == epoch) return true;
    if (h.magic == StoreMagic) LockStore();
    uint64_t size = 0;
    void *base = nullptr;
    ZpHostStoreMap(StoreHeaderBytes, &base, &size);
    // Everything but the header's lock goes back to zero: the chunk table, the slots, the pages.
    ZpHostStoreRelease(ChunkTableOffset, size - ChunkTableOffset);
    const bool locked = h.magic == StoreMagic;
    h.undoCount = 0;
    h.size = size;
    h.chunkCount = uint32_t((size - StoreHeaderBytes) / ChunkBytes);
    h.chunksInUse = h.freeChunks = h.untouchedChunk = h.full = 0;
    for (uint32_t &first : h.partial) first = 0;
    if (!locked) h.lock.size = sizeof(ZpFSRamSem);
    h.epoch = epoch;
    Atomic(h.magic).store(StoreMagic, std::memory_order_release);
    if (locked) UnlockStore();
    return true;
}

RecordRef NewRecord(uint16_t length) {
    CacheSlot *slot = MySlot();
    if (slot == nullptr) return 0;
    const unsigned sizeClass = ClassFor(length);
    CacheList &list = slot->lists[sizeClass];
    if (list.head == 0) Refill(*slot, sizeClass);
    const RecordRef ref = list.head;
    if (ref == 0) return 0;
    ElementRecord &r = RecordAt(ref);
    Atomic(slot->held).store(ref, std::memory_order_release);
    QueueKillPoint(791);
    Atomic(r.state).store(RecordState(RecordHeld, t_slot.pid), std::memory_order_release);
    Atomic(list.head).store(r.next, std::memory_order_release);
    list.count = list.count == 0 ? 0 : list.count - 1;
    QueueKillPoint(792);
    r.length = length;
    r.reservation = 0;
    r.copy = 0;
    return ref;
}

void HoldRecord(RecordRef ref) {
    if (CacheSlot *slot = MySlot()) Atomic(slot->held).store(ref, std::memory_order_release);
}

void ReleaseHold() {
    if (CacheSlot *slot = MySlot()) Atomic(slot->held).store(0, std::memory_order_release);
}

void FreeRecord(RecordRef ref) {
    // A record taken before the store was made afresh went with the store it was in.
    if (t_slot.slot >= 0 && t_slot.epoch != CurrentQueueEpoch()) return;
    CacheSlot *slot = MySlot();
    ElementRecord &r = RecordAt(ref);
    if (slot == nullptr) { // no cache: straight back to its chunk
        LockStore();
        std::vector<uint32_t> emptied;
        GiveToChunk(ref, emptied);
        Commit();
        ReleasePages(emptied);
        UnlockStore();
        return;
    }
    const unsigned sizeClass = r.sizeClass;
    CacheList &list = slot->lists[sizeClass];
    Atomic(slot->held).store(ref, std::memory_order_release);
    r.next = list.head;
    Atomic(list.head).store(ref, std::memory_order_release);
    QueueKillPoint(793);
    ++list.count;
    Atomic(r.state).store(RecordState(RecordFree), std::memory_order_release);
    Atomic(slot->held).store(0, std::memory_order_release);
    if (list.count >= 2 * Batch(sizeClass)) {
        LockStore();
        if (Header().epoch == t_slot.epoch) ReturnFromList(list, Batch(sizeClass));
        UnlockStore();
    }
}

void ReturnCachesOf(uint16_t pid) {
    if (g_base == nullptr && !Map()) return;
    StoreHeader &h = Header();
    if (h.magic != StoreMagic || h.epoch != CurrentQueueEpoch()) return;
    LockStore();
    // Every chain first: a record that one thread had in hand may already be on another thread's
    // chain (freed there by a step that the death cut short), and is then free after this pass.
    for (unsigned i = 0; i < CacheSlots; ++i)
        if (Slot(i).pid == pid)
            for (CacheList &list : Slot(i).lists) ReturnFromList(list, UINT32_MAX);
    for (unsigned i = 0; i < CacheSlots; ++i) {
        CacheSlot &slot = Slot(i);
        if (slot.pid != pid) continue;
        // The record in hand is freed if it is still the process's: not queued, reserved or
        // already back on a list (then it was in a chain above, now free).
        const RecordRef held = slot.held;
        if (held != 0 && RecordAt(held).state == RecordState(RecordHeld, pid)) {
            std::vector<uint32_t> emptied;
            GiveToChunk(held, emptied);
            Commit();
            ReleasePages(emptied);
        }
        Set(slot.held, 0);
        Set(reinterpret_cast<uint32_t &>(slot), 0); // pid and its neighbour
        Commit();
    }
    UnlockStore();
}

uint64_t RecordsInUse() {
    if (g_base == nullptr && !Map()) return 0;
    const StoreHeader &h = Header();
    if (h.magic != StoreMagic) return 0;
    LockStore();
    uint64_t handedOut = 0;
    for (uint32_t index = 0; index < h.untouchedChunk; ++index)
        if (Chunk(index).flags & ChunkInUse) handedOut += Chunk(index).carved - Chunk(index).freeCount;
    uint64_t cached = 0;
    for (unsigned i = 0; i < CacheSlots; ++i) {
        if (Slot(i).pid == 0) continue;
        for (const CacheList &list : Slot(i).lists)
            for (RecordRef ref = list.head; ref != 0 && cached < handedOut; ref = RecordAt(ref).next) ++cached;
    }
    UnlockStore();
    return handedOut - cached;
}

bool QueryElementStore(StoreFigures *figures) {
    if (g_base == nullptr && !Map()) return false;
    const StoreHeader &h = Header();
    if (h.magic != StoreMagic) return false;
    figures->bytesInUse = uint64_t(h.chunksInUse) * ChunkBytes;
    figures->bytesLimit = uint64_t(h.chunkCount) * ChunkBytes;
    figures->full = h.full != 0;
    return true;
}

} // namespace zorp

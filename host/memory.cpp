// Segments: selectors of the arena (64 KiB each), their holders, huge objects and far pointers.
//
// Result codes: 87 for a null output, 12 for a selector that names no live segment, 5 when the
// caller does not hold the segment or it may not be given or got, 8 when no selector or no page
// is left (also a full shared-memory file system), 87 when a give names a process that is not live.
#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "host/control.h"
#include "host/handed_access.h"
#include "host/memory.h"
#include "host/process.h"
#include "zphost.h"

namespace zphost {
namespace {

constexpr size_t Page = 4096;

SegmentRecord &Record(ZpSelector s) { return Control().segments[s]; }

size_t PageRound(size_t bytes) { return (bytes + Page - 1) & ~(Page - 1); }
off_t ArenaOffset(ZpSelector s) { return off_t(s) << 16; }

uint32_t UseWord(SegmentUse use, uint16_t stashMark = 0) { return use | uint32_t(stashMark) << 16; }
uint8_t UseOf(SegmentRecord &r) { return uint8_t(r.use.load(std::memory_order_acquire)); }
void SetUse(SegmentRecord &r, SegmentUse use, uint16_t stashMark = 0) {
    r.use.store(UseWord(use, stashMark), std::memory_order_release);
}

bool Reserve(ZpSelector s, size_t from, size_t to) {
    if (to <= from) return true;
    return fallocate(ArenaFd(), 0, ArenaOffset(s) + off_t(from), off_t(to - from)) == 0;
}

// Returns the pages [from, to) of a segment (only those that were reserved: the fewer, the faster).
void Punch(ZpSelector s, size_t from, size_t to) {
    if (from < to)
        fallocate(ArenaFd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, ArenaOffset(s) + off_t(from),
                  off_t(to - from));
}

// Freed segments return their pages in batches: one hole over a run of consecutive selectors
// costs one system call and one TLB flush in every process instead of one per segment.  A segment
// whose return is deferred is in the free ring as usual; taking it again cancels the deferral
// (AllocateObject then returns its old pages itself).  Everything here runs under the allocation
// mutex, so a batch never punches a selector that has been taken meanwhile; a process that dies
// in the middle leaves the list as it was, for the next batch.
void ReturnDeferredLocked(ControlRegion &c) {
    uint16_t batch[DeferredReturns];
    unsigned n = 0;
    const unsigned listed = std::min(c.deferredCount, DeferredReturns);
    for (unsigned k = 0; k < listed; ++k)
        if (c.segments[c.deferredReturns[k]].returnDeferred) batch[n++] = c.deferredReturns[k];
    std::sort(batch, batch + n);
    n = unsigned(std::unique(batch, batch + n) - batch);
    for (unsigned k = 0; k < n;) {
        unsigned run = 1;
        while (k + run < n && batch[k + run] == batch[k] + run) ++run;
        Punch(batch[k], 0, run * SegmentSpan);
        k += run;
    }
    for (unsigned k = 0; k < n; ++k) c.segments[batch[k]].returnDeferred = 0;
    c.deferredCount = 0;
    c.deferredPages = 0;
}

// The pages that free segments keep for reuse go back as well (only when the file system is full).
void ReturnKeptLocked(ControlRegion &c) {
    for (uint32_t i = c.ringHead; i != c.ringTail; ++i) {
        SegmentRecord &r = c.segments[c.freeRing[i & (Selectors - 1)]];
        if (UseOf(r) != UseFree || r.keptPages == 0) continue;
        Punch(ZpSelector(&r - c.segments), 0, r.keptPages * Page);
        r.keptPages = 0;
        r.size = 0;
    }
    c.keptPages = 0;
}

// A freed segment keeps its pages while the kept pages stay within their limit; beyond it they are
// returned in the next batch.  A kept segment's `size` tells how many of its bytes may not be 0:
// past its size, a live segment's last page holds only zero bytes (DosReallocSeg keeps it so).
void RetireLocked(ControlRegion &c, ZpSelector s, size_t bytes) {
    const uint32_t pages = uint32_t(PageRound(bytes) / Page);
    if (c.keptPages + pages <= KeptPageLimit) {
        c.segments[s].keptPages = uint8_t(pages);
        c.keptPages += pages;
        return;
    }
    if (c.deferredCount >= DeferredReturns) ReturnDeferredLocked(c); // left full by a process that died
    c.segments[s].returnDeferred = 1;
    c.deferredReturns[c.deferredCount++] = s;
    c.deferredPages += pages;
    if (c.deferredCount == DeferredReturns || c.deferredPages >= DeferredPageLimit) ReturnDeferredLocked(c);
}

// Under the allocation mutex.  The use changes last: a process that dies in between leaves the
// selector listed twice at worst, and TakeFreeLocked skips a listing of a selector in use.
void PushFree(ControlRegion &c, ZpSelector s) {
    SegmentRecord &r = c.segments[s];
    if (!r.inRing) {
        c.freeRing[c.ringTail & (Selectors - 1)] = s;
        ++c.ringTail;
        KillPoint(630);
        r.inRing = 1;
    }
    SetUse(r, UseFree);
}

// First selector of `count` free selectors that step by 1 << shift.
ZpSelector FindFreeRun(ControlRegion &c, unsigned count) {
    unsigned step = 1u << HugeShift;
    for (unsigned first = FirstSelector; first + (count - 1) * step <= LastSelector; ++first) {
        unsigned k = 0;
        while (k < count && UseOf(c.segments[first + k * step]) == UseFree) ++k;
        if (k == count) return ZpSelector(first);
    }
    return 0;
}

// What a segment had when it was taken: pages still to be returned (stale), or pages kept, of
// which `used` bytes may not be 0.
struct Previous {
    bool stale = false;
    uint8_t keptPages = 0;
    uint32_t used = 0;
};

// A selector in a process's stash, with what its segment had when it was taken.
struct Taken {
    ZpSelector selector = 0;
    bool fresh = false; // never used before
    Previous previous;
};

// Takes a free selector off the shared list's books into the stash of the process marked (under
// the allocation mutex): its kept pages leave the shared count and a deferred return of its pages
// is cancelled (the taker returns them).
Previous ClaimLocked(ControlRegion &c, ZpSelector s, uint16_t stashMark) {
    SegmentRecord &r = c.segments[s];
    const Previous previous{r.returnDeferred != 0, r.keptPages, r.keptPages ? r.size : 0};
    r.returnDeferred = 0;
    c.keptPages -= r.keptPages;
    r.keptPages = 0;
    SetUse(r, UseStashed, stashMark);
    return previous;
}

// Never-used selectors are given while no more than ReuseDistance freed ones wait; after that,
// and once every selector has been used, the freed ones come back oldest first.  The selector is
// marked as the stash's (`mark`) before it leaves the list, so that a process that dies here
// leaves it on the list or in its stash, never lost.  False when no selector is left.
bool TakeFreeLocked(ControlRegion &c, uint16_t mark, Taken *taken) {
    for (;;) {
        const bool reuse = c.ringTail - c.ringHead > ReuseDistance || c.freshSelector > LastSelector;
        if (!reuse || c.ringHead != c.ringTail) {
            const ZpSelector s = reuse ? c.freeRing[c.ringHead & (Selectors - 1)] : c.freshSelector;
            SegmentRecord &r = c.segments[s];
            const bool free = UseOf(r) == UseFree; // else taken by a huge object
            if (free) *taken = Taken{s, !reuse, ClaimLocked(c, s, mark)};
            KillPoint(629);
            if (reuse) {
                r.inRing = 0;
                ++c.ringHead;
            } else {
                ++c.freshSelector;
            }
            if (free) return true;
            continue;
        }
        return false;
    }
}

// A taken selector goes back to the shared list without its old pages (under the allocation mutex).
void ReturnTakenLocked(ControlRegion &c, ZpSelector s, const Previous &previous) {
    if (previous.stale || previous.keptPages) Punch(s, 0, SegmentSpan);
    SegmentRecord &r = c.segments[s];
    r.size = 0;
    PushFree(c, s);
}

void ResetRecord(SegmentRecord &r) {
    r.flags = 0;
    r.head = 0;
    r.segmentCount = 0;
    r.moduleEntry = 0;
    for (auto &w : r.holders) w.store(0, std::memory_order_relaxed);
}

// A released segment goes to the shared list, keeping its pages within the limit (under the
// allocation mutex).
void RetireReleasedLocked(ControlRegion &c, ZpSelector s) {
    SegmentRecord &r = c.segments[s];
    RetireLocked(c, s, r.size);
    if (r.keptPages == 0) r.size = 0; // a segment that keeps its pages keeps its size too
    PushFree(c, s);
}

// The calling process's stash of single segments: selectors taken from the shared list in one
// batch (in the order in which the list gave them), the small segments it released and takes again
// itself (with their pages and sizes, oldest first), and segments released for the next hand-back.
// The segment records say which process's stash has each selector (UseStashed and UseReleased
// with its slot), so that whoever ends a process that died returns what its stash had.  Lock order:
// the stash's mutex, then the allocation mutex.
struct Stash {
    std::mutex mutex;
    Taken taken[StashBatch];
    unsigned takenNext = 0, takenCount = 0;
    ZpSelector kept[StashKeptSegments]; // a ring, the oldest at keptFirst
    unsigned keptFirst = 0, keptCount = 0;
    ZpSelector released[StashBatch];
    unsigned releasedCount = 0;
    uint32_t waitingSeen = 0; // freed selectors on the shared list when this process last looked
};
Stash g_stash;

uint16_t OwnStashMark() { return uint16_t(OwnSlot() + 1); }

void EmptyStash() { g_stash.takenNext = g_stash.takenCount = g_stash.keptCount = g_stash.releasedCount = 0; }

// Under the stash's mutex: the oldest kept segment, taken as it was left (its pages reserved and
// holding zero bytes past its size).
ZpSelector TakeKept(Previous *previous) {
    const ZpSelector s = g_stash.kept[g_stash.keptFirst];
    g_stash.keptFirst = (g_stash.keptFirst + 1) % StashKeptSegments;
    --g_stash.keptCount;
    SegmentRecord &r = Record(s);
    SetUse(r, UseStashed, OwnStashMark());
    *previous = Previous{false, uint8_t(PageRound(r.size) / Page), r.size};
    return s;
}

// Under both mutexes: the kept segments go to the shared list (a full file system wants their pages).
void HandBackKeptLocked(ControlRegion &c) {
    for (; g_stash.keptCount > 0; --g_stash.keptCount) {
        RetireReleasedLocked(c, g_stash.kept[g_stash.keptFirst]);
        g_stash.keptFirst = (g_stash.keptFirst + 1) % StashKeptSegments;
    }
}

// Under both mutexes.
void HandBackReleasedLocked(ControlRegion &c) {
    for (unsigned k = 0; k < g_stash.releasedCount; ++k) {
        RetireReleasedLocked(c, g_stash.released[k]);
        KillPoint(623);
    }
    g_stash.releasedCount = 0;
    g_stash.waitingSeen = c.ringTail - c.ringHead;
}

// Under the stash's mutex: hands back the released segments and what is left of the last batch
// (never-used selectors that the freed ones now come before), then takes a new batch.
void RefillStash(ControlRegion &c) {
    SharedLock lock(c.allocMutex);
    for (unsigned k = g_stash.takenNext; k < g_stash.takenCount; ++k)
        ReturnTakenLocked(c, g_stash.taken[k].selector, g_stash.taken[k].previous);
    KillPoint(624);
    HandBackReleasedLocked(c);
    unsigned n = 0;
    while (n < StashBatch && TakeFreeLocked(c, OwnStashMark(), &g_stash.taken[n])) ++n;
    g_stash.waitingSeen = c.ringTail - c.ringHead;
    g_stash.takenNext = 0;
    g_stash.takenCount = n;
}

// The next selector for a single segment (0 when none is left), still UseStashed until it has
// its holder.  The process's own kept segments come first once more than ReuseDistance of them
// wait (and when nothing else is left).  Otherwise the freed selectors come before never-used ones
// as soon as more than ReuseDistance wait, as they would without the stash (counting those handed
// back by this process; other processes' frees count from the next look at the shared list on).
ZpSelector TakeFromStash(Previous *previous) {
    ControlRegion &c = Control();
    std::lock_guard<std::mutex> lock(g_stash.mutex);
    if (g_stash.keptCount > ReuseDistance) return TakeKept(previous);
    const bool empty = g_stash.takenNext == g_stash.takenCount;
    if (empty ||
        (g_stash.taken[g_stash.takenNext].fresh && g_stash.waitingSeen + g_stash.releasedCount > ReuseDistance))
        RefillStash(c);
    if (g_stash.takenNext == g_stash.takenCount) return g_stash.keptCount ? TakeKept(previous) : 0;
    const Taken &t = g_stash.taken[g_stash.takenNext++];
    *previous = t.previous;
    return t.selector;
}

// A single segment whose last hold has gone joins the calling process's stash, still with its
// pages and size: a small one is kept (the oldest kept one making room when they are many), a
// larger one or the one that made room waits for the next hand-back, in one batch.  The caller
// has marked it released, as its own.
void ReleaseToStash(ZpSelector s) {
    ResetRecord(Record(s));
    KillPoint(622);
    std::lock_guard<std::mutex> lock(g_stash.mutex);
    if (PageRound(Record(s).size) <= StashKeptSegmentPages * Page) {
        if (g_stash.keptCount < StashKeptSegments) {
            g_stash.kept[(g_stash.keptFirst + g_stash.keptCount++) % StashKeptSegments] = s;
            return;
        }
        std::swap(s, g_stash.kept[g_stash.keptFirst]); // the newest takes the oldest's place
        g_stash.keptFirst = (g_stash.keptFirst + 1) % StashKeptSegments;
    }
    g_stash.released[g_stash.releasedCount++] = s;
    if (g_stash.releasedCount == StashBatch) {
        SharedLock allocLock(Control().allocMutex);
        HandBackReleasedLocked(Control());
    }
}

// Reserves pages; when the file system is full, every page that free segments still have (those
// of this process's stash included) is returned first and the reservation is tried once more.
bool ReserveReturningDeferred(ZpSelector s, size_t from, size_t to) {
    if (Reserve(s, from, to)) return true;
    {
        std::lock_guard<std::mutex> stashLock(g_stash.mutex);
        SharedLock lock(Control().allocMutex);
        HandBackReleasedLocked(Control());
        HandBackKeptLocked(Control());
        ReturnDeferredLocked(Control());
        ReturnKeptLocked(Control());
        for (unsigned k = g_stash.takenNext; k < g_stash.takenCount; ++k) {
            Taken &t = g_stash.taken[k];
            if (t.previous.stale || t.previous.keptPages) Punch(t.selector, 0, SegmentSpan);
            t.previous = Previous{};
        }
    }
    return Reserve(s, from, to);
}

// Releases an object whose last hold has gone.  Its first selector turns from allocated to released
// by CAS: a reaper that finds a segment left without holders by a process that died before it
// released it does the same, and only one of them goes on.
void ReleaseObject(ZpSelector head, uint32_t allocated) {
    ControlRegion &c = Control();
    SegmentRecord &h = c.segments[head];
    if (uint8_t(allocated) != UseAllocated ||
        !h.use.compare_exchange_strong(allocated, UseWord(UseReleased, OwnStashMark()), std::memory_order_acq_rel))
        return;
    KillPoint(621);
    if (h.moduleEntry) ModuleSegmentReleased().Run(h.moduleEntry - 1u, head);
    if (h.segmentCount <= 1) {
        ReleaseToStash(head);
        return;
    }
    const unsigned count = h.segmentCount;
    // Huge objects are rare and are found by a search of the records: they go back at once.
    SharedLock lock(c.allocMutex);
    for (unsigned k = 0; k < count; ++k) {
        ZpSelector s = ZpSelector(head + (k << HugeShift));
        SegmentRecord &r = c.segments[s];
        RetireLocked(c, s, r.size);
        if (r.keptPages == 0) r.size = 0;
        PushFree(c, s); // free before its `head` goes: never taken for a segment left unreleased
        ResetRecord(r);
    }
}

bool Holds(SegmentRecord &r, unsigned slot) { return HolderBit(r, slot); }

// The change record in SegmentRecord::hold: who makes the change (slot + 1), whether the slots
// it changes are recorded yet, and each of them (slot + 1, 0 = none) with its bit before.
constexpr unsigned DoerShift = 16, RecordedShift = 26, FirstShift = 27, SecondShift = 38;
constexpr uint64_t SlotField = 0x3FF;
unsigned DoerOf(uint64_t hold) { return unsigned((hold >> DoerShift) & SlotField); }
bool Changing(uint64_t hold) { return (hold >> DoerShift) != 0; }

uint64_t SlotRecord(SegmentRecord &r, unsigned slot, unsigned shift) {
    if (slot == NoSlot) return 0;
    return uint64_t(slot + 1) << shift | uint64_t(Holds(r, slot)) << (shift + 10);
}

// The count that the bits give: the count before the change, plus what the change did to each
// slot it recorded.
uint32_t CountAfter(SegmentRecord &r, uint64_t hold) {
    int64_t count = HolderCountOf(hold);
    if ((hold >> RecordedShift) & 1)
        for (unsigned shift : {FirstShift, SecondShift})
            if (const unsigned field = unsigned((hold >> shift) & SlotField))
                count += int64_t(Holds(r, field - 1)) - int64_t((hold >> (shift + 10)) & 1);
    return uint32_t(count);
}

void ReleaseIfLast(ZpSelector head, uint32_t count) {
    if (count == 0) ReleaseObject(head, Record(head).use.load(std::memory_order_acquire));
}

// Ends a change whose maker died, from the word it left (nothing if the word has moved on).
void RepairHoldChange(ZpSelector head, uint64_t hold) {
    SegmentRecord &r = Record(head);
    const uint32_t count = CountAfter(r, hold);
    if (r.hold.compare_exchange_strong(hold, count, std::memory_order_acq_rel)) ReleaseIfLast(head, count);
}

// The hold lock is held for a few stores; a holder that is not running is waited for by yielding,
// and one whose process has died is repaired here.
void WaitForHoldChange(ZpSelector head, uint64_t hold, unsigned spins) {
    if (spins % 64 != 63) {
        __builtin_ia32_pause();
        return;
    }
    if (!SlotIsAlive(DoerOf(hold) - 1))
        RepairHoldChange(head, hold);
    else
        sched_yield();
}

} // namespace

uint16_t AllocateObject(unsigned slot, std::span<const uint32_t> sizes, uint16_t flags, ZpSelector *first) {
    ControlRegion &c = Control();
    const unsigned count = unsigned(sizes.size());
    ZpSelector head = 0;
    // No heap for the common single segment.
    Previous single;
    std::vector<Previous> several(count > 1 ? count : 0);
    Previous *previous = count > 1 ? several.data() : &single;
    auto selector = [&](unsigned k) { return ZpSelector(head + (k << HugeShift)); };
    if (count == 1) {
        head = TakeFromStash(&single);
        if (!head) return ZP_ERROR_NOT_ENOUGH_MEMORY;
        KillPoint(626);
    } else {
        SharedLock lock(c.allocMutex);
        head = FindFreeRun(c, count);
        if (!head) return ZP_ERROR_NOT_ENOUGH_MEMORY;
        for (unsigned k = 0; k < count; ++k) previous[k] = ClaimLocked(c, selector(k), OwnStashMark());
    }
    // Old pages that are not kept go first, so that the bytes start as 0; kept pages are cleared
    // here.  Pages are reserved outside the lock; a full file system gives the selectors back.
    for (unsigned k = 0; k < count; ++k) {
        const size_t needed = PageRound(sizes[k]);
        const size_t kept = previous[k].keptPages * Page;
        if (previous[k].stale) Punch(selector(k), 0, SegmentSpan);
        std::memset(ArenaBase() + ArenaOffset(selector(k)), 0, std::min<size_t>(previous[k].used, needed));
        Punch(selector(k), needed, kept);
        if (!ReserveReturningDeferred(selector(k), kept, needed)) {
            for (unsigned j = 0; j <= k; ++j) Punch(selector(j), 0, PageRound(sizes[j]));
            SharedLock lock(c.allocMutex);
            for (unsigned j = 0; j < count; ++j) ReturnTakenLocked(c, selector(j), j <= k ? Previous{} : previous[j]);
            return ZP_ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    for (unsigned k = 0; k < count; ++k) {
        SegmentRecord &r = c.segments[selector(k)];
        r.size = sizes[k];
        r.flags = flags & (ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE);
        r.head = k ? head : 0;
        r.segmentCount = k ? 0 : uint16_t(count);
        r.moduleEntry = 0;
        for (auto &w : r.holders) w.store(0, std::memory_order_relaxed);
    }
    KillPoint(627);
    SegmentRecord &h = c.segments[head];
    SetHolderBit(h, slot, true);
    h.hold.store(1, std::memory_order_release);
    KillPoint(628);
    for (unsigned k = 0; k < count; ++k) SetUse(c.segments[selector(k)], UseAllocated);
    *first = head;
    return ZP_NO_ERROR;
}

bool BeginHoldChange(ZpSelector head, unsigned first, unsigned second) {
    SegmentRecord &r = Record(head);
    const uint64_t doer = uint64_t(OwnSlot() + 1) << DoerShift;
    uint64_t hold = r.hold.load(std::memory_order_acquire);
    for (unsigned spins = 0;; ++spins, hold = r.hold.load(std::memory_order_acquire)) {
        if (Changing(hold)) {
            WaitForHoldChange(head, hold, spins);
            continue;
        }
        if (HolderCountOf(hold) == 0) return false; // being released: it never gains a holder again
        if (r.hold.compare_exchange_weak(hold, hold | doer, std::memory_order_acquire)) break;
    }
    KillPoint(601);
    // Only the holder of the lock writes the word or the bits now.
    r.hold.store(hold | doer | 1ull << RecordedShift | SlotRecord(r, first, FirstShift) |
                     SlotRecord(r, second, SecondShift),
                 std::memory_order_relaxed);
    KillPoint(602);
    return true;
}

void FinishHoldChange(ZpSelector head) {
    SegmentRecord &r = Record(head);
    const uint32_t count = CountAfter(r, r.hold.load(std::memory_order_relaxed));
    r.hold.store(count, std::memory_order_release);
    ReleaseIfLast(head, count);
}

HoldResult AddHolder(ZpSelector head, unsigned slot) {
    SegmentRecord &r = Record(head);
    if (Holds(r, slot))
        return HolderCountOf(r.hold.load(std::memory_order_acquire)) ? HoldResult::AlreadyHeld : HoldResult::NotLive;
    if (!BeginHoldChange(head, slot, NoSlot)) return HoldResult::NotLive;
    const bool first = !Holds(r, slot); // else another thread of it was first
    if (first) {
        SetHolderBit(r, slot, true);
        KillPoint(603);
    }
    FinishHoldChange(head);
    return first ? HoldResult::Added : HoldResult::AlreadyHeld;
}

bool RemoveHolder(ZpSelector head, unsigned slot) {
    SegmentRecord &r = Record(head);
    if (!Holds(r, slot) || !BeginHoldChange(head, slot, NoSlot)) return false;
    const bool held = Holds(r, slot);
    if (held) {
        SetHolderBit(r, slot, false);
        KillPoint(604);
    }
    FinishHoldChange(head);
    return held;
}

unsigned ReleaseSegmentsOf(unsigned slot) {
    ControlRegion &c = Control();
    unsigned released = 0;
    if (slot == OwnSlot()) { // the records below say what the stash had
        std::lock_guard<std::mutex> lock(g_stash.mutex);
        EmptyStash();
    }
    // Its holds, what its stash had, and what it left half made or half released.  A record is
    // put right before its holds go (a huge object's first selector comes before its others).
    std::vector<ZpSelector> left;
    for (unsigned s = FirstSelector; s <= LastSelector; ++s) {
        SegmentRecord &r = c.segments[s];
        // A change of holders that it left half made is ended first, its count put right.
        if (const uint64_t hold = r.hold.load(std::memory_order_acquire);
            Changing(hold) && DoerOf(hold) == slot + 1 && slot != OwnSlot())
            RepairHoldChange(ZpSelector(s), hold);
        const uint32_t word = r.use.load(std::memory_order_acquire);
        if (word == UseWord(UseStashed, uint16_t(slot + 1)) || word == UseWord(UseReleased, uint16_t(slot + 1))) {
            if (uint8_t(word) == UseReleased || !SegmentIsLive(ZpSelector(s))) {
                left.push_back(ZpSelector(s));
                continue;
            }
            SetUse(r, UseAllocated); // it died once the object was made, before it said so
        } else if (uint8_t(word) == UseAllocated && r.head == 0 && r.hold.load(std::memory_order_acquire) == 0) {
            // Left without holders by a process that died before it released it (the CAS on the
            // very word read here goes no further once anyone else has released it).
            ReleaseObject(ZpSelector(s), word);
            ++released;
            continue;
        }
        if (r.head == 0 && Holds(r, slot) && RemoveHolder(ZpSelector(s), slot)) ++released;
    }
    if (left.empty()) return released;
    SharedLock lock(c.allocMutex);
    for (ZpSelector s : left) {
        SegmentRecord &r = c.segments[s];
        if (UseOf(r) == UseReleased) {
            RetireReleasedLocked(c, s);
        } else {
            // Still stashed, or half made: its pages are unknown.
            ResetRecord(r);
            ReturnTakenLocked(c, s, Previous{true});
        }
    }
    return released;
}

namespace {

void EmptyStashAfterFork() {
    // The parent's stash stays the parent's (the records name its slot); the child starts empty.
    new (&g_stash.mutex) std::mutex();
    EmptyStash();
}
const RegisterHook forkHook(AfterForkHooks(), &EmptyStashAfterFork);

} // namespace

HookList<unsigned, ZpSelector> &ModuleSegmentReleased() {
    static constinit HookList<unsigned, ZpSelector> hooks;
    return hooks;
}

HookList<ZpSelector> &ModuleSegmentFreed() {
    static constinit HookList<ZpSelector> hooks;
    return hooks;
}

void MarkModuleData(ZpSelector selector, unsigned entry) { Record(selector).moduleEntry = uint8_t(entry + 1); }

namespace {

// DosGetSeg, or with `handed` ZpHostHandSeg: the calling process becomes a holder of a gettable
// segment (a holder may get any segment it holds); a handed access is kept beside that hold.
[[gnu::always_inline]] inline uint16_t GetAccess(ZpSelector selector, bool handed) {
    if (!SegmentIsLive(selector)) return ZP_ERROR_INVALID_ACCESS;
    const ZpSelector head = HeadOf(selector);
    const unsigned slot = CurrentIdentity().slot;
    bool heldBefore = Holds(Record(head), slot);
    if (!heldBefore) {
        if (!(Record(head).flags & ZP_SEG_GETTABLE)) return ZP_ERROR_ACCESS_DENIED;
        const HoldResult added = AddHolder(head, slot);
        if (added == HoldResult::NotLive) return ZP_ERROR_INVALID_ACCESS;
        heldBefore = added == HoldResult::AlreadyHeld; // another thread of the process got it first
    }
    // A dead process's exit routines get plain holds: its handed accesses ended with it.
    if ((handed || (heldBefore && AnyHandedAccess())) && slot == OwnSlot()) {
        if (handed)
            BeginHandedAccess(head, heldBefore);
        else
            NoteHoldBeside(head);
    }
    return ZP_NO_ERROR;
}

} // namespace

} // namespace zphost

using namespace zphost;

extern "C" {

void *ZpFarToPointer(ZpFarPtr pointer) {
    if (EnterService() != ZP_NO_ERROR) return nullptr;
    ZpSelector s = ZP_SELECTOROF(pointer);
    if (!SegmentIsLive(s)) return nullptr;
    return ArenaBase() + (size_t(s) << 16) + ZP_OFFSETOF(pointer);
}

uint16_t DosAllocSeg(uint16_t size, ZpSelector *selector, uint16_t flags) {
    if (uint16_t rc = EnterService("DosAllocSeg")) return rc;
    if (!selector) return ZP_ERROR_INVALID_PARAMETER;
    const uint32_t bytes = size ? size : uint32_t(SegmentSpan);
    return AllocateObject(CurrentIdentity().slot, {&bytes, 1}, flags, selector);
}

uint16_t DosAllocHuge(uint16_t count, uint16_t partialSize, ZpSelector *selector, uint16_t maxCount, uint16_t flags) {
    if (uint16_t rc = EnterService("DosAllocHuge")) return rc;
    (void)maxCount; // the object never grows in place, so no selectors are kept for growth
    if (!selector) return ZP_ERROR_INVALID_PARAMETER;
    unsigned segments = unsigned(count) + (partialSize ? 1u : 0u);
    if (segments == 0) return ZP_ERROR_INVALID_PARAMETER;
    if (FirstSelector + (segments - 1) * (1u << HugeShift) > LastSelector) return ZP_ERROR_NOT_ENOUGH_MEMORY;
    std::vector<uint32_t> sizes(count, uint32_t(SegmentSpan));
    if (partialSize) sizes.push_back(partialSize);
    return AllocateObject(CurrentIdentity().slot, sizes, flags, selector);
}

uint16_t DosGetHugeShift(uint16_t *shift) {
    if (uint16_t rc = EnterService("DosGetHugeShift")) return rc;
    if (!shift) return ZP_ERROR_INVALID_PARAMETER;
    *shift = HugeShift;
    return ZP_NO_ERROR;
}

uint16_t DosReallocSeg(uint16_t size, ZpSelector selector) {
    if (uint16_t rc = EnterService("DosReallocSeg")) return rc;
    if (!SegmentIsLive(selector)) return ZP_ERROR_INVALID_ACCESS;
    SegmentRecord &r = Record(selector);
    // A huge object's segments are resized only as a whole, which the host does not offer.
    if (r.head != 0 || r.segmentCount > 1 || !Holds(r, CurrentIdentity().slot)) return ZP_ERROR_ACCESS_DENIED;
    size_t newSize = size ? size : SegmentSpan;
    size_t oldPages = PageRound(r.size), newPages = PageRound(newSize);
    if (newPages > oldPages && !ReserveReturningDeferred(selector, oldPages, newPages)) {
        Punch(selector, oldPages, newPages);
        return ZP_ERROR_NOT_ENOUGH_MEMORY;
    }
    if (newPages < oldPages) Punch(selector, newPages, oldPages);
    // The bytes cut off within the new last page become 0, as a reused segment expects of them.
    if (newSize < r.size)
        std::memset(ArenaBase() + ArenaOffset(selector) + newSize, 0, std::min<size_t>(r.size, newPages) - newSize);
    r.size = uint32_t(newSize);
    return ZP_NO_ERROR;
}

uint16_t DosFreeSeg(ZpSelector selector) {
    if (uint16_t rc = EnterService("DosFreeSeg")) return rc;
    if (!SegmentIsLive(selector)) return ZP_ERROR_INVALID_ACCESS;
    if (HeadOf(selector) != selector) return ZP_ERROR_ACCESS_DENIED; // only the first frees a huge object
    const Identity &id = CurrentIdentity();
    // A handed access ends first, and the hold the process has besides then stays (not for a
    // dead process whose exit routines run here: it had its own).
    if (AnyHandedAccess() && id.slot == OwnSlot() && EndHandedAccess(selector)) return ZP_NO_ERROR;
    bool moduleData = Record(selector).moduleEntry != 0;
    if (!RemoveHolder(selector, id.slot)) return ZP_ERROR_ACCESS_DENIED;
    if (moduleData && id.slot == OwnSlot()) ModuleSegmentFreed().Run(selector);
    return ZP_NO_ERROR;
}

uint16_t DosGetSeg(ZpSelector selector) {
    if (uint16_t rc = EnterService("DosGetSeg")) return rc;
    return GetAccess(selector, false);
}

uint16_t ZpHostHandSeg(ZpSelector selector) {
    if (uint16_t rc = EnterService()) return rc;
    return GetAccess(selector, true);
}

uint16_t DosGiveSeg(ZpSelector selector, uint16_t pid, ZpSelector *recipientSelector) {
    if (uint16_t rc = EnterService("DosGiveSeg")) return rc;
    if (!recipientSelector) return ZP_ERROR_INVALID_PARAMETER;
    if (!SegmentIsLive(selector)) return ZP_ERROR_INVALID_ACCESS;
    ZpSelector head = HeadOf(selector);
    SegmentRecord &r = Record(head);
    if (!Holds(r, CurrentIdentity().slot) || !(r.flags & ZP_SEG_GIVEABLE)) return ZP_ERROR_ACCESS_DENIED;
    if (!ProcessIsLive(pid)) return ZP_ERROR_INVALID_PARAMETER;
    unsigned target = Control().pidSlot[pid] - 1u;
    HoldResult held = AddHolder(head, target);
    if (held == HoldResult::NotLive) return ZP_ERROR_INVALID_ACCESS;
    std::atomic_thread_fence(std::memory_order_seq_cst); // the new hold is seen before the phase is read
    // A reaper that began to end the target after our check releases its holds from the table it
    // scans; re-check, so that a hold added behind its scan is taken back.
    if (held == HoldResult::Added &&
        PhaseOf(Control().slots[target].state.load(std::memory_order_seq_cst)) != SlotLive) {
        RemoveHolder(head, target);
        return ZP_ERROR_INVALID_PARAMETER;
    }
    *recipientSelector = selector;
    return ZP_NO_ERROR;
}

uint16_t DosSizeSeg(ZpSelector selector, uint32_t *size) {
    if (uint16_t rc = EnterService("DosSizeSeg")) return rc;
    if (!size) return ZP_ERROR_INVALID_PARAMETER;
    if (!SegmentIsLive(selector)) return ZP_ERROR_INVALID_ACCESS;
    *size = SegmentSize(selector);
    return ZP_NO_ERROR;
}

uint16_t ZpHostSegmentHolders(ZpSelector selector, uint16_t *holders) {
    if (uint16_t rc = EnterService()) return rc;
    if (!holders) return ZP_ERROR_INVALID_PARAMETER;
    *holders = SegmentIsLive(selector) ? uint16_t(HolderCountOf(Record(HeadOf(selector)).hold.load())) : 0;
    return ZP_NO_ERROR;
}

uint16_t ZpHostQueryCounts(ZpHostCounts *counts) {
    if (uint16_t rc = EnterService()) return rc;
    if (!counts) return ZP_ERROR_INVALID_PARAMETER;
    ControlRegion &c = Control();
    ZpHostCounts n{};
    {
        TableLock lock;
        for (const ProcessSlot &p : c.slots)
            if (PhaseOf(p.state.load(std::memory_order_acquire)) != SlotFree) ++n.processes;
        for (unsigned i = 0; i < c.sessionCount; ++i)
            if (c.sessions[i].references > 0) ++n.sessions;
    }
    for (unsigned s = FirstSelector; s <= LastSelector; ++s) {
        if (SegmentIsLive(ZpSelector(s))) {
            ++n.segmentsInUse;
            if (c.segments[s].head == 0 && HolderBit(c.segments[s], InstanceSlot)) ++n.instanceHolds;
        } else if (UseOf(c.segments[s]) != UseAllocated) {
            ++n.segmentsFree;
        }
    }
    *counts = n;
    return ZP_NO_ERROR;
}

} // extern "C"

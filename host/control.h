// The control region of a host instance: one shared file mapped by every attached process, with the
// process table, the session table, the segment table and the named module data.  Every record is
// defined here once; the layout version below changes whenever one of them does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host/shared_mutex.h"
#include "zphost.h"

namespace zphost {

constexpr uint32_t LayoutVersion = 10;
constexpr uint64_t ControlMagic = 0x5A4F525043544C31ull; // "ZORPCTL1"

constexpr unsigned ProcessSlots = 512;
// The last slot is never a process's: its hold bits are the holds of the instance itself, which a
// kept instance's keeper passes on when its process ends, for the next keeper to take up.
constexpr unsigned InstanceSlot = ProcessSlots - 1;
constexpr unsigned HolderWords = ProcessSlots / 64;
constexpr unsigned Selectors = 65536;
constexpr ZpSelector FirstSelector = 2;     // 0 is null, 1 means "no segment" to the library
constexpr ZpSelector LastSelector = 0xFFFC; // 0xFFFD..0xFFFF look like keeper requests
constexpr unsigned HugeShift = 3;
constexpr unsigned MaxSessions = 255;
constexpr unsigned ExitRoutines = 16;
constexpr unsigned SymbolLength = 126;
constexpr unsigned ModulePaths = 128;
constexpr unsigned PathLength = 510;
constexpr unsigned ModuleDataEntries = 64;
constexpr unsigned ModuleDataNameLength = 64;
constexpr size_t SegmentSpan = 65536; // arena bytes per selector
constexpr size_t ArenaSize = SegmentSpan * Selectors;
// A freed selector is given again only once this many later frees wait behind it (never-used
// selectors are given meanwhile), and then oldest first.
constexpr uint32_t ReuseDistance = 64;
// Free segments keep up to this many pages (128 MiB) reserved and mapped, so that taking one of
// them again costs no reservation, page fault or zeroing by the kernel.  Freed selectors come
// back only after all those freed before them, so a busy queue keeps warm only while the freed
// segments waiting their turn fit this budget (a drained backlog of half the selectors, one page
// each, stays warm).  Beyond it, every allocation reserves pages and every free returns them,
// each a call for which all the instance's processes take the arena file's lock.  Only pages
// that a backlog used are kept, and a full file system gets them all back before an allocation
// fails.
constexpr uint32_t KeptPageLimit = 32768;
// Freed segments beyond that return their pages later, in one batch (bounds the pages held back).
constexpr unsigned DeferredReturns = 256;
constexpr uint32_t DeferredPageLimit = 512;
// Each process takes free selectors from the shared free list, and hands back the segments it
// releases, this many at a time: the allocation mutex is taken once per batch, not per segment.
constexpr unsigned StashBatch = 16;
// A process takes the small single segments it released again itself, oldest first once more than
// ReuseDistance of them wait, with their pages still reserved and mapped: a process that pulls
// and frees elements all day touches only records and pages that its own processor last wrote,
// and writes nothing shared.  At most StashKeptSegments of them, each of at most
// StashKeptSegmentPages pages (so at most 640 KiB per process) wait so; older ones, and larger
// segments, go to the shared free list in batches as above.
constexpr unsigned StashKeptSegments = ReuseDistance + StashBatch;
constexpr uint32_t StashKeptSegmentPages = 2;

// Bytes of the instance lock file that carry open-file-description locks.
constexpr off_t DaemonLockByte = 0;
constexpr off_t SlotLockBase = 16; // slot s is alive while byte SlotLockBase + s is locked

// What a selector is used for: the low byte of SegmentRecord::use.  It becomes and stops being
// UseFree only under the allocation mutex; the other changes are made by the process whose stash
// has the selector, or by a CAS.  For the stash states, the high 16 bits of `use` hold the slot + 1
// of the process whose stash has it, so that the state and the owner change in one step.
enum SegmentUse : uint8_t {
    UseFree = 0,      // on the shared free list, or never used
    UseAllocated = 1, // a segment (live while it has a holder, released by whoever sees its
                      // last holder go)
    UseStashed = 2,   // in the stash of a process, to be allocated, or taken by that process
                      // for an object it is making (until the object has a holder)
    UseReleased = 3,  // released by that process (a single segment goes into its stash, and
                      // its pages go back when the stash is handed back)
};

// A segment's holders change under a small lock in its `hold` word, which carries the holder
// count in its low 16 bits (> 0 means live) and, while a change is made, a record of it in the
// bits above: the process that makes it and, once recorded, the one or two slots whose hold bits
// it changes with their bits before.  The count is written only when the change ends (in the same
// store that ends it), so a process killed in the middle leaves a record from which whoever finds
// it (a thread that waits for the lock, or the end of the dead process) puts the count right.
constexpr uint64_t HoldCountMask = 0xFFFF;
inline uint32_t HolderCountOf(uint64_t hold) { return uint32_t(hold & HoldCountMask); }

// One selector.  A hold is never added to a segment whose count reached 0: it is being released.
// A huge allocation's holders are kept on its first selector; the other segments name it in `head`.
// Each record has a pair of cache lines to itself, so that busy segments never share one.
struct alignas(128) SegmentRecord {
    std::atomic<uint64_t> hold; // holder count | change record << 16 (see above)
    uint32_t size;              // bytes, 1..65536 (kept by a free segment that keeps its
                                // pages, and by one released into a stash)
    uint16_t flags;             // ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE
    uint16_t head;              // first selector of the huge object, 0 = this one
    uint16_t segmentCount;      // segments of the object (on its first selector)
    uint8_t inRing;             // listed in the free ring (under the allocation mutex)
    uint8_t moduleEntry;        // module data entry + 1, 0 = none
    uint8_t returnDeferred;     // free, its pages not yet returned (under the allocation mutex)
    uint8_t keptPages;          // free, its first pages kept for reuse (under the allocation mutex)
    uint8_t reserved[2];
    std::atomic<uint32_t> use; // a SegmentUse | stash owner's slot + 1 << 16
    uint32_t reserved2;
    std::atomic<uint64_t> holders[HolderWords]; // bit s = process slot s holds it
};
static_assert(offsetof(SegmentRecord, size) == 8 && offsetof(SegmentRecord, use) == 24);
static_assert(offsetof(SegmentRecord, holders) == 32 && sizeof(SegmentRecord) == 128);

// Process slot phases (low byte of ProcessSlot::state).
enum SlotPhase : uint32_t { SlotFree = 0, SlotLive = 1, SlotEnding = 2 };
// state = phase | reaper slot << 16 | reaper pid << 32 (who ends it while phase is SlotEnding)
inline uint64_t SlotState(uint32_t phase, uint16_t reaperSlot = 0, uint16_t reaperPid = 0) {
    return phase | (uint64_t(reaperSlot) << 16) | (uint64_t(reaperPid) << 32);
}
inline uint32_t PhaseOf(uint64_t state) { return uint32_t(state & 0xFF); }

// ProcessSlot::normalExit.  A process that exits normally while another process stays leaves
// the removal of the instance to the others (ExitLeftRemoval): the last one to exit waits for
// such processes to die and ends them, instead of taking them for processes that stay.
enum ExitStep : uint32_t { ExitNone = 0, ExitBegun = 1, ExitLeftRemoval = 2 };

struct ExitEntry {
    uint16_t modulePath; // index into ControlRegion::modulePaths
    char symbol[SymbolLength];
};
static_assert(sizeof(ExitEntry) == 128);

struct ProcessSlot {
    std::atomic<uint64_t> state;
    uint16_t pid;
    uint16_t parentPid;
    uint16_t session;
    uint16_t exitCount; // written by the process itself only
    int32_t linuxPid;
    std::atomic<uint32_t> normalExit;  // an ExitStep: how far the process is in a normal exit
    std::atomic<uint32_t> endAttempts; // claims by reapers: a routine that kills its reaper
                                       // is not run a third time
    uint32_t daemon;                   // 1 once the process took the daemon lock
    SharedMutex running;               // held for ever by the thread that attached (see SlotSeemsAlive)
    ExitEntry exits[ExitRoutines];
};
static_assert(offsetof(ProcessSlot, running) == 32 && sizeof(ProcessSlot) == 72 + 128 * ExitRoutines);

// The last daemon (holder of the daemon lock) that died without stopping, kept for the next one
// to report that it recovered the instance.
struct DeadDaemon {
    uint16_t pid; // 0 = none
    uint16_t reserved;
    int32_t linuxPid;
};
static_assert(sizeof(DeadDaemon) == 8);

struct SessionRecord {
    int32_t linuxSession; // getsid() of the processes with this number
    uint16_t references;  // live processes with it
    uint16_t used;        // 1 once given out
};
static_assert(sizeof(SessionRecord) == 8);

enum ModuleDataState : uint32_t { DataFree = 0, DataInitialising = 1, DataReady = 2 };
struct ModuleDataEntry {
    std::atomic<uint32_t> state;
    uint16_t selector;
    uint16_t creatorPid; // while initialising
    char name[ModuleDataNameLength];
};
static_assert(sizeof(ModuleDataEntry) == 72);

struct ModulePath {
    uint16_t length; // 0 = unused
    char path[PathLength];
};
static_assert(sizeof(ModulePath) == 512);

struct ControlRegion {
    uint64_t magic;
    uint32_t layoutVersion;
    uint32_t regionSize;
    uint32_t ownerUid;
    uint8_t majorVersion, minorVersion;
    uint8_t maxFullScreen, maxWindowed, maxGraphical;
    uint8_t sessionCount; // session numbers 1..sessionCount
    uint16_t globalInfoSelector;
    uint16_t pidCursor;               // last process ID given (under the table lock)
    std::atomic<uint16_t> kept;       // 1: the instance outlives its processes (ZpHostSetKept)
    std::atomic<uint32_t> endedCount; // processes ended so far (wakes waiters)
    SharedMutex moduleMutex;          // module data entries and module paths
    // Every allocation and release takes the allocation mutex: it and what it guards have cache
    // lines of their own, away from the fields above that every process reads.
    alignas(64) SharedMutex allocMutex; // free ring, UseFree, kept pages, deferred returns
    uint32_t ringHead, ringTail;        // free-running indices into freeRing
    uint32_t keptPages;                 // pages kept by free segments
    uint16_t freshSelector;             // next never-used selector
    uint16_t reserved1;
    uint32_t deferredCount;                    // entries of deferredReturns
    uint32_t deferredPages;                    // pages they may still have
    alignas(64) uint16_t freeRing[Selectors];  // freed selectors, oldest first
    uint16_t deferredReturns[DeferredReturns]; // freed selectors whose pages are still reserved
    uint16_t pidSlot[65536];                   // process ID -> slot + 1 (under the table lock)
    SessionRecord sessions[MaxSessions];
    DeadDaemon deadDaemon; // under the table lock
    // Bit n of the set: session number n was given to another Linux session and the library has
    // not yet taken note (ZpHostTakeReusedSessions).
    std::atomic<uint32_t> reusedSessions[(MaxSessions + 1) / 32];
    ModuleDataEntry moduleData[ModuleDataEntries];
    ModulePath modulePaths[ModulePaths];
    ProcessSlot slots[ProcessSlots];
    SegmentRecord segments[Selectors];
};
// The first 16 bytes say which layout an instance has: every build reads them the same way.
static_assert(offsetof(ControlRegion, layoutVersion) == 8 && offsetof(ControlRegion, regionSize) == 12);
static_assert(offsetof(ControlRegion, allocMutex) % 64 == 0 && offsetof(ControlRegion, freeRing) % 64 == 0);
static_assert(offsetof(ControlRegion, reusedSessions) % 4 == 0 && sizeof(ControlRegion::reusedSessions) == 32);
static_assert(offsetof(ControlRegion, slots) % 8 == 0);
static_assert(offsetof(ControlRegion, segments) % 8 == 0);

// The calling process's mappings (valid once attached; set by the instance code only).
extern ControlRegion *g_controlRegion;
extern unsigned char *g_arenaBase;
inline ControlRegion &Control() { return *g_controlRegion; }
inline unsigned char *ArenaBase() { return g_arenaBase; }
int ArenaFd();

} // namespace zphost

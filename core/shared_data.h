// ZORPAPI's shared data segment: one copy for every process of the instance (module shared data
// of the host, created and initialised by the first process that uses the library), and the
// second small segment with CallerInfo.  Fields lie in the order the system defines; far pointers
// refer to shared memory, never native addresses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zorpapi.h"

namespace zorp {

// The registry fields of the shared data that an update may change, as the update journal keeps
// them from before the update.
struct RegistryFields {
    ZpSelector subcomSegment, exitSegment, functionSegment, macroSegment;
    ZpFarPtr functionHead, macroHead, subcomHead, exitHead;
    uint16_t macroCount, macroSelected;
};
static_assert(sizeof(RegistryFields) == 28);

// The record of the registry update in progress, kept in the shared data so that the next holder
// of the global lock can finish or undo the update of a holder that died (core/update_journal.h).
// Segments that the update allocated are released if it is undone; segments that it lets go of are
// released only once it stands, so that an undo always finds them.
constexpr uint16_t UpdateJournalLayout = 1;  // raised whenever this record's layout changes
constexpr unsigned JournalSegmentRoom = 256; // 239 macro images and a registry segment fit
enum class UpdateState : uint16_t { Idle = 0, Active = 1, Standing = 2 };
struct UpdateJournal {
    uint16_t layout; // UpdateJournalLayout
    UpdateState state;
    uint16_t registry;  // which registry: the selector variable's index, 0 to 3
    ZpSelector segment; // its segment when the update began (0, or 1, for none)
    uint16_t usedBytes; // the bytes it had in use then
    uint16_t preserved; // how many of them the undo segment holds (0 = none)
    uint16_t createdCount, createdDone;
    uint16_t releaseCount, releaseDone;
    RegistryFields before;
    ZpSelector created[JournalSegmentRoom];  // allocated and given to the keeper by the update
    ZpSelector releases[JournalSegmentRoom]; // to be let go of once the update stands
};
static_assert(offsetof(UpdateJournal, before) == 20 && sizeof(UpdateJournal) == 48 + 4 * JournalSegmentRoom,
              "layout of the update journal");

// The queue-space update in progress (queues/queue_admin.cpp), kept so that the next holder of
// the queue-space lock can undo a creation or finish a deletion whose holder died.  `update` is
// written last when an update begins and first when it ends.
enum class QueueUpdate : uint16_t { None = 0, Create = 1, Delete = 2 };
struct QueueSpaceJournal {
    QueueUpdate update;
    uint16_t step;         // a deletion: the steps done
    ZpFarPtr header;       // the queue made (0 until its block is taken) or deleted
    ZpFarPtr previous;     // the queue before it in its session's chain
    ZpFarPtr sessionQueue; // a creation: its session's queue
    ZpFarPtr nameEntry;    // its name entry and the entry's name block (0 = none)
    ZpFarPtr nameBlock;
    uint16_t nameSize;
    ZpSelector lockSegment;     // its lock (a creation: 0 until taken)
    uint32_t generation;        // a deletion: the lock's generation before
    ZpSelector keptLocksBefore; // a creation: the first kept lock before
    uint16_t lockWasKept;       // a creation: 1 = its lock is a kept one, 0 = a new segment
    uint16_t highestBefore;     // a creation: the session queue's highestNumber before
    uint16_t reserved;
};
static_assert(offsetof(QueueSpaceJournal, nameSize) == 24 && offsetof(QueueSpaceJournal, generation) == 28 &&
                  sizeof(QueueSpaceJournal) == 40,
              "layout of the queue-space journal");

struct SharedData {
    ZpFSRamSem globalLock;      // registries' lock
    ZpSelector subcomSegment;   // 0 = no segment
    ZpSelector exitSegment;     // 0 = no segment
    ZpSelector functionSegment; // 0 = no segment
    ZpSelector macroSegment;    // 1 = no segment
    ZpFarPtr functionHead;
    uint16_t functionLoadCodes[2]; // 40, 50
    char listSeparator[2];         // "\n"
    char formatterDigits[17];      // "0123456789ABCDEF"

    // Macrospace.
    ZpFarPtr macroHead;
    uint16_t macroCount;
    uint16_t macroSelected;
    char macroSignature[13];   // "ZORPKIT 4.00"
    char interpreterModule[5]; // "ZORP"
    char interpreterEntry[8];  // "ZORPKIT"
    char translateOption[4];   // "//T"

    // Queues.  Every queue operation writes the presence list head and the queue lock, and reads
    // the fields between and after them: each group has cache lines of its own.
    ZpFarPtr presenceHead;
    alignas(64) ZpFarPtr queueNameHead;
    ZpFarPtr sessionTable;
    ZpSelector queueSegment; // 0 until INITQUEUES
    uint16_t queueSegmentSize;
    // Written by every reservation of an element that has no ID yet: away from the state and the
    // epoch that every queue call of every process reads.
    uint64_t reservationSerial; // last reservation ID issued; 0 = none yet (atomic)
    alignas(64) ZpFSRamSem queueLock;
    alignas(64) uint16_t queueState; // QueueSpaceUnavailable or QueueSpaceBuilt (atomic access: QueueState())
    uint16_t keeperPid;              // 0 = no keeper known (atomic access: KeeperPid())
    uint8_t sessionCount;
    char sessionNameFormat[24];  // "\ZPQUEUE\SESSION\%d\%d"
    char generatedNameFormat[8]; // "S%dQ%d"
    char reservedQueueName[8];   // "SESSION"
    char systemQueueName[16];    // "\ZPQUEUE\SYSTEM"
    char sessionNamePrefix[18];  // "\ZPQUEUE\SESSION\"
    uint32_t queueEpoch;         // raised when the keeper's process ends and the queue
                                 // space is reset; kept across the reset (queue lock held)
    ZpSelector freeQueueLocks;   // locks of deleted queues, kept for new ones (through
                                 // QueueLock::nextFree; queue lock held)
    uint16_t adoptingPid;        // a new keeper taking up a kept instance's holds; 0 = none
                                 // (both locks held)

    // Subcommand and exit handlers.
    ZpFarPtr subcomHead;
    ZpFarPtr exitHead;
    uint16_t handlerLoadCodes[2]; // 50, 50
    char dumpSeparator[52];       // 50 full stops and "\n"
    char dumpSeparatorEnd[52];    // the same text, for the closing line
    char dumpNameLine[40];        // "name   :%12s          procaddr:%u\n"
    char dumpModuleLine[40];      // "dllname:%12s          modhand :%u\n"
    char dumpProcedureLine[40];   // "dllproc:%12s          drop    :%u\n"
    char dumpSessionLine[40];     // "Session:%12u          Pid     :%u\n"
    char dumpEmptyModule[1];      // ""
    char dumpEmptyProcedure[1];   // ""

    // Raised by every change of the function registry and of the handler registries (global lock
    // held) and read without the lock by calls that keep resolved addresses (core/call_cache.h);
    // back to 0 with everything else when the keeper's process ends (the queue epoch tells).
    alignas(64) uint32_t functionGeneration;
    uint32_t handlerGeneration;
    UpdateJournal journal;          // the registry update in progress (global lock held)
    QueueSpaceJournal queueJournal; // the queue-space update in progress (queue-space lock held)

    // What a process checks before it uses data made by another: both written when the data are
    // created and never changed.  A process whose library has another layout refuses the data.
    uint32_t layoutVersion; // SharedDataLayout
    uint32_t layoutSize;    // sizeof(SharedData)
};
// Raised whenever the layout of SharedData (or of a record inside it) changes.
constexpr uint32_t SharedDataLayout = 2;

// The second shared segment: who holds the global lock.
struct __attribute__((packed)) CallerInfo {
    ZpFarPtr localInfo; // start of the holder's per-process information block
    ZpSelector localSelector;
    ZpSelector globalSelector;
};
static_assert(sizeof(CallerInfo) == 8);

// The calling process's view of the two segments, obtained on the library's first use in the
// process (not at load, so that a program can name its host instance first).  Shared() is asked
// many times in every operation: after the first it costs one load.
extern std::atomic<SharedData *> g_sharedData;
SharedData &ObtainShared();
inline SharedData &Shared() {
    if (SharedData *data = g_sharedData.load(std::memory_order_acquire)) return *data;
    return ObtainShared();
}
CallerInfo &Caller();
// The undo segment: where an update keeps the bytes of its registry segment that it changes in
// place (65,536 bytes, one copy for the instance, used under the global lock).
unsigned char *UndoBytes();

// The lock holder's process ID and session number, read through CallerInfo (valid only while the
// global lock is held).
uint16_t CallerPid();
uint16_t CallerSession();

// `keeperPid` of a kept instance whose keeper's process has ended: the instance holds what the
// keeper held until the next keeper takes it up.  Never a process ID; every use of the keeper
// returns its family's attach code meanwhile.
constexpr uint16_t KeptUnattended = 0xFFFF;

// The selectors of the library's three module data segments (shared data, CallerInfo, the undo
// segment), which a kept instance keeps with the keeper's holds.
constexpr unsigned SharedSegmentCount = 3;
const ZpSelector *SharedSegmentSelectors();

// The queue space's state once INITQUEUES has built it; QueueSpaceUnavailable before.
constexpr uint16_t QueueSpaceBuilt = 1;

// Shared words read without a lock, with acquire and release order.
inline uint16_t QueueState() { return std::atomic_ref<uint16_t>(Shared().queueState).load(std::memory_order_acquire); }
inline void SetQueueState(uint16_t v) {
    std::atomic_ref<uint16_t>(Shared().queueState).store(v, std::memory_order_release);
}
inline uint16_t KeeperPid() { return std::atomic_ref<uint16_t>(Shared().keeperPid).load(std::memory_order_acquire); }
inline void SetKeeperPid(uint16_t v) {
    std::atomic_ref<uint16_t>(Shared().keeperPid).store(v, std::memory_order_release);
}

// Writes the initial values of every field (used when the data are created, and when the
// keeper's process has ended and the instance returns to its initial state).
void InitialiseSharedData(SharedData &data);

} // namespace zorp

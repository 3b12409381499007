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

struct SharedData {
    ZpFSRamSem globalLock;             // registries' lock
    ZpSelector subcomSegment;          // 0 = no segment
    ZpSelector exitSegment;            // 0 = no segment
    ZpSelector functionSegment;        // 0 = no segment
    ZpSelector macroSegment;           // 1 = no segment
    ZpFarPtr functionHead;
    uint16_t functionLoadCodes[2];     // 40, 50
    char listSeparator[2];             // "\n"
    char formatterDigits[17];          // "0123456789ABCDEF"

    // Macrospace.
    ZpFarPtr macroHead;
    uint16_t macroCount;
    uint16_t macroSelected;
    char macroSignature[13];           // "ZORPKIT 4.00"
    char interpreterModule[5];         // "ZORP"
    char interpreterEntry[8];          // "ZORPKIT"
    char translateOption[4];           // "//T"

    // Queues.  Every queue operation writes the presence list head and the queue lock, and reads
    // the fields between and after them: each group has cache lines of its own.
    ZpFarPtr presenceHead;
    alignas(64) ZpFarPtr queueNameHead;
    ZpFarPtr sessionTable;
    ZpSelector queueSegment;           // 0 until INITQUEUES
    uint16_t queueSegmentSize;
    alignas(64) ZpFSRamSem queueLock;
    alignas(64) uint16_t queueState;   // 1000 = not built, 1 = built (atomic access: QueueState())
    uint16_t keeperPid;                // 0 = no keeper known (atomic access: KeeperPid())
    uint8_t sessionCount;
    char sessionNameFormat[24];        // "\ZPQUEUE\SESSION\%d\%d"
    char generatedNameFormat[8];       // "S%dQ%d"
    char reservedQueueName[8];         // "SESSION"
    char systemQueueName[16];          // "\ZPQUEUE\SYSTEM"
    char sessionNamePrefix[18];        // "\ZPQUEUE\SESSION\"
    uint32_t queueEpoch;               // raised when the keeper's process ends and the queue
                                       // space is reset; kept across the reset (queue lock held)
    ZpSelector freeQueueLocks;         // locks of deleted queues, kept for new ones (through
                                       // QueueLock::nextFree; queue lock held)
    uint16_t reservedQueueWord;
    uint64_t reservationSerial;        // last reservation ID issued; 0 = none yet (atomic)

    // Subcommand and exit handlers.
    ZpFarPtr subcomHead;
    ZpFarPtr exitHead;
    uint16_t handlerLoadCodes[2];      // 50, 50
    char dumpSeparator[52];            // 50 full stops and "\n"
    char dumpSeparatorEnd[52];         // the same text, for the closing line
    char dumpNameLine[40];             // "name   :%12s          procaddr:%u\n"
    char dumpModuleLine[40];           // "dllname:%12s          modhand :%u\n"
    char dumpProcedureLine[40];        // "dllproc:%12s          drop    :%u\n"
    char dumpSessionLine[40];          // "Session:%12u          Pid     :%u\n"
    char dumpEmptyModule[1];           // ""
    char dumpEmptyProcedure[1];        // ""
};

// The second shared segment: who holds the global lock.
struct __attribute__((packed)) CallerInfo {
    ZpFarPtr localInfo;                // start of the holder's per-process information block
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

// The lock holder's process ID and session number, read through CallerInfo (valid only while the
// global lock is held).
uint16_t CallerPid();
uint16_t CallerSession();

// Shared words read without a lock, with acquire and release order.
inline uint16_t QueueState() { return std::atomic_ref<uint16_t>(Shared().queueState).load(std::memory_order_acquire); }
inline void SetQueueState(uint16_t v) { std::atomic_ref<uint16_t>(Shared().queueState).store(v, std::memory_order_release); }
inline uint16_t KeeperPid() { return std::atomic_ref<uint16_t>(Shared().keeperPid).load(std::memory_order_acquire); }
inline void SetKeeperPid(uint16_t v) { std::atomic_ref<uint16_t>(Shared().keeperPid).store(v, std::memory_order_release); }

// Writes the initial values of every field (used when the data are created, and when the
// keeper's process has ended and the instance returns to its initial state).
void InitialiseSharedData(SharedData &data);

} // namespace zorp

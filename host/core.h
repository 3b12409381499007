// What the files of the host core (instance, processes, memory, exit lists, reaper) need from one
// another.  Included by host/ only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "control.h"
#include "internal.h"

// Thread-local data read on every call: the initial-exec model spares a __tls_get_addr call each
// time (a few bytes of the static TLS reserve, which also covers a library loaded later).
#define ZP_FAST_TLS __attribute__((tls_model("initial-exec")))

namespace zphost {

// ---- instance.cpp ----
// Opens the instance's lock file and returns it with an flock held; creates or checks the control
// region and the arena and maps them (at the same addresses as before, in a forked child).
// 0 or a host result code (the reason is printed on stderr).
uint16_t OpenInstance(int *lockFd);
// Removes every file of the instance (the caller holds the flock of the lock file).
void RemoveInstanceFiles();
// Prints a message about the instance on stderr, once per process for each text.
void ReportInstanceProblem(const std::string &message);
std::string InstanceName();

// ---- process.cpp ----
// The slot of the calling process itself (not the identity of an exit thread).
uint16_t OwnSlot();
uint16_t OwnPid();
uint16_t ParentPidOf(const Identity &identity);
// True while the process in `slot` holds its liveness lock (the caller's own slot counts).
bool SlotIsAlive(unsigned slot);
// The calling thread acts as `identity` (exit routines of a dead process); null ends that.
void SetIdentityOverride(const Identity *identity);
// Serialises changes of the process and session tables across the instance (recursive within a
// process).
class TableLock {
public:
    TableLock();
    ~TableLock();
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};
// Frees a process's slot once it has been ended: its session reference and its process ID.
void FreeSlot(unsigned slot);

// ---- memory.cpp ----
// Asked on every use of a far pointer, hence inline.
inline bool SelectorInRange(ZpSelector selector) { return selector >= kFirstSelector && selector <= kLastSelector; }
inline ZpSelector HeadOf(ZpSelector selector) {
    const uint16_t head = Control().segments[selector].head;
    return head ? head : selector;
}
inline bool SegmentIsLive(ZpSelector selector) {
    return SelectorInRange(selector) && HolderCountOf(Control().segments[HeadOf(selector)].hold.load(std::memory_order_acquire)) > 0;
}
inline uint32_t SegmentSize(ZpSelector selector) { return Control().segments[selector].size; }
// Allocates an object of `count` segments (sizes 1..65536 each) held by `slot`.
uint16_t AllocateObject(unsigned slot, std::span<const uint32_t> sizes, uint16_t flags,
                        ZpSelector *first);
enum class HoldResult { Added, AlreadyHeld, NotLive };
HoldResult AddHolder(ZpSelector head, unsigned slot);
// False when `slot` did not hold it.  The last hold releases the object.
bool RemoveHolder(ZpSelector head, unsigned slot);
// A change of an object's holders (SegmentRecord::hold): BeginHoldChange takes the object's hold
// lock and records the slots whose bits the change may set or clear (`second` may be kNoSlot);
// false, nothing taken, when the object is not live.  Between the two, only the holder changes
// the object's hold bits (SetHolderBit).  FinishHoldChange sets the count from the bits and ends
// the change; the last hold gone releases the object.
constexpr unsigned kNoSlot = 0x3FF;
bool BeginHoldChange(ZpSelector head, unsigned first, unsigned second);
void FinishHoldChange(ZpSelector head);
inline bool HolderBit(const SegmentRecord &r, unsigned slot) {
    return r.holders[slot / 64].load(std::memory_order_acquire) & (1ull << (slot % 64));
}
inline void SetHolderBit(SegmentRecord &r, unsigned slot, bool held) {
    std::atomic<uint64_t> &word = r.holders[slot / 64];
    const uint64_t bits = word.load(std::memory_order_relaxed), bit = 1ull << (slot % 64);
    word.store(held ? bits | bit : bits & ~bit, std::memory_order_release);
}
// Releases every hold of `slot` and returns the free selectors its stash had (a process that has
// been ended); the number of objects whose hold it released.
unsigned ReleaseSegmentsOf(unsigned slot);
// In a forked child: an empty stash.
void MemoryAfterFork();
// Ties a segment to a module data entry, so that its release clears the entry.
void MarkModuleData(ZpSelector selector, unsigned entry);

// ---- module_data.cpp ----
// The last hold of a module data segment has gone: the entry is free for a fresh creation.
void ModuleDataReleased(unsigned entry, ZpSelector selector);
// The calling process let go of a module data segment.
void ModuleDataForget(ZpSelector selector);
// A forked child that has just attached: hold the module data its parent held.
void ModuleDataAfterForkAttach(unsigned slot);

// ---- exit_list.cpp ----
struct ExitRoutineName {
    std::string path, symbol;
};
std::vector<ExitRoutineName> SnapshotExitList(unsigned slot);
// Runs the routines on a dedicated thread of this process acting as `identity`.
void RunExitRoutines(const std::vector<ExitRoutineName> &routines, const Identity &identity,
                     uint16_t terminationCode);
void ClearExitList(unsigned slot);

// ---- reaper.cpp ----
// Ends the process of a slot that the caller has claimed (phase kSlotEnding) with TryClaim (in
// reaper.cpp) or ClaimOwnSlot, which count the end as in progress in this process.
void EndClaimedProcess(unsigned slot);
// Claims the calling process's own slot for its end (the last process at its normal exit).
bool ClaimOwnSlot();
uint16_t EndDeadProcessesNow(uint16_t *ended);
// True when some other slot holds a dead process that nobody is ending.
bool AnyDeadProcess();
// Ends the dead processes on a thread of this process (started unless one runs) and returns at once.
void RepairInBackground();
void StopReaperThread();
void ReaperAfterFork();
// Waits (at most a few seconds) until no thread of this process is ending a process.
void WaitForEndsInProgress();

// ---- info.cpp ----
void InfoAfterFork();
// Frees the calling thread's per-process information segment (at thread end).
void InfoThreadEnded();

} // namespace zphost

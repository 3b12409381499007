// The bracket of every registry export.  ApiEnter takes the global lock and records the caller;
// ApiAttach makes sure the keeper has built the queue space (or, once it is known, that its
// process still lives) and gains access to the registry segments; ApiLeave releases the lock.
// Termination signals are held while the lock is held, so that a signal never ends the process
// halfway through a change of a registry.
#include "core/api_bracket.h"

#include <atomic>
#include <cstring>

#include "core/keeper_channel.h"
#include "core/shared_data.h"
#include "core/update_journal.h"

namespace zorp {

void ApiEnter() {
    DosExitList(0x81, ExitCleanup);
    SharedData &data = Shared();
    DosFSRamSemRequest(&data.globalLock, -1);
    // Held from the take on, not while waiting, so that a process stuck waiting can still be ended.
    DosHoldSignal(1);
    ZpSelector globalSelector = 0, localSelector = 0;
    DosGetInfoSeg(&globalSelector, &localSelector);
    CallerInfo &caller = Caller();
    caller.globalSelector = globalSelector;
    caller.localSelector = localSelector;
    caller.localInfo = ZP_MAKEFAR(localSelector, 0);
    // A previous holder that died in the middle of an update left the journal busy.
    if (data.globalLock.count == 1) RepairIfInterrupted(data);
}

uint16_t ApiAttach() {
    // A known keeper whose process has died holds registries that are about to vanish: they are
    // neither read nor changed until the instance has been reset and a new keeper runs.
    if (KeeperPid() == 0) {
        if (EnsureQueueSpace() == 0) return 1;
    } else if (KeeperGone()) {
        ZpHostReportNoKeeper("the keeper's process has died");
        return 1;
    }
    SharedData &data = Shared();
    DosGetSeg(data.subcomSegment);
    DosGetSeg(data.exitSegment);
    DosGetSeg(data.functionSegment);
    DosGetSeg(data.macroSegment);
    return 0;
}

bool KeptWithoutKeeper() { return KeeperPid() == KeptUnattended; }

void AwaitKeptKeepersEnd() {
    constexpr int32_t KeeperEndWaitMs = 5000; // its exit routines take the locks, nothing more
    const uint16_t keeper = KeeperPid();
    if (keeper == 0 || keeper == KeptUnattended || ZpHostInstanceKept() == 0 || ZpHostProcessAlive(keeper) != 0) return;
    ZpHostWaitEnded(keeper, KeeperEndWaitMs);
}

void ApiLeave() {
    DosFSRamSemClear(&Shared().globalLock);
    DosHoldSignal(0);
}

} // namespace zorp

// Runs for an ending process (on the host's exit thread, with the ending process's identity):
// if that process holds the global lock, however often it took it, the lock is freed.
extern "C" void ExitCleanup(uint16_t) {
    ZpSelector globalSelector = 0, localSelector = 0;
    DosGetInfoSeg(&globalSelector, &localSelector);
    uint16_t endingPid = 0;
    if (const void *block = ZpFarToPointer(ZP_MAKEFAR(localSelector, 0)))
        std::memcpy(&endingPid, block, sizeof endingPid);

    ZpFSRamSem &lock = zorp::Shared().globalLock;
    const uint16_t ownerPid = std::atomic_ref<uint16_t>(lock.ownerPid).load(std::memory_order_acquire);
    if (endingPid != 0 && ownerPid == endingPid) {
        DosFSRamSemRequest(&lock, -1);
        while (lock.count != 0)
            if (DosFSRamSemClear(&lock) != 0) break;
    }
    DosExitList(ZP_EXLST_EXIT, nullptr);
}

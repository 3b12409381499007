// The normal exit of an attached process, after which the last process removes the instance
// (unless it is kept).
#include <chrono>
#include <cstdlib>
#include <thread>

#include "host/control.h"
#include "host/hook_list.h"
#include "host/instance.h"
#include "host/process.h"
#include "host/reaper.h"

namespace zphost {
namespace {

enum class Others { None, Leaving, Staying };

// Under the table lock: the other live processes, if any, and whether one of them stays (rather
// than being in a normal exit that has left the instance's removal to the others).
Others OtherProcesses() {
    ControlRegion &c = Control();
    Others found = Others::None;
    for (unsigned s = 0; s < ProcessSlots; ++s) {
        if (s == OwnSlot() || PhaseOf(c.slots[s].state.load(std::memory_order_acquire)) == SlotFree || !SlotIsAlive(s))
            continue;
        if (c.slots[s].normalExit.load() != ExitLeftRemoval) return Others::Staying;
        found = Others::Leaving;
    }
    return found;
}

// A normal exit: marked in the slot, so that the routines see ZP_TC_EXIT.  Processes that exit at
// the same time decide in turn under the table lock: one that sees another process staying leaves
// the removal to it (a reaper ends it once it is gone); the last one waits until those that left
// have died, ends the dead ones and itself, and removes the instance unless it is kept.
void OnProcessExit() {
    if (!IsAttached()) return;
    StopReaperThread();
    ControlRegion &c = Control();
    ProcessSlot &own = c.slots[OwnSlot()];
    own.normalExit.store(ExitBegun);
    WaitForEndsInProgress();
    // Bounded: a process that left but does not die must not keep this one from exiting.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            TableLock lock;
            Others others = OtherProcesses();
            if (others == Others::Staying ||
                (others == Others::Leaving && std::chrono::steady_clock::now() >= deadline)) {
                own.normalExit.store(ExitLeftRemoval);
                return;
            }
            if (others == Others::None) {
                uint16_t ended = 0;
                EndDeadProcessesNow(&ended);
                if (ClaimOwnSlot()) EndClaimedProcess(OwnSlot());
                // A kept instance stays, with what it holds, for the next process.
                if (!c.kept.load(std::memory_order_acquire) && StillInInstanceFiles()) RemoveInstanceFiles();
                LeaveRemovedInstance();
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// At the first attach of the process (a forked child inherits the registration).
void InstallExitHook(unsigned, bool) {
    static bool installed = false; // under the attach lock
    if (installed) return;
    atexit(OnProcessExit);
    installed = true;
}
const RegisterHook attachHook(AttachHooks(), &InstallExitHook);

} // namespace
} // namespace zphost

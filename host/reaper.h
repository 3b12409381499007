// Ending processes (reaper.cpp): claiming a dead process's slot, ending it, the repair and
// reaper threads.  Included by host/ only.
#pragma once

#include <cstdint>

namespace zphost {

// Ends the process of a slot that the caller has claimed (phase SlotEnding) with TryClaim (in
// reaper.cpp) or ClaimOwnSlot, which count the end as in progress in this process.
void EndClaimedProcess(unsigned slot);
// Claims the calling process's own slot for its end (the last process at its normal exit).
bool ClaimOwnSlot();
uint16_t EndDeadProcessesNow(uint16_t *ended);
void StopReaperThread();
// Waits (at most a few seconds) until no thread of this process is ending a process.
void WaitForEndsInProgress();

} // namespace zphost

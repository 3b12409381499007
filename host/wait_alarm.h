// Wake-ups at a deadline for waits that sleep without a time limit of their own (wait_alarm.cpp):
// a futex sleep with a timeout always ends with EINTR when a signal handler runs, one without a
// timeout is restarted by the kernel after a handler installed with SA_RESTART, which is what an
// interruptible wait needs.  Included by host/ only.
#pragma once

#include <cstdint>
#include <ctime>

namespace zphost {

// Wakes every sleeper on `word` once CLOCK_MONOTONIC passes `deadline`, unless cancelled first.
// Returns a ticket for CancelWake.
uint64_t WakeAt(uint32_t *word, const timespec &deadline);
void CancelWake(uint64_t ticket);
// True once CLOCK_MONOTONIC has passed `deadline`.
bool Passed(const timespec &deadline);

} // namespace zphost

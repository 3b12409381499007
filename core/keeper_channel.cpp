// The keeper channel: one request per element of the keeper's system queue.  A queue service that
// is short of memory (334) is retried for about five seconds; any other failure ends the attempt
// at once, so a missing keeper is reported without delay.  Whoever waits for the keeper, or
// finds it known, also watches its process: its death ends the wait and every later use.
#include "core/keeper_channel.h"

#include <chrono>

#include "core/shared_data.h"

namespace zorp {

namespace {

constexpr int QueueShortAttempts = 50;
constexpr uint32_t QueueShortPauseMs = 100;
constexpr int BuildReadings = 50;
constexpr uint32_t BuildPauseMs = 100;
constexpr int32_t KeeperWatchSliceMs = 200; // a waiter looks at the keeper's process this often

// Calls `attempt` until it reports anything but 334, at most QueueShortAttempts times, pausing
// after each 334.  Returns the last result.
template <typename Attempt>
uint16_t RetryWhileQueueShort(Attempt attempt) {
    uint16_t rc = ZP_ERROR_QUE_NO_MEMORY;
    for (int i = 0; i < QueueShortAttempts; ++i) {
        rc = attempt();
        if (rc != ZP_ERROR_QUE_NO_MEMORY) break;
        DosSleep(QueueShortPauseMs);
    }
    return rc;
}

// OpenKeeperQueue that also tells who owns the queue, so that a wait for the keeper can watch it.
uint16_t OpenKeeperQueueOf(uint16_t *handleOut, uint16_t *ownerOut) {
    uint16_t ownerPid = 0, handle = 0;
    if (RetryWhileQueueShort([&] { return DosOpenQueue(&ownerPid, &handle, KeeperQueueName); }) != 0) return 0;
    const uint16_t keeper = KeeperPid();
    if (keeper != 0 && keeper != ownerPid) {
        DosCloseQueue(handle); // a queue of that name, but not the keeper's
        return 0;
    }
    *handleOut = handle;
    *ownerOut = ownerPid;
    return 1;
}

// KeeperRequest that also tells who owns the queue that took the request.
uint16_t SendKeeperRequest(uint16_t request, uint16_t data, uint16_t *ownerOut) {
    uint16_t handle = 0;
    if (OpenKeeperQueueOf(&handle, ownerOut) == 0) return 0;
    if (WriteKeeperQueue(handle, request, data) == 0) {
        DosCloseQueue(handle);
        return 0;
    }
    return DosCloseQueue(handle) == 0 ? 1 : 0;
}

// True when process `pid` has died; its ending is then started on a thread of its own.  A kept
// instance waiting for its next keeper has no keeper's process to end.
bool Dead(uint16_t pid) {
    if (pid == KeptUnattended) return true;
    if (ZpHostProcessAlive(pid) != 0) return false;
    ZpHostRepairInBackground();
    return true;
}

} // namespace

uint16_t OpenKeeperQueue(uint16_t *handleOut) {
    uint16_t owner = 0;
    return OpenKeeperQueueOf(handleOut, &owner);
}

uint16_t WriteKeeperQueue(uint16_t handle, uint16_t request, uint16_t data) {
    return RetryWhileQueueShort([&] { return DosWriteQueue(handle, request, data, 0, 0); }) == 0 ? 1 : 0;
}

uint16_t KeeperRequest(uint16_t request, uint16_t data) {
    uint16_t owner = 0;
    return SendKeeperRequest(request, data, &owner);
}

uint16_t FreeViaKeeper(uint16_t selector) {
    // Between two keepers of a kept instance, the instance itself holds what the keeper held.
    if (KeeperPid() == KeptUnattended) return ZpHostReleaseInstanceHold(selector) == 0 ? 1 : 0;
    return KeeperRequest(KeeperFreeSelector, selector);
}

uint16_t EnsureQueueSpace() {
    if (QueueState() == QueueSpaceBuilt) return 1;
    uint16_t keeper = 0;
    if (SendKeeperRequest(KeeperBuildQueues, 0, &keeper) == 0) {
        ZpHostReportNoKeeper("the keeper queue \\QUEUES\\ZPQUEUE cannot be opened or written");
        return 0;
    }
    for (int i = 0; i < BuildReadings; ++i) {
        if (QueueState() == QueueSpaceBuilt) return 1;
        if (Dead(keeper)) { // it will never build it
            ZpHostReportNoKeeper("the keeper's process died before it built the queue space");
            return 0;
        }
        DosSleep(BuildPauseMs);
    }
    ZpHostReportNoKeeper("the keeper did not build the queue space in time");
    return 0;
}

bool InKeepersProcess() {
    ZpPidInfo caller{};
    return DosGetPID(&caller) == 0 && caller.pid == KeeperPid();
}

bool KeeperGone() {
    const uint16_t keeper = KeeperPid();
    return keeper != 0 && Dead(keeper);
}

uint16_t WaitWhileKeeperLives(uint32_t *semaphore, int64_t deadline) {
    for (;;) {
        int32_t slice = KeeperWatchSliceMs;
        if (deadline >= 0) {
            const int64_t left = deadline - MonotonicMilliseconds();
            if (left <= 0) return ZP_ERROR_SEM_TIMEOUT;
            if (left < slice) slice = int32_t(left);
        }
        const uint16_t rc = ZpHostSemWaitInterruptible(semaphore, slice);
        if (rc != ZP_ERROR_SEM_TIMEOUT) return rc;
        // No keeper known means the queue space was reset meanwhile: the waiter finds that itself.
        const uint16_t keeper = KeeperPid();
        if (keeper != 0 && Dead(keeper)) return QueueSystemFailure;
    }
}

int64_t MonotonicMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace zorp

// The keeper channel: one request per element of the keeper's system queue.  A queue service that
// is short of memory (334) is retried for about five seconds; any other failure ends the attempt
// at once, so a missing keeper is reported without delay.
#include "core/keeper_channel.h"

#include "core/shared_data.h"

namespace zorp {

namespace {

constexpr const char *KeeperQueueName = "\\QUEUES\\ZPQUEUE";
constexpr int QueueShortAttempts = 50;
constexpr uint32_t QueueShortPauseMs = 100;
constexpr int BuildReadings = 50;
constexpr uint32_t BuildPauseMs = 100;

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

} // namespace

uint16_t OpenKeeperQueue(uint16_t *handleOut) {
    uint16_t ownerPid = 0, handle = 0;
    if (RetryWhileQueueShort([&] { return DosOpenQueue(&ownerPid, &handle, KeeperQueueName); }) != 0) return 0;
    const uint16_t keeper = KeeperPid();
    if (keeper != 0 && keeper != ownerPid) {
        DosCloseQueue(handle); // a queue of that name, but not the keeper's
        return 0;
    }
    *handleOut = handle;
    return 1;
}

uint16_t WriteKeeperQueue(uint16_t handle, uint16_t request, uint16_t data) {
    return RetryWhileQueueShort([&] { return DosWriteQueue(handle, request, data, 0, 0); }) == 0 ? 1 : 0;
}

uint16_t KeeperRequest(uint16_t request, uint16_t data) {
    uint16_t handle = 0;
    if (OpenKeeperQueue(&handle) == 0) return 0;
    if (WriteKeeperQueue(handle, request, data) == 0) {
        DosCloseQueue(handle);
        return 0;
    }
    return DosCloseQueue(handle) == 0 ? 1 : 0;
}

uint16_t FreeViaKeeper(uint16_t selector) { return KeeperRequest(KeeperFreeSelector, selector); }

uint16_t EnsureQueueSpace() {
    if (QueueState() == 1) return 1;
    if (KeeperRequest(KeeperBuildQueues, 0) == 0) {
        ZpHostReportNoKeeper("the keeper queue \\QUEUES\\ZPQUEUE cannot be opened or written");
        return 0;
    }
    for (int i = 0; i < BuildReadings; ++i) {
        if (QueueState() == 1) return 1;
        DosSleep(BuildPauseMs);
    }
    ZpHostReportNoKeeper("the keeper did not build the queue space in time");
    return 0;
}

} // namespace zorp

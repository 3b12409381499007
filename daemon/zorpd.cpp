// zorpd: the system process of a host instance.  It keeps the instance alive, ends dead processes
// (the reaper), and loads ZORPINIT, whose one-time initialisation starts the keeper thread here.
// It prints one line beginning with "ready" once the keeper queue exists, and runs until SIGINT or
// SIGTERM, which stop it with status 0; its end releases everything held for the instance.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "zphost.h"

namespace {

const char KeeperQueueName[] = "\\QUEUES\\ZPQUEUE";

const char *InstanceName() {
    const char *name = std::getenv("ZORP_INSTANCE");
    return name != nullptr && *name != '\0' ? name : "default";
}

// True once the keeper queue exists and belongs to this process.
bool KeeperQueueReady(uint16_t ownPid) {
    uint16_t owner = 0, queue = 0;
    if (DosOpenQueue(&owner, &queue, KeeperQueueName) != 0) return false;
    DosCloseQueue(queue);
    return owner == ownPid;
}

// Asks the keeper thread to stop (request -1) and waits a little for it to close its queue, so that
// no client writes requests that nobody will read while the process ends.
void StopKeeper(uint16_t ownPid) {
    uint16_t owner = 0, queue = 0;
    if (DosOpenQueue(&owner, &queue, KeeperQueueName) != 0) return;
    if (owner == ownPid) DosWriteQueue(queue, 0xFFFF, 0, 0, 0);
    DosCloseQueue(queue);
    for (int attempt = 0; attempt < 200 && KeeperQueueReady(ownPid); ++attempt) DosSleep(5);
}

int Fail(const char *what, uint16_t rc) {
    std::fprintf(stderr, "zorpd: %s (instance %s, host code %u)\n", what, InstanceName(), rc);
    return 1;
}

} // namespace

int main() {
    // The termination signals are taken by sigwait below; every thread (the host's included, all
    // started later) inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (uint16_t rc = ZpHostAttach()) return Fail("cannot attach the host instance", rc);
    if (uint16_t rc = ZpHostDaemonLock()) {
        if (rc == ZP_ERROR_ACCESS_DENIED) {
            std::fprintf(stderr, "zorpd: another zorpd already serves instance %s\n", InstanceName());
            return 1;
        }
        return Fail("cannot take the daemon lock", rc);
    }
    // A previous zorpd that was killed is ended first, so that its keeper is gone before ours starts.
    uint16_t ended = 0;
    ZpHostEndDeadProcesses(&ended);
    if (uint16_t rc = ZpHostStartReaper()) return Fail("cannot start ending dead processes", rc);

    uint16_t module = 0;
    char failName[256] = {};
    if (uint16_t rc = DosLoadModule(failName, sizeof failName, "ZORPINIT", &module))
        return Fail("cannot load ZORPINIT", rc);

    ZpPidInfo self{};
    DosGetPID(&self);
    bool ready = false;
    for (int attempt = 0; attempt < 3000 && !(ready = KeeperQueueReady(self.pid)); ++attempt) DosSleep(10);
    if (!ready) return Fail("the keeper did not start", 0);
    std::printf("ready instance=%s pid=%u\n", InstanceName(), self.pid);
    std::fflush(stdout);

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    // Clients stop using what the keeper holds from here on, not only once this process has gone.
    ZpHostBeginExit();
    StopKeeper(self.pid);
    ZpHostStopReaper();
    return 0;
}

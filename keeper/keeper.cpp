// ZORPINIT: its one-time initialisation, the first load into the instance, starts the keeper
// thread in the loading process.  The keeper creates the keeper queue and serves its requests one
// at a time: it frees its process's hold on segments when asked and, on request -3, loads ZORPAPI
// and calls INITQUEUES to build the queue space.  The library has no exports.
//
// The keeper's process may be any program.  When it exits normally, the keeper thread is stopped
// and waited for first, before the exit routines of the process and the destructors of its
// libraries run: a keeper that went on serving requests meanwhile would work with what is being
// torn down, and would build the queue space anew for a process that is ending.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/keeper_protocol.h"
#include "zphost.h"

namespace {

// ZORPINIT's shared data: one copy for every process of the instance that loads the library.
struct KeeperData {
    uint16_t keeperProcess; // process ID of the keeper's process
    uint8_t keeperSessions; // number of sessions, computed by the keeper thread
    uint8_t padding1;
    uint16_t mayStart; // 1 while the keeper thread may be started
    uint16_t padding2;
    uint32_t keeperSemaphore; // semaphore handed to every queue read; 0 = none
    uint16_t keeperQueue;     // handle of the keeper queue (in the keeper's process)
    char queueName[16];       // "\QUEUES\ZPQUEUE"
    char moduleName[8];       // "ZORPAPI"
    char procedureName[12];   // "INITQUEUES"
};
static_assert(offsetof(KeeperData, mayStart) == 4 && offsetof(KeeperData, keeperSemaphore) == 8);
static_assert(offsetof(KeeperData, keeperQueue) == 12 && offsetof(KeeperData, queueName) == 14);
static_assert(sizeof(KeeperData) == 52);
static_assert(sizeof zorp::KeeperQueueName <= sizeof KeeperData::queueName);

KeeperData *g_keeper = nullptr;
ZpSelector g_keeperSelector = 0;

// This process's part: the library's threads that run here (the keeper thread, or the wait for a
// previous keeper that may start it), the keeper queue once the keeper thread made it here, and
// whether the process's exit has asked them to stop.
struct LocalKeeper {
    std::atomic<int> threads{0};
    std::atomic<uint16_t> queue{0};
    std::atomic<bool> stopping{false};
};
LocalKeeper g_local;

constexpr int StopWaitMs = 5000;      // how long an exit waits for the keeper thread's end
constexpr int StopWriteAttempts = 50; // writes of the stop request to a full keeper queue

// A thread of the library: counted from before its creation to its very end.
bool StartLocalThread(ZpThreadProc *procedure) {
    g_local.threads.fetch_add(1);
    uint16_t tid = 0;
    if (DosCreateThread(procedure, nullptr, &tid, 0) == 0) return true;
    g_local.threads.fetch_sub(1);
    return false;
}

void InitialiseKeeperData(void *memory, void *) {
    auto *data = static_cast<KeeperData *>(memory);
    std::memset(data, 0, sizeof *data);
    data->mayStart = 1;
    std::strcpy(data->queueName, zorp::KeeperQueueName);
    std::strcpy(data->moduleName, "ZORPAPI");
    std::strcpy(data->procedureName, "INITQUEUES");
}

// 1 when this process created the shared data (its first load into the instance).
bool ObtainKeeperData(uint16_t *first) {
    *first = 0;
    if (ZpHostModuleData("ZORPINIT", sizeof(KeeperData), InitialiseKeeperData, nullptr, &g_keeperSelector, first) != 0)
        return false;
    g_keeper = static_cast<KeeperData *>(ZpFarToPointer(ZP_MAKEFAR(g_keeperSelector, 0)));
    return g_keeper != nullptr;
}

template <typename T>
T InfoBlock(bool global) {
    ZpSelector globalSelector = 0, localSelector = 0;
    T block{};
    if (DosGetInfoSeg(&globalSelector, &localSelector) == 0)
        if (const void *memory = ZpFarToPointer(ZP_MAKEFAR(global ? globalSelector : localSelector, 0)))
            std::memcpy(&block, memory, sizeof block);
    return block;
}

// The number of sessions, in 8-bit arithmetic: the full-screen maximum, plus the windowed and
// graphical maxima on any version after 10.0.
uint8_t SessionCount() {
    const auto info = InfoBlock<ZpGlobalInfo>(true);
    uint8_t sessions = info.maxFullScreenSessions;
    if (info.majorVersion > 10 || info.minorVersion != 0)
        sessions = static_cast<uint8_t>(sessions + info.maxWindowedSessions + info.maxGraphicalSessions);
    return sessions;
}

// The queue of a keeper whose process has just ended goes away when the host has ended it; until
// then its name is taken, so the creation is retried for a while (not once the process exits).
uint16_t CreateKeeperQueue() {
    uint16_t rc = ZP_ERROR_QUE_DUPLICATE;
    for (int attempt = 0; attempt < 1000 && !g_local.stopping.load(); ++attempt) {
        rc = DosCreateQueue(&g_keeper->keeperQueue, ZP_QUE_FIFO, g_keeper->queueName);
        if (rc != ZP_ERROR_QUE_DUPLICATE) break;
        DosSleep(10);
    }
    return rc;
}

void BuildQueueSpace() {
    uint16_t module = 0;
    void *address = nullptr;
    if (DosLoadModule(nullptr, 0, g_keeper->moduleName, &module) != 0) return;
    if (DosGetProcAddr(module, g_keeper->procedureName, &address) != 0) return;
    using InitQueues = void(uint16_t, uint16_t);
    reinterpret_cast<InitQueues *>(address)(g_keeper->keeperProcess, g_keeper->keeperSessions);
}

void ServeRequests() {
    for (;;) {
        ZpQueueResult result{};
        uint16_t length = 0;
        ZpFarPtr buffer = 0;
        uint8_t priority = 0;
        const uint16_t rc = DosReadQueue(g_keeper->keeperQueue, &result, &length, &buffer, 0, 0, &priority,
                                         g_keeper->keeperSemaphore);
        if (rc == ZP_ERROR_QUE_INVALID_HANDLE || rc == ZP_ERROR_INVALID_HANDLE) return;
        if (rc != 0) continue; // a failed read carries no request
        if (result.request == zorp::KeeperStop) return;
        if (result.request == zorp::KeeperBuildQueues)
            BuildQueueSpace();
        else if (result.request == zorp::KeeperFreeSelector)
            DosFreeSeg(length);
        else
            DosFreeSeg(result.request);
    }
}

void KeeperThread(void *) {
    g_keeper->keeperProcess = InfoBlock<ZpLocalInfo>(false).pid;
    g_keeper->keeperSessions = SessionCount();
    const bool created = CreateKeeperQueue() == 0;
    if (created) {
        g_local.queue.store(g_keeper->keeperQueue);
        // An exit that began before the queue was known here sent no stop request.
        if (!g_local.stopping.load()) ServeRequests();
        g_local.queue.store(0);
    }
    g_keeper->mayStart = 1;
    if (created) DosCloseQueue(g_keeper->keeperQueue);
    g_local.threads.fetch_sub(1);
}

void StartKeeper() {
    if (g_keeper->mayStart == 0 || g_local.stopping.load()) return;
    // The keeper's own 1024-byte stack cannot carry a Linux thread (loading a module alone needs
    // far more), so the thread runs on the host's default stack.
    StartLocalThread(KeeperThread);
    g_keeper->mayStart = 0;
}

// Loaded while the data of a previous keeper still exist: that keeper's process has died and is
// not yet ended by the host.  Once it has been, the data are gone and this load is the first.
void WaitForPreviousKeeper() {
    for (int attempt = 0; attempt < 100 && g_keeper != nullptr && !g_local.stopping.load(); ++attempt) {
        const uint16_t previous = g_keeper->keeperProcess;
        uint16_t ended = 0;
        ZpHostEndDeadProcesses(&ended);
        if (previous == 0) DosSleep(100);
        if (previous == 0 || ZpHostWaitEnded(previous, 100) != 0) continue;
        DosFreeSeg(g_keeperSelector);
        g_keeper = nullptr;
        uint16_t first = 0;
        if (!ObtainKeeperData(&first)) return;
        if (first) {
            StartKeeper();
            return;
        }
    }
}

void AwaitPreviousKeeper(void *) {
    WaitForPreviousKeeper();
    g_local.threads.fetch_sub(1);
}

// The process exits normally: its keeper thread serves what was sent before this moment and
// stops, while clients already take the keeper for gone.  A keeper that does not end in time (it
// waits for a lock held elsewhere) is left to end with the process.
void StopAtExit() {
    g_local.stopping.store(true);
    if (g_local.threads.load() == 0) return;
    if (const uint16_t queue = g_local.queue.load()) {
        ZpHostBeginExit();
        for (int attempt = 0; attempt < StopWriteAttempts; ++attempt) {
            if (DosWriteQueue(queue, zorp::KeeperStop, 0, 0, 0) != ZP_ERROR_QUE_NO_MEMORY) break;
            DosSleep(100);
        }
    }
    for (int waited = 0; waited < StopWaitMs && g_local.threads.load() != 0; ++waited) DosSleep(1);
}

// A forked child runs none of its parent's threads.
void ForgetThreadsInChild() {
    g_local.threads.store(0);
    g_local.queue.store(0);
}

__attribute__((constructor)) void InitialiseKeeperLibrary() {
    uint16_t first = 0;
    if (!ObtainKeeperData(&first)) return;
    // Registered after the host attached this process, so that it runs before the host's own
    // handling of the exit.
    std::atexit(StopAtExit);
    pthread_atfork(nullptr, nullptr, ForgetThreadsInChild);
    if (first)
        StartKeeper();
    else
        StartLocalThread(AwaitPreviousKeeper);
}

} // namespace

// Threads and sleeping.
//
// DosCreateThread starts a detached pthread.  The new thread takes its host identity (its thread
// ID) first and hands the ID back before DosCreateThread returns, then runs the procedure.  Stacks
// are never smaller than MinimumStack: the system's callers ask for stacks sized for a 16-bit
// machine, while a Linux thread that loads modules or formats text needs far more.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <future>
#include <memory>

#include "host/process.h"
#include "host/sync_time.h"
#include "zphost.h"

namespace {

constexpr size_t MinimumStack = 256 * 1024;

struct ThreadStart {
    ZpThreadProc *procedure;
    void *argument;
    std::promise<uint16_t> tid;
};

void *RunThread(void *raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(raw));
    ZpThreadProc *procedure = start->procedure;
    void *argument = start->argument;
    start->tid.set_value(zphost::CurrentIdentity().tid);
    start.reset();
    procedure(argument);
    return nullptr;
}

size_t StackSize(uint32_t requested) {
    long page = sysconf(_SC_PAGESIZE);
    long systemMinimum = sysconf(_SC_THREAD_STACK_MIN);
    size_t size = requested;
    if (size < MinimumStack) size = MinimumStack;
    if (systemMinimum > 0 && size < static_cast<size_t>(systemMinimum)) size = static_cast<size_t>(systemMinimum);
    if (page > 0) size = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
    return size;
}

} // namespace

extern "C" uint16_t DosCreateThread(ZpThreadProc *procedure, void *argument, uint16_t *tid, uint32_t stackSize) {
    if (uint16_t rc = zphost::EnterService("DosCreateThread")) return rc;
    if (!procedure || !tid) return ZP_ERROR_INVALID_PARAMETER;

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return ZP_ERROR_NOT_ENOUGH_MEMORY;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) pthread_attr_setstacksize(&attributes, StackSize(stackSize));

    auto start = std::make_unique<ThreadStart>(ThreadStart{procedure, argument, {}});
    std::future<uint16_t> started = start->tid.get_future();
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, RunThread, start.get());
    pthread_attr_destroy(&attributes);
    if (rc != 0) return ZP_ERROR_NOT_ENOUGH_MEMORY;
    start.release(); // the new thread owns it now
    *tid = started.get();
    return ZP_NO_ERROR;
}

extern "C" uint16_t DosSleep(uint32_t milliseconds) {
    if (uint16_t rc = zphost::EnterService("DosSleep")) return rc;
    if (milliseconds == 0) {
        sched_yield();
        return ZP_NO_ERROR;
    }
    // Sleeps to an absolute deadline, so that signal handlers do not shorten or stretch it.
    timespec deadline = zphost::DeadlineAfter(CLOCK_MONOTONIC, static_cast<int32_t>(milliseconds % 1000));
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    return ZP_NO_ERROR;
}

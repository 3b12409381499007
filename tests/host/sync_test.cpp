// Semaphores, threads, sleeping and the date: in one process, and across real processes (agents)
// that share a segment.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "zphost.h"

namespace {

using zptest::Agent;
using zptest::ReplyText;
using zptest::Words;

constexpr uint16_t FsOffset = 64;    // a ZpFSRamSem (8-byte aligned)
constexpr uint16_t WordOffset = 128; // a RAM semaphore, followed by a plain counter

class SyncTest : public zptest::InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        ASSERT_EQ(DosAllocSeg(1024, &selector_, ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE), 0);
        fs_ = static_cast<ZpFSRamSem *>(ZpFarToPointer(ZP_MAKEFAR(selector_, FsOffset)));
        word_ = static_cast<uint32_t *>(ZpFarToPointer(ZP_MAKEFAR(selector_, WordOffset)));
        ASSERT_NE(fs_, nullptr);
        std::memset(fs_, 0, sizeof *fs_); // as the library's shared data start: all zero
        fs_->size = sizeof *fs_;
    }
    std::string Address(uint16_t offset) const { return std::to_string(selector_) + " " + std::to_string(offset); }

    ZpSelector selector_ = 0;
    ZpFSRamSem *fs_ = nullptr;
    uint32_t *word_ = nullptr;
};

ZpPidInfo Me() {
    ZpPidInfo info{};
    EXPECT_EQ(DosGetPID(&info), 0);
    return info;
}

// Runs `body` on another thread of this process and waits for it.
template <typename Body>
void OnOtherThread(Body body) {
    std::thread(body).join();
}

// True while the agent's main thread sleeps in a futex wait (it is blocked in a semaphore).
bool BlockedInFutex(pid_t pid) {
    std::ifstream syscallFile("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return (syscallFile >> number) && number == SYS_futex;
}

TEST_F(SyncTest, FastSafeSemaphoreCountsNestedTakesOfItsOwner) {
    const ZpPidInfo me = Me();
    ASSERT_EQ(DosFSRamSemRequest(fs_, -1), 0); // first use initialises the zeroed record
    EXPECT_EQ(fs_->ownerPid, me.pid);
    EXPECT_EQ(fs_->ownerTid, me.tid);
    EXPECT_EQ(fs_->count, 1);
    ASSERT_EQ(DosFSRamSemRequest(fs_, 0), 0); // a nested take never waits, even with timeout 0
    ASSERT_EQ(DosFSRamSemRequest(fs_, 50), 0);
    EXPECT_EQ(fs_->count, 3);

    // Another thread neither takes nor releases it while it is held.
    OnOtherThread([&] {
        EXPECT_EQ(DosFSRamSemRequest(fs_, 0), ZP_ERROR_SEM_TIMEOUT);
        EXPECT_EQ(DosFSRamSemRequest(fs_, 30), ZP_ERROR_SEM_TIMEOUT);
        EXPECT_EQ(DosFSRamSemClear(fs_), ZP_ERROR_NOT_OWNER);
    });
    EXPECT_EQ(fs_->count, 3);
    EXPECT_EQ(fs_->ownerTid, me.tid);

    EXPECT_EQ(DosFSRamSemClear(fs_), 0);
    EXPECT_EQ(DosFSRamSemClear(fs_), 0);
    EXPECT_EQ(fs_->count, 1);
    EXPECT_EQ(DosFSRamSemClear(fs_), 0);
    EXPECT_EQ(fs_->count, 0);
    EXPECT_EQ(fs_->ownerPid, 0);
    EXPECT_EQ(DosFSRamSemClear(fs_), ZP_ERROR_NOT_OWNER); // one release too many

    OnOtherThread([&] {
        EXPECT_EQ(DosFSRamSemRequest(fs_, 0), 0);
        EXPECT_NE(fs_->ownerTid, me.tid);
        EXPECT_EQ(DosFSRamSemClear(fs_), 0);
    });
}

TEST_F(SyncTest, FastSafeSemaphoreRefusesATakeBeyondItsCount) {
    for (int i = 0; i < UINT16_MAX; ++i) ASSERT_EQ(DosFSRamSemRequest(fs_, -1), 0);
    EXPECT_EQ(DosFSRamSemRequest(fs_, -1), ZP_ERROR_TOO_MANY_SEM_REQUESTS);
    EXPECT_EQ(fs_->count, UINT16_MAX);
    for (int i = 0; i < UINT16_MAX; ++i) ASSERT_EQ(DosFSRamSemClear(fs_), 0);
    EXPECT_EQ(DosFSRamSemClear(fs_), ZP_ERROR_NOT_OWNER);
    OnOtherThread([&] { EXPECT_EQ(DosFSRamSemRequest(fs_, 0), 0); });
}

TEST_F(SyncTest, FastSafeSemaphoreWaiterGetsItWhenReleased) {
    ASSERT_EQ(DosFSRamSemRequest(fs_, -1), 0);
    std::atomic<uint16_t> result{0xFFFF};
    std::thread waiter([&] {
        result = DosFSRamSemRequest(fs_, -1);
        if (result == 0) DosFSRamSemClear(fs_);
    });
    DosSleep(20);
    EXPECT_EQ(result.load(), 0xFFFF); // still waiting
    ASSERT_EQ(DosFSRamSemClear(fs_), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
}

TEST_F(SyncTest, BadSemaphorePointersAreRefused) {
    auto *misalignedWord = reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(word_) + 1);
    auto *misalignedFs = reinterpret_cast<ZpFSRamSem *>(reinterpret_cast<char *>(fs_) + 2);
    for (uint32_t *word : {static_cast<uint32_t *>(nullptr), misalignedWord}) {
        EXPECT_EQ(DosSemSet(word), ZP_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(DosSemClear(word), ZP_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(DosSemRequest(word, 0), ZP_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(DosSemWait(word, 0), ZP_ERROR_INVALID_PARAMETER);
    }
    for (ZpFSRamSem *fs : {static_cast<ZpFSRamSem *>(nullptr), misalignedFs}) {
        EXPECT_EQ(DosFSRamSemRequest(fs, 0), ZP_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(DosFSRamSemClear(fs), ZP_ERROR_INVALID_PARAMETER);
    }
}

TEST_F(SyncTest, RamSemaphoreWaitRequestAndTimeouts) {
    EXPECT_EQ(DosSemWait(word_, -1), 0);   // clear: returns at once
    EXPECT_EQ(DosSemClear(word_), 0);      // clearing a clear one changes nothing
    ASSERT_EQ(DosSemRequest(word_, 0), 0); // takes it: now set
    EXPECT_EQ(DosSemRequest(word_, 0), ZP_ERROR_SEM_TIMEOUT);
    EXPECT_EQ(DosSemRequest(word_, 30), ZP_ERROR_SEM_TIMEOUT);
    EXPECT_EQ(DosSemWait(word_, 0), ZP_ERROR_SEM_TIMEOUT);
    EXPECT_EQ(DosSemWait(word_, 30), ZP_ERROR_SEM_TIMEOUT);

    std::atomic<uint16_t> requested{0xFFFF};
    std::thread requester([&] { requested = DosSemRequest(word_, -1); });
    DosSleep(20);
    EXPECT_EQ(requested.load(), 0xFFFF);
    ASSERT_EQ(DosSemClear(word_), 0);
    requester.join();
    EXPECT_EQ(requested.load(), 0);
    EXPECT_EQ(DosSemRequest(word_, 0), ZP_ERROR_SEM_TIMEOUT); // the requester holds it now
    EXPECT_EQ(DosSemSet(word_), 0);                           // setting a set one is harmless
    EXPECT_EQ(DosSemClear(word_), 0);
    EXPECT_EQ(DosSemWait(word_, 0), 0);
}

// A clear in two steps: a sleeping waiter goes on sleeping until the wake; one that is never woken
// (its clearer died in between) is released at its time limit, with 0 since it was cleared.
TEST_F(SyncTest, ClearInTwoStepsReleasesAWaiterAtTheWakeOrAtItsTimeLimit) {
    uint16_t wake = 0xFFFF;
    EXPECT_EQ(ZpHostSemClearLater(nullptr, &wake), ZP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ZpHostSemClearLater(word_, nullptr), ZP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ZpHostSemWake(nullptr), ZP_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(ZpHostSemClearLater(word_, &wake), 0);
    EXPECT_EQ(wake, 0) << "a clear semaphore has nobody to wake";

    for (const bool woken : {true, false}) {
        ASSERT_EQ(DosSemSet(word_), 0);
        std::atomic<uint16_t> waited{0xFFFF};
        std::thread waiter([&] { waited = DosSemWait(word_, woken ? -1 : 300); });
        DosSleep(100); // past its spin: asleep, unless the machine is too busy to have run it yet
        ASSERT_EQ(ZpHostSemClearLater(word_, &wake), 0);
        if (woken) {
            DosSleep(50);
            if (wake == 1) {
                EXPECT_EQ(waited.load(), 0xFFFF) << "released before the wake";
            }
            EXPECT_EQ(ZpHostSemWake(word_), 0);
        }
        waiter.join();
        EXPECT_EQ(waited.load(), 0) << (woken ? "woken" : "never woken");
    }
}

// A lock held by a process that is killed (also with nested takes) is free for the next process,
// which becomes its owner with a count of 1.
TEST_F(SyncTest, FastSafeSemaphoreOfAKilledOwnerPassesToTheNextProcess) {
    Agent holder, next;
    const std::string at = Address(FsOffset);
    auto taken = Words(holder.Call("fs-take " + at + " -1"));
    ASSERT_EQ(taken[0], "0");
    EXPECT_EQ(taken[1], std::to_string(holder.HostPid()));
    ASSERT_EQ(Words(holder.Call("fs-take " + at + " -1"))[3], "2");
    EXPECT_EQ(DosFSRamSemRequest(fs_, 50), ZP_ERROR_SEM_TIMEOUT); // held by another process
    EXPECT_EQ(DosFSRamSemClear(fs_), ZP_ERROR_NOT_OWNER);

    next.HostPid();
    next.Send("fs-take " + at + " -1");
    EXPECT_FALSE(next.ReplyReady(std::chrono::milliseconds(100)));
    holder.Kill(SIGKILL);
    auto got = Words(next.Reply(std::chrono::seconds(10)));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "0");
    EXPECT_EQ(got[1], std::to_string(next.HostPid()));
    EXPECT_EQ(got[3], "1");
    EXPECT_EQ(next.Call("fs-clear " + at), "0");
    EXPECT_EQ(DosFSRamSemRequest(fs_, 1000), 0); // really free now
    EXPECT_EQ(DosFSRamSemClear(fs_), 0);
}

// An owner that dies the moment it has the mutex, before it is recorded as the owner, leaves a lock
// that the next take repairs at once: it waits for no process to end, least of all for the live
// process that held the lock before.
TEST_F(SyncTest, FastSafeSemaphoreOfAnOwnerKilledBeforeItWasRecordedIsTakenAtOnce) {
    Agent before;
    const std::string at = Address(FsOffset);
    ASSERT_EQ(Words(before.Call("fs-take " + at + " -1"))[0], "0");
    ASSERT_EQ(before.Call("fs-clear " + at), "0");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) { // the take of the mutex alone, as a take killed right after it leaves it
        pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(fs_->mutex));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(DosFSRamSemRequest(fs_, 10000), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fs_->ownerPid, Me().pid);
    EXPECT_EQ(fs_->count, 1);
    EXPECT_LT(took, std::chrono::milliseconds(500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(DosFSRamSemClear(fs_), 0);
}

// A clear followed at once by a set still releases every process that was waiting.
TEST_F(SyncTest, ClearThenSetReleasesEveryWaitingProcess) {
    const std::string at = Address(WordOffset);
    ASSERT_EQ(DosSemSet(word_), 0);
    std::vector<std::unique_ptr<Agent>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::make_unique<Agent>());
        waiters.back()->HostPid();
        waiters.back()->Send("sem-wait " + at + " -1");
    }
    for (auto &waiter : waiters) ASSERT_TRUE(zptest::Eventually([&] { return BlockedInFutex(waiter->LinuxPid()); }));
    for (auto &waiter : waiters) EXPECT_FALSE(waiter->ReplyReady(std::chrono::milliseconds(0)));

    Agent clearer;
    EXPECT_EQ(clearer.Call("sem-clearset " + at), "0");
    for (auto &waiter : waiters) EXPECT_EQ(waiter->Reply(std::chrono::seconds(10)), "0");
    EXPECT_EQ(DosSemWait(word_, 0), ZP_ERROR_SEM_TIMEOUT); // set again; a new wait waits
}

// DosSemRequest excludes: processes that raise a shared counter under it lose no update.
TEST_F(SyncTest, SemRequestExcludesAcrossProcesses) {
    const std::string at = Address(WordOffset);
    constexpr int Rounds = 2000;
    std::vector<std::unique_ptr<Agent>> workers;
    for (int i = 0; i < 3; ++i) {
        workers.push_back(std::make_unique<Agent>());
        workers.back()->HostPid();
    }
    for (auto &worker : workers) worker->Send("sem-count " + at + " " + std::to_string(Rounds));
    for (auto &worker : workers) EXPECT_EQ(worker->Reply(std::chrono::seconds(60)), "0");
    EXPECT_EQ(word_[1], 3u * Rounds);
    EXPECT_EQ(DosSemRequest(word_, 0), 0); // left clear
}

TEST_F(SyncTest, RamSemaphoreTimesOutAgainstAnotherProcess) {
    Agent owner;
    const std::string at = Address(WordOffset);
    ASSERT_EQ(owner.Call("sem-request " + at + " -1"), "0");
    EXPECT_EQ(DosSemRequest(word_, 50), ZP_ERROR_SEM_TIMEOUT);
    Agent other;
    EXPECT_EQ(other.Call("sem-request " + at + " 50"), ReplyText(ZP_ERROR_SEM_TIMEOUT));
    other.Send("sem-request " + at + " -1");
    EXPECT_EQ(owner.Call("sem-clear " + at), "0");
    EXPECT_EQ(other.Reply(std::chrono::seconds(10)), "0");
}

// A signal handler that runs during a wait does not end it.
TEST_F(SyncTest, SignalHandlerDoesNotEndAWait) {
    const std::string at = Address(WordOffset);
    ASSERT_EQ(DosSemSet(word_), 0);
    Agent waiter;
    ASSERT_EQ(waiter.Call("catch " + std::to_string(SIGUSR1)), "0");
    waiter.Send("sem-wait " + at + " -1");
    ASSERT_TRUE(zptest::Eventually([&] { return BlockedInFutex(waiter.LinuxPid()); }));
    ASSERT_EQ(kill(waiter.LinuxPid(), SIGUSR1), 0);
    EXPECT_FALSE(waiter.ReplyReady(std::chrono::milliseconds(150)));
    ASSERT_EQ(DosSemClear(word_), 0);
    EXPECT_EQ(waiter.Reply(std::chrono::seconds(10)), "0");
    EXPECT_EQ(waiter.Call("caught"), "0 1");
}

struct ThreadProbe {
    std::atomic<int> ran{0};
    std::atomic<uint16_t> tidSeen{0};
    char bigLocal = 0;
};

extern "C" void ProbeThread(void *argument) {
    auto *probe = static_cast<ThreadProbe *>(argument);
    char page[8192]; // more than a 16-bit machine's stack would have held
    std::memset(page, 1, sizeof page);
    probe->bigLocal = page[sizeof page - 1];
    ZpPidInfo info{};
    DosGetPID(&info);
    probe->tidSeen = info.tid;
    probe->ran = 1;
}

TEST_F(SyncTest, CreatedThreadRunsWithTheIdItWasGiven) {
    for (uint32_t stack : {0u, 2048u}) {
        ThreadProbe probe;
        uint16_t tid = 0;
        ASSERT_EQ(DosCreateThread(ProbeThread, &probe, &tid, stack), 0);
        ASSERT_TRUE(zptest::Eventually([&] { return probe.ran.load() == 1; }));
        EXPECT_EQ(probe.tidSeen.load(), tid);
        EXPECT_NE(tid, Me().tid);
        EXPECT_NE(tid, 0);
        EXPECT_EQ(probe.bigLocal, 1);
    }
    uint16_t tid = 0;
    EXPECT_EQ(DosCreateThread(nullptr, nullptr, &tid, 0), ZP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateThread(ProbeThread, nullptr, nullptr, 0), ZP_ERROR_INVALID_PARAMETER);
}

TEST_F(SyncTest, SleepAndDateTime) {
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(DosSleep(30), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
    EXPECT_EQ(DosSleep(0), 0);

    // The fields, read back as local time with the reported offset, give the moment of the call.
    // time() may read a coarser clock that is still in the previous second: read the exact one.
    auto exactSeconds = [] {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        return t.tv_sec;
    };
    const time_t first = exactSeconds();
    ZpDateTime now{};
    ASSERT_EQ(DosGetDateTime(&now), 0);
    const time_t last = exactSeconds();
    tm fields{};
    fields.tm_year = now.year - 1900;
    fields.tm_mon = now.month - 1;
    fields.tm_mday = now.day;
    fields.tm_hour = now.hours;
    fields.tm_min = now.minutes;
    fields.tm_sec = now.seconds;
    const time_t moment = timegm(&fields) - now.timezone * 60;
    EXPECT_GE(moment, first);
    EXPECT_LE(moment, last);
    EXPECT_LT(now.hundredths, 100);
    tm local{};
    localtime_r(&moment, &local);
    EXPECT_EQ(now.weekday, local.tm_wday);
    EXPECT_EQ(now.timezone, local.tm_gmtoff / 60);
    EXPECT_EQ(DosGetDateTime(nullptr), ZP_ERROR_INVALID_PARAMETER);
}

} // namespace

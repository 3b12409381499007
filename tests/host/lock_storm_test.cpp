// The global lock and the queue-space lock under a storm of kills: three processes loop calls
// (ZPMACROCHANGE and ZPMACRODROP, or ZPQUEUEDELETE and ZPQUEUECREATE) while a fourth doing the
// same is killed with SIGKILL and started again, over and over.  The lock must never leave its
// waiters asleep while it is free (a stall: no call completes for 2 s while the lock's word is
// 0), no macro call may fail on a file lock of a killed process, and no queue call may wait long
// for the lock of a killed owner.
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/storm_board.h"
#include "core/shared_data.h"
#include "macrospace/macro_test_support.h"
#include "support/harness.h"
#include "zphost.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
#else
constexpr bool Sanitized = false;
#endif

// Kills per test case and test cases: 3,000 kills in all (300 with sanitizers, which slow every
// process start), split so that each case stays well inside the runner's limit on a busy machine.
// (A change killed after it has made room for its new entry leaves that room taken, about half an
// entry per kill on average: a round stays well below what fills the macrospace's segment.)
constexpr int KillsPerRound = Sanitized ? 100 : 250;
constexpr int Rounds = Sanitized ? 3 : 12;
constexpr int Survivors = 3;

using zpagent::LoopCounters;
using zpagent::StormBoard;
static_assert(zpagent::StormLoops == Survivors + 1, "a loop for each survivor and the victim");

struct StormResult {
    int kills = 0;
    uint32_t longest = 0; // microseconds of the longest call that completed
    uint32_t slow = 0;    // calls that took half a second or more
    int stalls = 0;       // no call for 2 s while the lock's word was 0 (then woken by hand)
    int hangs = 0;        // no call for 20 s with the lock held (the storm is given up)
    uint64_t calls = 0;   // calls of the survivors
    uint64_t sevens = 0;  // ... that found the source file locked
    uint64_t others = 0;  // ... that failed otherwise
};

class LockStormTest : public zptest::InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        ASSERT_TRUE(daemon_.Start()) << daemon_.Output();
        uint16_t position = 0;
        ASSERT_EQ(ZPMACROQUERY("", &position), MacroNoSuchName); // the keeper has built the queue space
        ASSERT_EQ(DosAllocSeg(sizeof(StormBoard), &selector_, ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE), 0);
        board_ = static_cast<StormBoard *>(ZpFarToPointer(ZP_MAKEFAR(selector_, 0)));
        ASSERT_NE(board_, nullptr);
        std::memset(static_cast<void *>(board_), 0, sizeof *board_);
    }

    std::string Source(const std::string &name) {
        const std::string path = dir_.Path(name + ".zrp");
        zpmacro::WriteFile(path, "say '" + name + "'\n");
        return path;
    }
    // The command of loop `index` of the board: `command` followed by its own words.
    std::string Loop(const std::string &command, int index, const std::string &words) const {
        return command + " " + std::to_string(selector_) + " 0 " + std::to_string(index) + " " + words;
    }
    uint64_t CallsSoFar() const {
        uint64_t calls = 0;
        for (const LoopCounters &loop : board_->loops) calls += loop.calls.load(std::memory_order_acquire);
        return calls;
    }
    // The loops of a storm of macro changes; with `sharedSource` every process translates the same
    // file.
    std::vector<std::string> MacroLoops(bool sharedSource) {
        std::vector<std::string> loops;
        const std::string common = Source("common");
        for (int i = 0; i < Survivors; ++i) {
            const std::string macro = "loop" + std::to_string(i);
            loops.push_back(Loop("mstorm", i, macro + " " + (sharedSource ? common : Source(macro))));
        }
        loops.push_back(Loop("mstorm", Survivors, "victim " + (sharedSource ? common : Source("victim"))));
        return loops;
    }

    // Kills the process of the last loop `kills` times, each at a random moment after its first
    // completed call, while the others go on.  After each kill the survivors are stopped and must
    // all answer: a survivor left asleep on a free lock would be woken only by new contention,
    // which the storm would otherwise keep bringing.  `lock` is the lock they contend for.
    StormResult Storm(int kills, const std::vector<std::string> &loops, ZpFSRamSem &lock, unsigned seed) {
        StormResult result;
        std::vector<std::unique_ptr<zptest::Agent>> survivors;
        for (int i = 0; i < Survivors; ++i) survivors.push_back(std::make_unique<zptest::Agent>());
        auto *lockWord = reinterpret_cast<uint32_t *>(lock.mutex);
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> delayMicroseconds(0, 3000);

        uint64_t seenCalls = CallsSoFar();
        Clock::time_point lastCall = Clock::now();
        // Watches the calls until `until` is true: false when they hung.
        auto watch = [&](auto until) {
            for (;;) {
                if (until()) return true;
                const uint64_t calls = CallsSoFar();
                const auto now = Clock::now();
                if (calls != seenCalls) {
                    seenCalls = calls;
                    lastCall = now;
                } else if (now - lastCall > 2s &&
                           std::atomic_ref<uint32_t>(*lockWord).load(std::memory_order_acquire) == 0) {
                    // Counted, then ended by hand so that the storm goes on and shows how often.
                    ++result.stalls;
                    syscall(SYS_futex, lockWord, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
                    lastCall = now;
                } else if (now - lastCall > 20s) {
                    ++result.hangs;
                    return false;
                }
                std::this_thread::sleep_for(200us);
            }
        };
        auto resume = [&] {
            board_->stop.store(0, std::memory_order_release);
            for (int i = 0; i < Survivors; ++i) survivors[i]->Send(loops[i]);
        };
        // Stops the survivors; true once each has answered.
        auto quiet = [&] {
            board_->stop.store(1, std::memory_order_release);
            std::vector<bool> answered(Survivors, false);
            int left = Survivors;
            return watch([&] {
                for (int i = 0; i < Survivors; ++i) {
                    if (answered[i] || !survivors[i]->ReplyReady(0ms)) continue;
                    const std::string reply = survivors[i]->Reply();
                    EXPECT_EQ(reply.substr(0, 2), "0 ") << "survivor " << i << ": " << reply;
                    answered[i] = true;
                    --left;
                }
                return left == 0;
            });
        };

        LoopCounters &victimCounters = board_->loops[Survivors];
        bool going = true;
        for (int k = 0; k < kills && going; ++k) {
            resume();
            zptest::Agent victim;
            const uint32_t before = victimCounters.calls.load();
            victim.Send(loops[Survivors]);
            going = watch([&] { return victimCounters.calls.load() != before; });
            const auto killAt = Clock::now() + std::chrono::microseconds(delayMicroseconds(random));
            going = going && watch([&] { return Clock::now() >= killAt; });
            victim.Kill(SIGKILL);
            victim.Wait();
            ++result.kills;
            going = going && quiet();
        }
        for (const LoopCounters &loop : std::span(board_->loops, Survivors)) {
            result.calls += loop.calls.load();
            result.sevens += loop.sevens.load();
            result.others += loop.others.load();
        }
        for (const LoopCounters &loop : board_->loops) {
            result.longest = std::max(result.longest, loop.longest.load());
            result.slow += loop.slow.load();
        }
        return result;
    }

    zptest::Daemon daemon_;
    zptest::ScratchDirectory dir_{"zpstorm"};
    ZpSelector selector_ = 0;
    StormBoard *board_ = nullptr;
};

class LockStormRounds : public LockStormTest, public ::testing::WithParamInterface<int> {};

// Other failures than 7 are not the lock's: a process killed half-way through a change may leave
// the macrospace short of room, or without another process's macro.
TEST_P(LockStormRounds, NoWaiterSleepsOnAFreeLockWhileProcessesAreKilled) {
    const StormResult r = Storm(KillsPerRound, MacroLoops(/*sharedSource=*/false), zorp::Shared().globalLock,
                                1234u + unsigned(GetParam()));
    EXPECT_EQ(r.kills, KillsPerRound);
    EXPECT_EQ(r.stalls, 0) << r.stalls << " stalls in " << r.kills << " kills";
    EXPECT_EQ(r.hangs, 0) << "no progress after " << r.kills << " kills, lock held";
    EXPECT_EQ(r.sevens, 0u) << "each process has a source file of its own";
    EXPECT_GT(r.calls, uint64_t(KillsPerRound));
}

INSTANTIATE_TEST_SUITE_P(Kills, LockStormRounds, ::testing::Range(0, Rounds));

// A source file shared by every looping process: the killed process's file lock is gone before
// the next holder of the global lock opens the file.
TEST_F(LockStormTest, NoCallFailsOnTheFileLockOfAKilledProcess) {
    const StormResult r = Storm(Sanitized ? 60 : 200, MacroLoops(/*sharedSource=*/true), zorp::Shared().globalLock,
                                99u);
    EXPECT_EQ(r.stalls + r.hangs, 0);
    EXPECT_EQ(r.sevens, 0u) << r.sevens << " of " << r.calls << " calls gave 7 after " << r.kills << " kills";
}

// The queue-space lock under the same storm: every process deletes and creates a queue of its
// own, over and over.  A free lock is taken at once and the lock of a killed owner is repaired at
// once, so no call waits anywhere near a second.
class QueueLockStorm : public LockStormTest {
protected:
    std::vector<std::string> QueueLoops() const {
        std::vector<std::string> loops;
        for (int i = 0; i <= Survivors; ++i)
            loops.push_back(Loop("qstorm", i, i < Survivors ? "LOOP" + std::to_string(i) : std::string("VICTIM")));
        return loops;
    }
};

TEST_F(QueueLockStorm, NoTakeWaitsLongWhileProcessesAreKilled) {
    const int kills = Sanitized ? 200 : 1000;
    const StormResult r = Storm(kills, QueueLoops(), zorp::Shared().queueLock, 4321u);
    std::printf(
        "queue-space lock storm: %d kills, %llu calls by the survivors, longest call %u us, %u of 0.5 s or more, %llu "
        "failures\n",
        r.kills, static_cast<unsigned long long>(r.calls), r.longest, r.slow,
        static_cast<unsigned long long>(r.others));
    EXPECT_EQ(r.kills, kills);
    EXPECT_EQ(r.stalls + r.hangs, 0) << r.stalls << " stalls, " << r.hangs << " hangs in " << r.kills << " kills";
    EXPECT_LT(r.longest, 1000000u) << "a call waited " << r.longest << " us";
    EXPECT_GT(r.calls, uint64_t(kills));
    EXPECT_EQ(r.others, 0u) << "a survivor's own queue, deleted or created, is not the killed process's to spoil";
}

} // namespace

// The brief spin before a wait sleeps: whether it spins, and how its length follows the waits.
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "host/sync_time.h"

namespace {

using zphost::SpinHistory;

// A process whose affinity allows one processor still spins when the machine has more: the
// process that makes its condition true may run on another processor.
TEST(SpinTest, SpinsOnAMachineOfSeveralProcessorsWhateverTheAffinity) {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one processor online";
    bool spun = false;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        int looks = 0;
        spun = zphost::SpinBriefly([&] { return ++looks >= 3; });
    }).join();
    EXPECT_TRUE(spun) << "the condition came true on the third look";
}

TEST(SpinTest, SpinFollowsHowLongRecentWaitsTook) {
    SpinHistory history;
    EXPECT_EQ(history.Budget(), SpinHistory::Longest) << "a thread's first wait spins";
    // Waits that end within the spin keep it at its longest.
    for (int i = 0; i < 20; ++i) history.Record(3000, true);
    EXPECT_EQ(history.Budget(), SpinHistory::Longest);

    // Waits that outlast every spin: short spins, with the longest now and then.
    for (int i = 0; i < 40; ++i) history.Record(history.Budget(), false);
    int longest = 0, shortest = 0;
    for (unsigned i = 0; i < 4 * SpinHistory::ProbeEvery; ++i) {
        const int64_t budget = history.Budget();
        longest += budget == SpinHistory::Longest;
        shortest += budget == SpinHistory::Shortest;
        history.Record(budget, false);
    }
    EXPECT_EQ(longest, 4);
    EXPECT_EQ(shortest, int(4 * SpinHistory::ProbeEvery) - 4);

    // A probe that sees a short wait again: back to the longest spin.
    while (history.Budget() != SpinHistory::Longest) {
    }
    history.Record(5000, true);
    EXPECT_EQ(history.Budget(), SpinHistory::Longest);
    EXPECT_EQ(history.Budget(), SpinHistory::Longest);
}

} // namespace

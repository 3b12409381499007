// A zorpd started after a killed one, while many processes waited in the library when the old
// keeper's process died and raced to end it: once the new zorpd says "ready", every process is
// served at once, the old ones and new ones alike.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
using zptest::ReplyText;
using RestartTest = zptest::InstanceTest;

constexpr int Restarts = 20;
constexpr unsigned Waiters = 40;

// Each restart varies what the waiters do once the keeper's end wakes them (exit, or call again
// until served) and how long the instance goes without a zorpd (the new zorpd ends the old one
// itself, or finds the waiters ending it).
TEST_F(RestartTest, ReadyAfterAKilledKeeperWithManyWaitersServesEveryProcess) {
    zptest::Agent parent;
    auto daemon = std::make_unique<zptest::Daemon>();
    ASSERT_TRUE(daemon->Start()) << daemon->Output();
    const std::string waiters = std::to_string(Waiters);
    int unserved = 0;
    for (int restart = 0; restart < Restarts; ++restart) {
        const bool retry = restart % 2 == 1;
        const auto withoutDaemon = std::chrono::milliseconds(100 * (restart / 2 % 5));
        SCOPED_TRACE("restart " + std::to_string(restart));
        ASSERT_EQ(parent.Call("qforkwaiters SESSION " + waiters + (retry ? " retry" : "")), "0");
        ASSERT_TRUE(zptest::Eventually([&] { return zptest::Words(parent.Call("qheader SESSION")).at(1) == waiters; }))
            << parent.Call("qheader SESSION");

        daemon->Stop(SIGKILL);
        std::this_thread::sleep_for(withoutDaemon);
        daemon = std::make_unique<zptest::Daemon>();
        ASSERT_TRUE(daemon->Start()) << daemon->Output();

        // Ready: the keeper serves whoever asks first, a status tool, the old process or a new one.
        const auto status = zptest::Run({zptest::BuildPath("bin/zorpctl"), "status"}, {}, 30s);
        const bool served = status.status == 0 && status.out.find("keeper       running") != std::string::npos;
        const std::string oldQuery = parent.Call("qquery SESSION");
        zptest::Agent newcomer;
        const std::string newQuery = newcomer.Call("qquery SESSION");
        if (!served || oldQuery != "0 0" || newQuery != "0 0") ++unserved;
        EXPECT_TRUE(served) << status.out << status.err << daemon->Output();
        EXPECT_EQ(oldQuery, "0 0");
        EXPECT_EQ(newQuery, "0 0");

        if (retry) { // the waiters wait again, on the new keeper's queue space
            for (unsigned i = 0; i < Waiters; ++i) ASSERT_EQ(parent.Call("qadd SESSION x 0"), "0");
        }
        EXPECT_EQ(parent.Call("qwaitwaiters"),
                  "0 " + (retry ? ReplyText(0) : ReplyText(QueueSystemFailure)) + "x" + waiters);
    }
    std::printf("restarts with a process left unserved: %d of %d\n", unserved, Restarts);
}

} // namespace

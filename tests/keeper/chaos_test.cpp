// No leak under kills: 16 processes make random registry and queue calls while processes are
// killed with SIGKILL at random moments and replaced; once the survivors have ended normally and
// the dead have been ended, the instance holds exactly what the registries and queues hold (and
// what it held before the storm besides), and nothing of it is left once zorpd stops.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "macrospace/macro_test_support.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zptest::Agent;
using zptest::Words;
using ChaosTest = zptest::InstanceTest;

#if defined(__SANITIZE_ADDRESS__)
constexpr auto Storm = 20s; // sanitizers slow every process start
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr auto Storm = 20s;
#else
constexpr auto Storm = 60s;
#endif
#else
constexpr auto Storm = 60s;
#endif
constexpr int Processes = 16;
// The kinds of calls made (the agent's "chaos" command).
constexpr const char *Calls = "functions,handlers,macros,elements,queues";

struct Use {
    long processes = -1, sessions = -1, inUse = -1, free = -1; // the host's counts
    long live = -1, held = -1; // selectors with a holder, and those of them that registries and queues hold
    std::string others;        // the live segments that no registry or queue holds
    long Unheld() const { return live - held; }
};

Use UseSeenBy(Agent &inspector) {
    Use use;
    const auto counts = Words(inspector.Call("counts"));
    const auto held = Words(inspector.Call("held"));
    if (counts.size() == 5 && counts[0] == "0" && held.size() >= 3 && held[0] == "0") {
        use.processes = std::stol(counts[1]);
        use.sessions = std::stol(counts[2]);
        use.inUse = std::stol(counts[3]);
        use.free = std::stol(counts[4]);
        use.live = std::stol(held[1]);
        use.held = std::stol(held[2]);
        use.others = zptest::Joined(std::vector<std::string>(held.begin() + 3, held.end()));
    }
    return use;
}

TEST_F(ChaosTest, KilledProcessesLeakNothing) {
    zptest::ScratchDirectory dir("zpchaos");
    const std::string source = dir.Path("chaos.zrp");
    zpmacro::WriteFile(source, "say 'chaos'\n");
    zptest::Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    auto inspector = std::make_unique<Agent>();
    for (int k = 0; k < 6; ++k) {
        const std::string name = "Q" + std::to_string(k);
        ASSERT_EQ(inspector->Call("qcreate " + name + " 64"), "0 " + name + " 0");
    }
    const Use before = UseSeenBy(*inspector);
    ASSERT_EQ(before.processes, 2);

    std::mt19937 random(20261219);
    const auto end = Clock::now() + Storm;
    auto start = [&](std::unique_ptr<Agent> &agent) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        agent = std::make_unique<Agent>();
        agent->Send("chaos " + std::to_string(random()) + " " + std::to_string(std::max<long long>(left.count(), 1)) +
                    " " + source + " " + Calls);
    };
    std::vector<std::unique_ptr<Agent>> agents(Processes);
    for (auto &agent : agents) start(agent);
    int kills = 0;
    while (Clock::now() + 100ms < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 130));
        auto &victim = agents[random() % Processes];
        victim->Kill(SIGKILL);
        victim->Wait();
        ++kills;
        start(victim);
    }
    unsigned long calls = 0;
    for (auto &agent : agents) {
        const auto reply = Words(agent->Reply(120s));
        ASSERT_EQ(reply.size(), 2u) << "a survivor did not finish";
        EXPECT_EQ(reply[0], "0");
        calls += std::stoul(reply[1]);
        agent->Send("exit 0");
        EXPECT_EQ(agent->Wait(), 0);
    }
    EXPECT_TRUE(zptest::Eventually([&] { return inspector->Call("live") == "0 2"; }, 60s))
        << "every process but zorpd and the inspector is ended: " << inspector->Call("live");

    const Use after = UseSeenBy(*inspector);
    std::printf(
        "chaos: %d processes killed in %lld s, %lu calls by the survivors; live segments %ld (held by "
        "registries and queues %ld), before %ld (%ld); leaked %ld; host counts in use %ld, free %ld\n",
        kills, static_cast<long long>(Storm.count()), calls, after.live, after.held, before.live, before.held,
        after.Unheld() - before.Unheld(), after.inUse, after.free);
    EXPECT_GT(kills, 0);
    EXPECT_EQ(after.processes, 2) << "process slots: zorpd's and the inspector's";
    EXPECT_EQ(after.sessions, before.sessions);
    EXPECT_EQ(after.Unheld(), before.Unheld())
        << "segments that nothing holds any more; selector:size:holders of "
        << "those outside the registries and queues, before: " << before.others << "; after: " << after.others;
    EXPECT_EQ(after.inUse, after.live) << "selectors in use without a holder";
    EXPECT_EQ(after.inUse + after.free, before.inUse + before.free) << "selectors lost: neither in use nor free";

    inspector->Send("exit 0");
    EXPECT_EQ(inspector->Wait(), 0);
    const int status = daemon.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.Output();
    EXPECT_TRUE(zptest::InstanceFiles(instance_).empty()) << zptest::Joined(zptest::InstanceFiles(instance_));
}

} // namespace

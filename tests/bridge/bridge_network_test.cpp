// The cluster's production across real network interfaces: each NATS server and each instance's
// bridge in a network namespace of its own, joined by a Linux bridge.  Beside out-bridge kills and
// a kill of the stream's leader (started again a while later), the server the out-bridge is
// connected to is cut off by an nftables partition for a while, and the in-bridge's link delays
// packets with jitter (where the kernel has netem): every element arrives, the repeats stay within
// the window, and the bridges that were on the cut server log the loss and their reconnection to
// another one.
#include <cstdio>
#include <sstream>

#include "bridge/network_lab.h"
#include "bridge/production.h"

namespace {

using namespace zbtest;
using Clock = std::chrono::steady_clock;

using BridgeNetwork = BridgeTest;

constexpr size_t Window = 256;

// What a bridge logged from the partition on: the loss of its connection and then the
// reconnection to another server than the cut one.
void ExpectLossAndRecovery(const char *name, const Bridge &bridge, size_t from, const std::string &cutUrl) {
    size_t at = from;
    const std::string lost = bridge.FirstLine("connection lost; reconnecting with backoff", at);
    const std::string back = lost.empty() ? "" : bridge.FirstLine("reconnected to ", at);
    EXPECT_FALSE(lost.empty()) << name << "-bridge log:\n" << bridge.Log().substr(from);
    EXPECT_FALSE(back.empty()) << name << "-bridge log:\n" << bridge.Log().substr(from);
    EXPECT_EQ(back.find(cutUrl), std::string::npos) << "reconnected to another server than the cut one";
}

// What a bridge logged between two points of its log, but its counters.
void PrintLog(const char *title, const Bridge &bridge, size_t from, size_t to) {
    std::printf("%s\n", title);
    std::istringstream lines(bridge.Log().substr(from, to - from));
    for (std::string line; std::getline(lines, line);)
        if (line.find("counters (") == std::string::npos) std::printf("  %s\n", line.c_str());
}

TEST_F(BridgeNetwork, EveryElementArrivesAcrossAPartitionDelayAndKills) {
    NetworkLab lab;
    if (!lab.Ready()) GTEST_SKIP() << "network namespaces cannot be made here: " << lab.Failure();
    std::vector<Place> servers;
    for (const char *node : {"s1", "s2", "s3"}) {
        const std::string address = lab.AddNode(node);
        ASSERT_FALSE(address.empty()) << lab.Failure();
        servers.push_back({address, lab.Launcher(node)});
    }
    ASSERT_FALSE(lab.AddNode("a").empty()) << lab.Failure();
    ASSERT_FALSE(lab.AddNode("b").empty()) << lab.Failure();
    const std::string delayed = lab.Delay("b", 10, 5);
    if (delayed.empty()) {
        std::printf("the in-bridge's link delays packets by 10 ms with 5 ms of jitter, both ways\n");
    } else {
        std::printf("the in-bridge's link runs without delay and jitter, for netem is missing: %s\n", delayed.c_str());
    }

    NatsCluster cluster(scratch_->Path(), servers);
    ASSERT_TRUE(cluster.Start());
    CreateQueueOnA("OUT");
    CreateQueueOnB("IN");
    const std::vector<std::string> outArgs = OutBridgeArguments(cluster, Window),
                                   inArgs = InBridgeArguments(cluster, Window);
    Bridge out(scratch_->Path("out.log"), lab.Launcher("a")), in(scratch_->Path("in.log"), lab.Launcher("b"));
    out.Start(outArgs, instanceA_);
    in.Start(inArgs, instance_);
    ASSERT_TRUE(out.LogShows("relaying for instance")) << out.Log();
    ASSERT_TRUE(in.LogShows("relaying for instance")) << in.Log();

    // The out-bridge is connected to the cut server; the in-bridge may be as well.
    NatsServer *cut = nullptr;
    bool inOnCut = false;
    size_t outFrom = 0, inFrom = 0, outHealed = 0, inHealed = 0;
    Clock::time_point cutAt{}, healedAt{};
    const FaultEvent cutOff{"the out-bridge's server cut off", 12, {}, false, [&] {
                                cut = cluster.ServerAt(out.ConnectedUrl());
                                ASSERT_NE(cut, nullptr) << out.Log();
                                inOnCut = in.ConnectedUrl() == cut->Url();
                                outFrom = out.Log().size();
                                inFrom = in.Log().size();
                                std::printf("cutting off %s (%s), the in-bridge's server too: %s\n",
                                            cut->Name().c_str(), cut->Url().c_str(), inOnCut ? "yes" : "no");
                                ASSERT_EQ(lab.Cut(cut->Name()), "");
                                cutAt = Clock::now();
                            }};
    const FaultEvent heal{"the partition healed", 0, 3s, false, [&] {
                              ASSERT_EQ(lab.Heal(cut->Name()), "");
                              healedAt = Clock::now();
                              outHealed = out.Log().size();
                              inHealed = in.Log().size();
                          }};
    // The kill during the partition comes once the out-bridge has found its connection dead (two
    // unanswered pings, 2 s apart), and its new run starts while one server does not answer.
    // The killed leader is started again a while later, as an operator would, before the run waits
    // for the last elements.
    const std::vector<FaultEvent> events = {
        BridgeKill(out, outArgs, instanceA_, 6),       cutOff,
        BridgeKill(out, outArgs, instanceA_, 0, 8s),   heal,
        LeaderKill(cluster, ProductionStream, 40, 4s), ServersBack(cluster, 0, 5s),
        BridgeKill(out, outArgs, instanceA_, 50),
    };
    const size_t bridgeKills = 3;
    // The engine may lose its stream's leadership again later (nats-server 2.9): nothing arriving
    // for a while has the stream brought back as after the leader's kill.
    const Production production{60, 1000, 500ms, 20000, 6min, [&cluster] { StreamTakesMessages(cluster); }, 30s};
    const ProductionResult result = RunProduction(OnA(), production, events);
    EXPECT_FALSE(result.producerFailed);
    EXPECT_EQ(result.consumerFailure, 0);
    const int outStatus = out.Stop(), inStatus = in.Stop();
    const std::string logs = "out:\n" + out.Log() + "in:\n" + in.Log();
    EXPECT_EQ(outStatus, 0) << logs;
    EXPECT_EQ(inStatus, 0) << logs;

    PrintOutcome(result, {&out, &in});
    ASSERT_EQ(result.events, events.size());
    const double partition = std::chrono::duration<double>(healedAt - cutAt).count();
    std::printf("the partition lasted %.1f s\n", partition);
    RecordProperty("duplicated", static_cast<int>(result.Duplicated()));
    // Elements that did not arrive may still be in A's queue, behind a stream that stores nothing.
    EXPECT_EQ(result.Lost(), 0u) << logs << cluster.StreamReport(ProductionStream) << cluster.LogTails();
    // A window per out-bridge kill, one for each bridge the partition parts from its server, one
    // for the leader's kill.
    EXPECT_LE(result.Duplicated(), Window * (bridgeKills + 2 + 1)) << logs;
    PrintLog("the out-bridge during the partition:", out, outFrom, outHealed);
    PrintLog("the in-bridge during the partition:", in, inFrom, inHealed);
    ExpectLossAndRecovery("out", out, outFrom, cut->Url());
    if (inOnCut) ExpectLossAndRecovery("in", in, inFrom, cut->Url());
}

} // namespace

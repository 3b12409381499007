// 100,000 elements from several producers on instance A to consumers on instance B through a
// three-server JetStream cluster, while the out-bridge is killed and restarted five times and the
// server that leads the stream is killed: every element arrives, and the repeats stay within the
// window.
#include <cstdio>

#include "bridge/production.h"

namespace {

using namespace zbtest;

using BridgeCluster = BridgeTest;

constexpr size_t Window = 256;

TEST_F(BridgeCluster, EveryElementArrivesThroughBridgeKillsAndAServerKill) {
    NatsCluster cluster(scratch_->Path());
    ASSERT_TRUE(cluster.Start());
    CreateQueueOnA("OUT");
    CreateQueueOnB("IN");
    const std::vector<std::string> outArgs = OutBridgeArguments(cluster, Window),
                                   inArgs = InBridgeArguments(cluster, Window);
    Bridge out(scratch_->Path("out.log")), in(scratch_->Path("in.log"));
    out.Start(outArgs, instanceA_);
    in.Start(inArgs, instance_);

    // Kills at fixed points of the production (in chunks handed to the producers), each while A's
    // queue holds elements, so that the out-bridge has a full window reserved when it dies.
    std::vector<FaultEvent> events;
    for (size_t at : {15, 30, 45, 60, 75}) events.push_back(BridgeKill(out, outArgs, instanceA_, at));
    events.insert(events.begin() + 2, LeaderKill(cluster, ProductionStream, 40));
    const size_t bridgeKills = events.size() - 1;
    const ProductionResult result = RunProduction(OnA(), Production{}, events);
    EXPECT_FALSE(result.producerFailed);
    EXPECT_EQ(result.consumerFailure, 0);
    EXPECT_EQ(out.Stop(), 0);
    EXPECT_EQ(in.Stop(), 0);

    PrintOutcome(result, {&out, &in});
    RecordProperty("duplicated", static_cast<int>(result.Duplicated()));
    EXPECT_EQ(result.events, events.size());
    const std::string logs = "out:\n" + out.Log() + "in:\n" + in.Log();
    EXPECT_EQ(result.Lost(), 0u) << logs;
    EXPECT_LE(result.Duplicated(), Window * (bridgeKills + 1)) << "at most the window per kill\n" << logs;
}

} // namespace

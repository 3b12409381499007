// 100,000 elements from several producers on instance A to consumers on instance B through a
// three-server JetStream cluster, while the out-bridge is killed and restarted five times and the
// server that leads the stream is killed: every element arrives, and the repeats stay within the
// window.
#include <cstdio>
#include <set>
#include <thread>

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

// The in-bridge alone while the leadership of its consumer moves, over and over, as messages come:
// the leader steps down (as one that loses its quorum or shuts down does), then the new one is
// killed and started again.  The pull the bridge waits in ends with an error of the engine
// ("Leadership Change") or a lost connection, and the bridge pulls again from the new leader.  Every message arrives and the bridge ends normally.  The servers are started again
// by the test's own thread, for the harness ties a child to the thread that started it.
TEST_F(BridgeCluster, InBridgeRelaysEverythingThroughKillsOfTheConsumersLeader) {
    constexpr size_t Total = 4000;
    constexpr int Kills = 5;
    NatsCluster cluster(scratch_->Path());
    ASSERT_TRUE(cluster.Start());
    CreateQueueOnB("IN");
    Bridge in(scratch_->Path("in.log"));
    in.Start(InBridgeArguments(cluster, Window), instance_);
    const std::string consumer = std::string("zpbridge_") + ProductionStream;
    const auto leader = [&] { return cluster.ConsumerLeader(ProductionStream, consumer); };
    ASSERT_TRUE(zptest::Eventually([&] { return leader() != nullptr; }, 30s)) << in.Log();

    // Published at a pace, so that the bridge mostly waits in a pull when a kill comes; each
    // message under its own ID, so that a publish tried again is stored once.
    std::atomic<bool> finished{false};
    std::atomic<size_t> published{0}, received{0};
    std::thread publisher([&] {
        NatsClient client(cluster.Urls());
        while (published < Total && !finished) {
            const std::string element = "m" + std::to_string(published.load());
            jsPubOptions options;
            jsPubOptions_Init(&options);
            options.MsgId = element.c_str();
            const bool stored = js_Publish(nullptr, client.Js(), "zp.cluster", element.data(),
                                           static_cast<int>(element.size()), &options, nullptr) == NATS_OK;
            published += stored ? 1 : 0;
            std::this_thread::sleep_for(stored ? 2ms : 50ms);
        }
    });
    std::set<std::string> distinct;
    std::thread receiver([&] {
        while (received < Total && !finished) {
            for (const std::string &element : PullFromB("IN", 1, 1s)) distinct.insert(element);
            received = distinct.size();
        }
    });

    NatsClient asker(cluster.Urls());
    const std::string stepDown = "$JS.API.CONSUMER.LEADER.STEPDOWN." + std::string(ProductionStream) + "." + consumer;
    for (int kill = 0; kill < Kills; ++kill) {
        natsMsg *reply = nullptr;
        natsConnection_RequestString(&reply, asker.Connection(), stepDown.c_str(), "", 5000);
        natsMsg_Destroy(reply);
        std::this_thread::sleep_for(500ms);
        NatsServer *killed = nullptr;
        if (!zptest::Eventually([&] { return (killed = leader()) != nullptr; }, 30s)) {
            ADD_FAILURE() << "the engine names the consumer's leader";
            break;
        }
        std::printf("killing the consumer's leader %s\n", killed->Name().c_str());
        killed->Kill(9);
        EXPECT_TRUE(killed->Start());
        std::this_thread::sleep_for(1500ms);
    }
    EXPECT_TRUE(zptest::Eventually([&] { return received == Total; }, 60s)) << published << " published\n" << in.Log();
    finished = true;
    publisher.join();
    receiver.join();
    size_t from = 0, ended = 0;
    while (!in.FirstLine("cannot pull", from).empty()) ++ended;
    std::printf("%zu received of %zu; pulls ended by an error of the engine: %zu\n", received.load(), Total, ended);
    EXPECT_EQ(in.Stop(), 0) << "the bridge lived through the kills\n" << in.Log();
}

} // namespace

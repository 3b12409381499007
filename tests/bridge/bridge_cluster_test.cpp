// 100,000 elements from several producers on instance A to consumers on instance B through a
// three-server JetStream cluster, while the out-bridge is killed and restarted five times and the
// server that leads the stream is killed: every element arrives, and the repeats stay within the
// window.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "bridge/nats_fixture.h"
#include "zorpapi.h"

namespace {

using namespace zbtest;

using BridgeCluster = BridgeTest;

constexpr size_t Chunks = 100, ChunkSize = 1000, Total = Chunks * ChunkSize;
constexpr size_t Window = 256;
constexpr size_t QueuedAtMost = 20000; // producers wait while A's queue holds this many
constexpr int BridgeKills = 5;

// Consumers on B: threads of the test process, each pulling with waiting until "STOP".
class Consumers {
public:
    explicit Consumers(int count) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Consume(); });
    }
    ~Consumers() { Finish(); }
    void Finish() {
        for (size_t i = 0; i < threads_.size(); ++i) ZPQUEUEADD("IN", "STOP", 4, 0);
        for (auto &thread : threads_) thread.join();
        threads_.clear();
    }
    size_t Distinct() {
        std::lock_guard<std::mutex> hold(lock_);
        return distinct_.size();
    }
    size_t Received() const { return received_.load(); }
    uint16_t Failure() const { return failure_.load(); }

private:
    void Consume() {
        for (;;) {
            ZpFarPtr data = 0;
            uint16_t length = 0;
            QueueTimestamp stamp{};
            if (uint16_t rc = ZPQUEUEPULL("IN", &data, &length, &stamp, 1)) {
                failure_ = rc;
                return;
            }
            std::string element(static_cast<const char *>(ZpFarToPointer(data)), length);
            DosFreeSeg(ZP_SELECTOROF(data));
            if (element == "STOP") return;
            ++received_;
            std::lock_guard<std::mutex> hold(lock_);
            distinct_.insert(std::move(element));
        }
    }
    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::unordered_set<std::string> distinct_;
    std::atomic<size_t> received_{0};
    std::atomic<uint16_t> failure_{0};
};

TEST_F(BridgeCluster, EveryElementArrivesThroughBridgeKillsAndAServerKill) {
    NatsCluster cluster(scratch_->Path());
    ASSERT_TRUE(cluster.Start());
    CreateQueueOnA("OUT");
    CreateQueueOnB("IN");
    const std::vector<std::string> outArgs = {"--server", cluster.Urls(),  "--window", std::to_string(Window),
                                              "--out",    "OUT=zp.cluster"};
    const std::vector<std::string> inArgs = {"--server",   cluster.Urls(), "--window", std::to_string(Window),
                                             "--ack-wait", "10",           "--in",     "zp.cluster=IN"};
    Bridge out(scratch_->Path("out.log")), in(scratch_->Path("in.log"));
    out.Start(outArgs, instanceA_);
    in.Start(inArgs, instance_);
    auto logs = [&] { return "out:\n" + out.Log() + "in:\n" + in.Log(); };

    Consumers consumers(3);
    std::vector<std::unique_ptr<zptest::Agent>> producers;
    std::vector<bool> busy(4, false);
    for (int i = 0; i < 4; ++i) producers.push_back(std::make_unique<zptest::Agent>(OnA()));
    zptest::Agent monitor(OnA());

    // Kills at fixed points of the production (in chunks handed to the producers), each while A's
    // queue holds elements, so that the out-bridge has a full window reserved when it dies.
    const std::vector<size_t> bridgeKillAt = {15, 30, 45, 60, 75};
    const size_t serverKillAt = 40;
    size_t nextChunk = 0, kills = 0;
    bool serverKilled = false, producerFailed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(6);
    while (consumers.Distinct() < Total && std::chrono::steady_clock::now() < deadline && !producerFailed) {
        for (size_t p = 0; p < producers.size(); ++p) {
            if (busy[p] && producers[p]->ReplyReady(0ms)) {
                producerFailed = producers[p]->Reply() != "0";
                busy[p] = false;
            }
            if (!busy[p] && nextChunk < Chunks &&
                std::stoul(zptest::Words(monitor.Call("qquery OUT")).at(1)) < QueuedAtMost) {
                producers[p]->Send("qproduce OUT " + std::to_string(++nextChunk) + " " + std::to_string(ChunkSize));
                busy[p] = true;
            }
        }
        const bool queued = std::stoul(zptest::Words(monitor.Call("qquery OUT")).at(1)) != 0;
        if (kills < bridgeKillAt.size() && nextChunk >= bridgeKillAt[kills] && queued) {
            out.Kill(9);
            out.Start(outArgs, instanceA_);
            ++kills;
        }
        if (!serverKilled && nextChunk >= serverKillAt) {
            NatsServer *leader = cluster.StreamLeader("ZP_zp_cluster");
            ASSERT_NE(leader, nullptr) << "the engine names the stream's leader";
            std::printf("killing the stream's leader %s\n", leader->Name().c_str());
            leader->Kill(9);
            serverKilled = true;
        }
        std::this_thread::sleep_for(20ms);
    }
    consumers.Finish();
    EXPECT_FALSE(producerFailed);
    EXPECT_EQ(consumers.Failure(), 0);
    EXPECT_EQ(out.Stop(), 0);
    EXPECT_EQ(in.Stop(), 0);

    const size_t distinct = consumers.Distinct(), received = consumers.Received();
    const size_t duplicated = received - distinct;
    std::printf(
        "sent %zu, received %zu, distinct %zu, lost %zu, duplicated %zu; out-bridge kills %zu, server kills %d\n",
        Total, received, distinct, Total - distinct, duplicated, kills, serverKilled ? 1 : 0);
    RecordProperty("duplicated", static_cast<int>(duplicated));
    // What the last out-bridge and the in-bridge counted (repeats that the stream dropped).
    for (const std::string &log : {out.Log(), in.Log()}) {
        const size_t line = log.rfind("counters (at exit)");
        if (line != std::string::npos) std::printf("%s\n", log.substr(line, log.find('\n', line) - line).c_str());
    }
    EXPECT_EQ(kills, static_cast<size_t>(BridgeKills));
    EXPECT_TRUE(serverKilled);
    EXPECT_EQ(distinct, Total) << logs();
    EXPECT_LE(duplicated, Window * (BridgeKills + 1)) << "at most the window per kill\n" << logs();
}

} // namespace

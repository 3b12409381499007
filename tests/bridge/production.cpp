#include "bridge/production.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "zorpapi.h"

namespace zbtest {

using namespace std::chrono_literals;

namespace {

constexpr int ConsumerCount = 3, ProducerCount = 4;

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

} // namespace

ProductionResult RunProduction(const std::vector<std::string> &onA, const Production &production,
                               const std::vector<FaultEvent> &events) {
    using Clock = std::chrono::steady_clock;
    ProductionResult result;
    result.total = production.chunks * production.chunkSize;
    Consumers consumers(ConsumerCount);
    std::vector<std::unique_ptr<zptest::Agent>> producers;
    std::vector<bool> busy(ProducerCount, false);
    for (int i = 0; i < ProducerCount; ++i) producers.push_back(std::make_unique<zptest::Agent>(onA));
    zptest::Agent monitor(onA);
    const auto queued = [&] { return std::stoul(zptest::Words(monitor.Call("qquery OUT")).at(1)); };

    const auto start = Clock::now(), deadline = start + production.limit;
    auto lastChunk = start - production.chunkEvery, lastEvent = start;
    size_t nextChunk = 0;
    const auto eventsPending = [&] {
        return result.events < events.size() && (!events[result.events].whileQueued || nextChunk < production.chunks);
    };
    while ((consumers.Distinct() < result.total || eventsPending()) && Clock::now() < deadline &&
           !result.producerFailed) {
        for (size_t p = 0; p < producers.size(); ++p) {
            if (busy[p] && producers[p]->ReplyReady(std::chrono::milliseconds(0))) {
                result.producerFailed = producers[p]->Reply() != "0";
                busy[p] = false;
            }
            if (!busy[p] && nextChunk < production.chunks && Clock::now() >= lastChunk + production.chunkEvery &&
                queued() < production.queuedAtMost) {
                producers[p]->Send("qproduce OUT " + std::to_string(++nextChunk) + " " +
                                   std::to_string(production.chunkSize));
                busy[p] = true;
                lastChunk = Clock::now();
            }
        }
        if (result.events < events.size()) {
            const FaultEvent &event = events[result.events];
            if (nextChunk >= event.atChunk && Clock::now() >= lastEvent + event.afterPrevious &&
                (!event.whileQueued || queued() != 0)) {
                std::printf("%6.1f s, chunk %3zu: %s\n", std::chrono::duration<double>(Clock::now() - start).count(),
                            nextChunk, event.what.c_str());
                std::fflush(stdout);
                event.act();
                lastEvent = Clock::now();
                ++result.events;
                if (::testing::Test::HasFatalFailure()) break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    consumers.Finish();
    result.received = consumers.Received();
    result.distinct = consumers.Distinct();
    result.consumerFailure = consumers.Failure();
    return result;
}

std::vector<std::string> OutBridgeArguments(const NatsCluster &cluster, size_t window) {
    return {"--server", cluster.Urls(), "--window", std::to_string(window), "--out", "OUT=zp.cluster"};
}

std::vector<std::string> InBridgeArguments(const NatsCluster &cluster, size_t window) {
    return {"--server",   cluster.Urls(), "--window", std::to_string(window),
            "--ack-wait", "10",           "--in",     "zp.cluster=IN"};
}

FaultEvent BridgeKill(Bridge &bridge, const std::vector<std::string> &arguments, const std::string &instance,
                      size_t atChunk, std::chrono::milliseconds afterPrevious) {
    return {"bridge killed and started again", atChunk, afterPrevious, true, [&bridge, arguments, instance] {
                bridge.Kill(9);
                bridge.Start(arguments, instance);
            }};
}

FaultEvent LeaderKill(NatsCluster &cluster, const std::string &stream, size_t atChunk,
                      std::chrono::milliseconds afterPrevious) {
    return {"the stream's leader killed", atChunk, afterPrevious, false, [&cluster, stream] {
                // After a partition the stream may be between two leaders for a while.
                NatsServer *leader = nullptr;
                zptest::Eventually([&] { return (leader = cluster.StreamLeader(stream)) != nullptr; }, 30s);
                ASSERT_NE(leader, nullptr) << "the engine names the stream's leader";
                std::printf("killing the stream's leader %s\n", leader->Name().c_str());
                leader->Kill(9);
            }};
}

void PrintOutcome(const ProductionResult &result, const std::vector<const Bridge *> &bridges) {
    std::printf("sent %zu, received %zu, distinct %zu, lost %zu, duplicated %zu; %zu fault events\n", result.total,
                result.received, result.distinct, result.Lost(), result.Duplicated(), result.events);
    for (const Bridge *bridge : bridges) {
        size_t from = 0;
        const std::string counters = bridge->FirstLine("counters (at exit)", from);
        if (!counters.empty()) std::printf("%s\n", counters.c_str());
    }
}

} // namespace zbtest

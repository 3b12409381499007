/*
 * Drives a message flow from queue OUT on one instance to queue IN on another while scripted
 * faults interrupt it, and counts what arrives. RunProduction is a single polling loop: it hands
 * chunks to producer agents, fires the next due event, and watches the distinct elements that the
 * Consumers threads collect. The FaultEvent factories return closures that this loop runs on its
 * own thread, so chunks and later events wait until one returns. Their ASSERT failures reach the
 * loop through HasFatalFailure. Bridges and clusters are captured by reference and must outlive
 * the run.
 */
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
        // One "STOP" per thread, as each thread leaves after pulling one. Clearing threads_ after
        // the joins makes a second call harmless, which the destructor relies on when
        // RunProduction has already finished the consumers.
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
                // The thread ends here, so fewer consumers remain; if several fail, the last code
                // stored is the one reported.
                failure_ = rc;
                return;
            }
            // The element is copied by its length, with no terminator assumed, before the segment
            // that the pull handed over is freed.
            std::string element(static_cast<const char *>(ZpFarToPointer(data)), length);
            DosFreeSeg(ZP_SELECTOROF(data));
            if (element == "STOP") return;
            // Counted before the insertion, so received never falls behind distinct and their
            // difference, the duplicates, cannot wrap below zero.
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
    // Asks through an agent of its own, since a producer may be in the middle of a chunk. The
    // count is the second word of the reply; a reply without a number there throws.
    const auto queued = [&] { return std::stoul(zptest::Words(monitor.Call("qquery OUT")).at(1)); };

    const auto start = Clock::now(), deadline = start + production.limit;
    // Setting lastChunk back by one interval lets the first chunk go out at once instead of after
    // a full chunkEvery.
    auto lastChunk = start - production.chunkEvery, lastEvent = start, lastArrival = start;
    size_t nextChunk = 0, arrived = 0;
    const auto eventsPending = [&] {
        // Only the next event is looked at, as events happen strictly in order. One that needs
        // queued elements stops holding the run open once all chunks are handed out, since the
        // queue may stay empty from then on; events behind it no longer hold it open either.
        return result.events < events.size() && (!events[result.events].whileQueued || nextChunk < production.chunks);
    };
    while ((consumers.Distinct() < result.total || eventsPending()) && Clock::now() < deadline &&
           !result.producerFailed) {
        for (size_t p = 0; p < producers.size(); ++p) {
            // A zero wait makes this a poll, so one slow producer does not hold up the others or
            // the events.
            if (busy[p] && producers[p]->ReplyReady(std::chrono::milliseconds(0))) {
                result.producerFailed = producers[p]->Reply() != "0";
                busy[p] = false;
            }
            // The queue is asked last because that costs a call to the monitor agent. The bound
            // can be overshot by chunks still being added: at a reading of 19,999, with four
            // producers and chunks of 1000, the queue may reach 23,999.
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
            // nextChunk counts the chunks handed out, not those completed, so an event at chunk 10
            // may happen while the tenth is still being added.
            if (nextChunk >= event.atChunk && Clock::now() >= lastEvent + event.afterPrevious &&
                (!event.whileQueued || queued() != 0)) {
                std::printf("%6.1f s, chunk %3zu: %s\n", std::chrono::duration<double>(Clock::now() - start).count(),
                            nextChunk, event.what.c_str());
                std::fflush(stdout);
                event.act();
                // Taken after act() returns, so the next event's afterPrevious does not include
                // the time this one needed, such as a wait for the stream to recover.
                lastEvent = Clock::now();
                ++result.events;
                // An ASSERT inside act() only returns from that closure; without this check the
                // run would go on after a failed fault.
                if (::testing::Test::HasFatalFailure()) break;
            }
        }
        // Progress means new distinct elements: a bridge that only delivers repeats counts as
        // stalled.
        if (const size_t now = consumers.Distinct(); now != arrived) {
            arrived = now;
            lastArrival = Clock::now();
        } else if (production.whenStalled && arrived < result.total &&
                   Clock::now() - lastArrival > production.stalledAfter) {
            std::printf("%6.1f s: nothing has arrived for %lld s\n",
                        std::chrono::duration<double>(Clock::now() - start).count(),
                        static_cast<long long>(production.stalledAfter.count()));
            production.whenStalled();
            if (::testing::Test::HasFatalFailure()) break;
            // Restarts the stall clock, so that whenStalled is not called again on the next pass
            // but only after another full stalledAfter without progress.
            lastArrival = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The joins come before the counters are read, so no consumer can change them between one
    // reading and the next.
    consumers.Finish();
    result.leftOnA = queued();
    result.received = consumers.Received();
    result.distinct = consumers.Distinct();
    result.consumerFailure = consumers.Failure();
    return result;
}

std::vector<std::string> OutBridgeArguments(const NatsCluster &cluster, size_t window) {
    // Both mappings read source=destination: "OUT=zp.cluster" here, queue first, and
    // "zp.cluster=IN" for the in-bridge, subject first.
    return {"--server", cluster.Urls(),
            "--window", std::to_string(window),
            "--out",    std::string("OUT=") + ProductionSubject};
}

std::vector<std::string> InBridgeArguments(const NatsCluster &cluster, size_t window) {
    return {"--server",   cluster.Urls(), "--window", std::to_string(window),
            "--ack-wait", "10",           "--in",     std::string(ProductionSubject) + "=IN"};
}

FaultEvent BridgeKill(Bridge &bridge, const std::vector<std::string> &arguments, const std::string &instance,
                      size_t atChunk, std::chrono::milliseconds afterPrevious) {
    // The arguments and instance are copied into the closure because it runs long after this
    // function has returned. The true is whileQueued.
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
                // The result of the wait is not used: leader keeps the last answer, and the
                // assertion below decides on it.
                zptest::Eventually([&] { return (leader = cluster.StreamLeader(stream)) != nullptr; }, 30s);
                ASSERT_NE(leader, nullptr) << "the engine names the stream's leader";
                std::printf("killing the stream's leader %s\n", leader->Name().c_str());
                leader->Kill(9);
            }};
}

namespace {

// A probe stored by the stream ("" when it was, else the engine's reason).  Each probe of the test
// process has an ID of its own, so that the engine's duplicate window never answers one of a later
// wait with the acknowledgement of an earlier one.
std::string Probe(NatsClient &client) {
    static unsigned probes = 0;
    const std::string subject = std::string(ProductionSubject) + ".too-large", id = "probe-" + std::to_string(++probes);
    jsPubOptions options;
    jsPubOptions_Init(&options);
    // The options hold only a pointer, so id has to live until the publish has returned.
    options.MsgId = id.c_str();
    options.MaxWait = 2000;
    jsErrCode code = static_cast<jsErrCode>(0);
    // js_Publish waits for the stream's acknowledgement, here up to 2 s, even though the null
    // first argument discards its contents. Without a connection nothing is published and a closed
    // connection is reported instead.
    const natsStatus s = client.Connected()
                             ? js_Publish(nullptr, client.Js(), subject.c_str(), "probe", 5, &options, &code)
                             : NATS_CONNECTION_CLOSED;
    return s == NATS_OK ? "" : EngineError(s, code);
}

} // namespace

void StreamTakesMessages(NatsCluster &cluster, std::chrono::seconds recovery) {
    using Clock = std::chrono::steady_clock;
    const std::string stream = ProductionStream;
    NatsClient client(cluster.Urls());
    const auto start = Clock::now(), deadline = start + recovery;
    const auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    constexpr auto Stalled = 20s; // storing nothing this long with every server up
    // These must match nats-server's log wording, where $G is its default account. If the wording
    // differs, no reset is found and the choice of server falls back to the leader or the next in
    // turn.
    const std::string StreamInLog = "'$G > " + stream + "'",
                      ResetLine = "Resetting stream cluster state for " + StreamInLog;
    auto helpedAt = start;
    size_t nextInTurn = 0;
    std::string refused;
    for (;;) {
        NatsServer *leader = cluster.StreamLeader(stream);
        // An empty reason can only come from Probe, hence only with a leader, so the success
        // branch may dereference it.
        const std::string reason = leader ? Probe(client) : "the engine names no leader";
        if (reason.empty()) {
            std::printf("the stream takes messages again, %.1f s later (leader %s)\n", since(), leader->Name().c_str());
            return;
        }
        // Printed only when the reason changes, as the loop comes by at least every few seconds.
        if (reason != refused) std::printf("%5.1f s later: %s\n", since(), reason.c_str());
        refused = reason;
        ASSERT_LT(Clock::now(), deadline) << "the stream takes no message " << recovery.count() << " s later:\n"
                                          << cluster.StreamReport(stream) << cluster.LogTails();
        // Measured from the start or the last help, so restarted servers get 20 s to settle before
        // the next attempt. A recovery of 3 minutes leaves room for about eight attempts at most.
        if (Clock::now() - helpedAt > Stalled) {
            // The engine's fault, not the bridge's: the test does what an operator does.  A server
            // that reset the stream's cluster state claims its leadership and answers nothing for it
            // until it is started again.
            std::vector<NatsServer *> restarted;
            for (size_t i = 0; i < cluster.Size(); ++i)
                if (cluster.Server(i).LoggedSinceStart(ResetLine)) restarted.push_back(&cluster.Server(i));
            // With neither a logged reset nor a leader there is no suspect, so successive attempts
            // go through servers 0, 1, 2 and around again.
            if (restarted.empty())
                restarted.push_back(leader ? leader : &cluster.Server(nextInTurn++ % cluster.Size()));
            std::printf(
                "the stream has stored nothing for %lld s with every server up (%s), a fault of "
                "nats-server; what it logged of the stream:\n%s%s",
                static_cast<long long>(Stalled.count()), reason.c_str(), cluster.LogLinesWith(StreamInLog).c_str(),
                cluster.StreamReport(stream).c_str());
            for (NatsServer *server : restarted) {
                std::printf("starting %s again, as an operator would\n", server->Name().c_str());
                server->Kill(9);
                ASSERT_TRUE(server->Start()) << server->Name() << " does not start again";
            }
            helpedAt = Clock::now();
            // Forgetting the last reason prints it anew if the restart did not change it.
            refused.clear();
        }
        std::this_thread::sleep_for(500ms);
    }
}

FaultEvent ServersBack(NatsCluster &cluster, size_t atChunk, std::chrono::milliseconds afterPrevious,
                       std::chrono::seconds recovery) {
    // The false lets this happen with A's queue empty, which can be the case when the production
    // has already drained.
    return {"the stopped servers started again", atChunk, afterPrevious, false, [&cluster, recovery] {
                if (const NatsServer *before = cluster.StreamLeader(ProductionStream)) {
                    std::printf("the stream's leader before the restart: %s\n", before->Name().c_str());
                } else {
                    std::printf("the stream has no leader before the restart:\n%s",
                                cluster.StreamReport(ProductionStream).c_str());
                }
                for (size_t i = 0; i < cluster.Size(); ++i) {
                    NatsServer &server = cluster.Server(i);
                    if (server.Running()) continue;
                    std::printf("starting %s again\n", server.Name().c_str());
                    // A server that fails to start leaves the closure here, so the wait for the
                    // stream is not begun with the cluster incomplete.
                    ASSERT_TRUE(server.Start()) << server.Name() << " does not start again";
                }
                StreamTakesMessages(cluster, recovery);
            }};
}

void PrintOutcome(const ProductionResult &result, const std::vector<const Bridge *> &bridges) {
    std::printf("sent %zu, received %zu, distinct %zu, lost %zu, duplicated %zu; %zu fault events; %zu left on A\n",
                result.total, result.received, result.distinct, result.Lost(), result.Duplicated(), result.events,
                result.leftOnA);
    for (const Bridge *bridge : bridges) {
        size_t from = 0;
        // Written by the bridge when it exits, so stop it before calling this; a bridge without
        // such a line is passed over.
        const std::string counters = bridge->FirstLine("counters (at exit)", from);
        if (!counters.empty()) std::printf("%s\n", counters.c_str());
    }
}

} // namespace zbtest

// A production through the bridges while faults happen: producers (agents on instance A) add
// numbered elements to A's queue OUT in chunks, consumers (threads of the test process, on B) pull
// them from B's queue IN, and fault events happen one after the other, each at its point of the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bridge/nats_fixture.h"

namespace zbtest {

struct FaultEvent {
    std::string what;                           // printed when it happens
    size_t atChunk = 0;                         // once this many chunks have been handed out
    std::chrono::milliseconds afterPrevious{0}; // and this long after the event before it
    bool whileQueued = false;                   // and while A's queue holds elements
    std::function<void()> act;                  // a fatal failure in it ends the run
};

struct Production {
    size_t chunks = 100, chunkSize = 1000;
    std::chrono::milliseconds chunkEvery{0}; // at most one chunk handed out in this time (0: no pace)
    size_t queuedAtMost = 20000;             // no chunk is handed out while A's queue holds this many
    std::chrono::minutes limit{6};           // a bound against a hang
    // Called when elements are outstanding and none has arrived for `stalledAfter` (none: the run
    // just waits for them until the limit).
    std::function<void()> whenStalled;
    std::chrono::seconds stalledAfter{30};
};

struct ProductionResult {
    size_t total = 0, received = 0, distinct = 0, events = 0; // events: how many happened
    size_t leftOnA = 0;                                       // what A's queue still held at the end: not relayed yet
    bool producerFailed = false;
    uint16_t consumerFailure = 0;
    size_t Lost() const { return total - distinct; }
    size_t Duplicated() const { return received - distinct; }
};

// Runs until every element has arrived and every event has happened (an event that waits for
// queued elements once the production is over never happens), or until the limit.
ProductionResult RunProduction(const std::vector<std::string> &onA, const Production &production,
                               const std::vector<FaultEvent> &events);

// The stream of the production and the arguments of its bridges: the out-bridge relays A's OUT
// to the subject zp.cluster, the in-bridge that subject to B's IN (with an ack wait of 10 s).
constexpr const char *ProductionStream = "ZP_zp_cluster", *ProductionSubject = "zp.cluster";
std::vector<std::string> OutBridgeArguments(const NatsCluster &cluster, size_t window);
std::vector<std::string> InBridgeArguments(const NatsCluster &cluster, size_t window);

// The bridge killed (SIGKILL) and started again while A's queue holds elements, so that an
// out-bridge dies with its window reserved.
FaultEvent BridgeKill(Bridge &bridge, const std::vector<std::string> &arguments, const std::string &instance,
                      size_t atChunk, std::chrono::milliseconds afterPrevious = {});
// The server that leads the stream now, as the engine names it, killed (SIGKILL).
FaultEvent LeaderKill(NatsCluster &cluster, const std::string &stream, size_t atChunk,
                      std::chrono::milliseconds afterPrevious = {});

// Waits, within `recovery`, until the production's stream takes messages again: the engine names
// its leader and stores a probe (on the stream's subject for too large messages, which no consumer
// of the test reads); prints how long it took.  A stream that stores nothing for a while with
// every server up is helped as an operator would, with the reason printed: the servers that logged
// a reset of the stream's cluster state are started again, or else the server the engine names
// its leader, or else the next server in turn.  A stream that still takes nothing ends the run
// with what each server knows of it and the end of their logs.
void StreamTakesMessages(NatsCluster &cluster, std::chrono::seconds recovery = 3min);

// Every server of the cluster that does not run (a killed leader) started again, as an operator
// brings a cluster back to its full size, and then the production's stream taking messages again
// (StreamTakesMessages).  Prints whether the stream had a leader before the restart.
FaultEvent ServersBack(NatsCluster &cluster, size_t atChunk, std::chrono::milliseconds afterPrevious = {},
                       std::chrono::seconds recovery = 3min);

// Prints what arrived and what each bridge counted last (repeats that the stream dropped).
void PrintOutcome(const ProductionResult &result, const std::vector<const Bridge *> &bridges);

} // namespace zbtest

// zpbridge: relays named queues of an instance to NATS JetStream streams and back.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <thread>

#include "bridge/engine.h"
#include "bridge/log.h"
#include "bridge/relay.h"
#include "programs/checked_output.h"
#include "zorpapi.h"

namespace {

using namespace zpbridge;

// Runs the relays that the command line asks for, each on a thread of its own, while the main
// thread waits for signals and logs counters. Options are parsed and local queues checked before
// the connection is made, and the relays are built before their threads start. A stop signal, or a
// relay that fails, ends the wait; the threads are then joined before anything they use is
// destroyed. An entry borrows its mapping from the options and owns the counters its relay
// updates.
struct RunningRelay {
    Mapping *mapping = nullptr;
    Counters counters;
    std::unique_ptr<Relay> relay;
    std::thread thread;
};

void LogCounters(const std::deque<RunningRelay> &relays, const char *when) {
    std::string line;
    for (const RunningRelay &r : relays) {
        const Mapping &m = *r.mapping;
        const Counters &c = r.counters;
        line += line.empty() ? "" : "; ";
        line += m.outbound ? "out " + m.queue + " -> " + m.subject : "in " + m.subject + " -> " + m.queue;
        line += " relayed " + std::to_string(c.relayed.load()) + " retried " + std::to_string(c.retried.load());
        line += m.outbound ? " duplicates-dropped " : " redelivered ";
        line += std::to_string(c.duplicates.load());
        line += m.outbound ? " dead-lettered " + std::to_string(c.deadLettered.load())
                           : " too-large " + std::to_string(c.tooLarge.load());
    }
    Log("counters (%s): %s", when, line.c_str());
}

// A local queue that does not exist refuses the start unless --wait-queue asks to wait for it.
bool CheckLocalQueues(const Options &options) {
    for (const Mapping &m : options.mappings) {
        uint32_t count = 0;
        const uint16_t rc = ZPQUEUEQUERY(m.queue.c_str(), &count);
        // The count is not used: the return code alone decides. Without --wait-queue the first
        // missing queue ends the check; with it each one is logged.
        if (rc == QueueOk) continue;
        const std::string reason = rc == QueueSpaceUnavailable ? "has no queue space (is zorpd running?)"
                                                               : "has no queue " + m.queue;
        const char *instance = std::getenv("ZORP_INSTANCE");
        if (!options.waitForQueue) {
            std::fprintf(stderr, "zpbridge: the instance %s %s; create it first or give --wait-queue\n",
                         instance ? instance : "default", reason.c_str());
            return false;
        }
        Log("the instance %s %s; waiting for it", instance ? instance : "default", reason.c_str());
    }
    return true;
}

int Run(int argc, char **argv) {
    Options options;
    std::string error;
    switch (ParseOptions(argc, argv, options, error)) {
    case Parsed::Help:
        std::fputs(UsageText, stdout);
        return 0;
    case Parsed::Version:
        std::fputs(VersionText, stdout);
        return 0;
    case Parsed::Error:
        std::fprintf(stderr, "zpbridge: %s\n%s", error.c_str(), UsageText);
        return 2;
    case Parsed::Run:
        break;
    }
    if (!CheckLocalQueues(options)) return 2;

    // The signals that stop the bridge are taken by this thread alone (blocked before any other
    // thread, the client's included, starts).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // sigtimedwait below needs them blocked: otherwise SIGTERM would end the process by its
    // default action, with no join and no final counters. A signal sent while Connect runs stays
    // pending until the wait loop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    natsConnection *connection = Connect(options, error);
    if (connection == nullptr) {
        std::fprintf(stderr, "zpbridge: cannot use the servers: %s\n", error.c_str());
        return 1;
    }
    Log("relaying for instance %s with a window of %u",
        std::getenv("ZORP_INSTANCE") ? std::getenv("ZORP_INSTANCE") : "default", options.window);

    // A deque, because an outbound relay keeps a reference to its counters and each thread a
    // pointer to its entry, and emplace_back at the end does not move earlier entries.
    std::deque<RunningRelay> relays;
    std::atomic<bool> failed{false};
    for (Mapping &m : options.mappings) {
        RunningRelay &r = relays.emplace_back();
        r.mapping = &m;
        r.relay = m.outbound ? MakeOutbound(m, options, r.counters) : MakeInbound(m, options, r.counters);
    }
    for (RunningRelay &r : relays)
        r.thread = std::thread([&, relay = &r] {
            const bool ok = relay->relay->Run(connection);
            if (!ok && !g_stopping.load()) {
                failed = true;
                // One relay's failure stops them all by the same path as an outside SIGTERM. The
                // signal is blocked in the threads, so it waits for the main one; failed is set
                // first and makes the exit status 1.
                kill(getpid(), SIGTERM);
            }
        });

    const timespec tenSeconds{10, 0};
    for (;;) {
        // A timeout returns -1, which matches neither signal, so the counters are logged and the
        // wait starts again.
        const int signal = sigtimedwait(&stopSignals, nullptr, &tenSeconds);
        if (signal == SIGINT || signal == SIGTERM) break;
        LogCounters(relays, "every 10 s");
    }
    Stop();
    for (RunningRelay &r : relays) r.thread.join();
    LogCounters(relays, "at exit");
    // The relays outlive the connection because OnAck gets a relay as its closure. Their
    // destructors free client objects in turn, so nats_Close comes last.
    natsConnection_Destroy(connection);
    relays.clear();
    nats_Close();
    const bool failure = failed || g_connectionLost;
    Log("%s", failure ? "stopped after a failure" : "stopped");
    return failure ? 1 : 0;
}

} // namespace

// The NATS client's sockets must never become standard error, where the log goes.
int main(int argc, char **argv) {
    // A new descriptor takes the lowest free number, so this has to run before Connect opens a
    // socket.
    zpprograms::KeepStandardStreamsTaken();
    return zpprograms::OutputChecked("zpbridge", Run(argc, argv));
}

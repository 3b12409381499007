// zpbench bridge [--outbound] [--messages N] [--window W] [--batch B] [--runs R]: the rate from a producer on
// instance A through zpbridge (out), a NATS JetStream stream and a second zpbridge (in) to a
// consumer on instance B, against the engine's own rate for the same messages: a producer that
// publishes them with the same client, with acks and the same window of publishes in flight, to
// a consumer that pulls them in batches of the same size and acks each.  Both for 64-byte and
// 4 KiB messages; N of each (default 20,000), window 256, batch 64.
//
// One nats-server (file storage, in a temporary directory) and two zorpd are started for the run;
// the producers and consumers are this program again (ZPBENCH_BRIDGE_ROLE).  Rates are measured by
// the consumers, from their first message to their last.  The two paths take turns, R times each
// (default 3); the medians and their ratio are printed, every run also on standard error.
//
// zpbench bridge --outbound [--messages N] [--window W] [--runs R] times the out-bridge alone: N
// elements wait in its queue, and the time runs from its first reserve (the queue's count drops)
// to the engine's last acknowledgement (the stream holds all N).  Beside it, a publisher of the
// same client publishes the same messages (message ID and time-stamp header of the same sizes)
// asynchronously with the same window to a stream of the same settings, timed from its first
// publish to its last ack.  Taking turns as above; medians and their ratio.
#ifdef ZORP_NATS_SERVER

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "bench/bench.h"
#include "zorpapi.h"

namespace {

using namespace zpbench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char RoleVariable[] = "ZPBENCH_BRIDGE_ROLE";
const char OutQueue[] = "BENCHOUT", InQueue[] = "BENCHIN";

struct Settings {
    long messages, size, window, batch;
    std::string url, subject;
};

Settings FromEnvironment(const std::vector<std::string> &options) {
    Settings s{Option(options, "--messages", 20000),
               Option(options, "--size", 64),
               Option(options, "--window", 256),
               Option(options, "--batch", 64),
               "",
               ""};
    if (const char *url = std::getenv("ZPBENCH_NATS_URL")) s.url = url;
    if (const char *subject = std::getenv("ZPBENCH_SUBJECT")) s.subject = subject;
    return s;
}

void Ready() {
    std::printf("ready\n");
    std::fflush(stdout);
}

void Report(long messages, Clock::time_point first, Clock::time_point last) {
    const double seconds = std::chrono::duration<double>(last - first).count();
    std::printf("%.0f\n", seconds > 0 ? static_cast<double>(messages - 1) / seconds : 0.0);
    std::fflush(stdout);
}

// The median of the rates, or a negative value when any run failed.
double MedianOfRuns(const std::vector<double> &rates) {
    for (double rate : rates)
        if (rate < 0) return -1;
    return Median(rates);
}

std::string StreamOf(const std::string &subject) {
    std::string name = "ZP_" + subject;
    for (char &c : name)
        if (c == '.') c = '_';
    return name;
}

// ---- Roles ----

// Instance A: adds the messages to the out-bridge's queue.
int BridgeProducer(const Settings &s) {
    std::vector<char> data(static_cast<size_t>(s.size), 'b');
    for (long i = 0; i < s.messages; ++i)
        if (ZPQUEUEADD(OutQueue, data.data(), static_cast<uint16_t>(s.size), 0) != 0) return 1;
    return 0;
}

// Instance B: pulls them from the in-bridge's queue.
int BridgeConsumer(const Settings &s) {
    char name[64];
    uint16_t duplicate = 0;
    if (ZPQUEUECREATE(name, sizeof name, InQueue, &duplicate) != 0 || duplicate != 0) return 1;
    Ready();
    Clock::time_point first{};
    for (long i = 0; i < s.messages; ++i) {
        ZpFarPtr data = 0;
        uint16_t length = 0;
        QueueTimestamp stamp;
        if (ZPQUEUEPULL(InQueue, &data, &length, &stamp, 1) != 0) return 1;
        DosFreeSeg(ZP_SELECTOROF(data));
        if (i == 0) first = Clock::now();
    }
    Report(s.messages, first, Clock::now());
    return ZPQUEUEDELETE(InQueue) == 0 ? 0 : 1; // the next run makes it anew
}

struct Engine {
    natsConnection *connection = nullptr;
    jsCtx *js = nullptr;
    ~Engine() {
        jsCtx_Destroy(js);
        natsConnection_Destroy(connection);
    }
};

bool Open(Engine &engine, const Settings &s, jsOptions *options) {
    return natsConnection_ConnectTo(&engine.connection, s.url.c_str()) == NATS_OK &&
           natsConnection_JetStream(&engine.js, engine.connection, options) == NATS_OK;
}

// Makes the subject's stream as zpbridge makes its own on one server: work-queue retention, file
// storage, one replica, its subject and SUBJECT.too-large, a duplicate window of 120 s.
bool AddStreamAsTheBridge(const Engine &engine, const Settings &s) {
    const std::string stream = StreamOf(s.subject), tooLarge = s.subject + ".too-large";
    const char *subjects[] = {s.subject.c_str(), tooLarge.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = stream.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 2;
    config.Retention = js_WorkQueuePolicy;
    config.Storage = js_FileStorage;
    config.Duplicates = int64_t{120} * 1000000000;
    return js_AddStream(nullptr, engine.js, &config, nullptr, nullptr) == NATS_OK;
}

// Publishes the run's messages asynchronously (the context bounds those in flight) with message
// IDs and waits for the acks: false when a publish or the wait fails.  With `asTheBridge` they are
// the out-bridge's messages: its message ID ("zp-" and 16 hexadecimal digits), its time-stamp
// header, a wait of 5 s for each ack.
bool PublishAll(const Engine &engine, const Settings &s, bool asTheBridge) {
    std::vector<char> data(static_cast<size_t>(s.size), asTheBridge ? 'p' : 'e');
    for (long i = 0; i < s.messages; ++i) {
        char id[24];
        std::snprintf(id, sizeof id, asTheBridge ? "zp-%016lx" : "e-%lu", static_cast<unsigned long>(i));
        natsMsg *message = nullptr;
        jsPubOptions publish;
        jsPubOptions_Init(&publish);
        publish.MsgId = id;
        if (asTheBridge) publish.MaxWait = 5000;
        if (natsMsg_Create(&message, s.subject.c_str(), nullptr, data.data(), static_cast<int>(s.size)) != NATS_OK ||
            (asTheBridge && natsMsgHeader_Set(message, "Zp-Added", "2027-01-02T04:30:00.00+00:00") != NATS_OK) ||
            js_PublishMsgAsync(engine.js, &message, &publish) != NATS_OK) {
            natsMsg_Destroy(message);
            return false;
        }
    }
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = 60000;
    return js_PublishAsyncComplete(engine.js, &wait) == NATS_OK;
}

// The engine's own path, producer side: asynchronous publishes with message IDs and acks, at most
// the window in flight (as the out-bridge publishes).
int EngineProducer(const Settings &s) {
    jsOptions options;
    jsOptions_Init(&options);
    options.PublishAsync.MaxPending = s.window;
    Engine engine;
    return Open(engine, s, &options) && PublishAll(engine, s, false) ? 0 : 1;
}

// The engine's own path, consumer side: a durable pull consumer, batches of the bridge's size,
// each message acked (as the in-bridge pulls), on a stream made as the bridge makes its own.
int EngineConsumer(const Settings &s) {
    Engine engine;
    if (!Open(engine, s, nullptr)) return 1;
    const std::string stream = StreamOf(s.subject);
    if (!AddStreamAsTheBridge(engine, s)) return 1;
    jsSubOptions sub;
    jsSubOptions_Init(&sub);
    sub.Stream = stream.c_str();
    sub.Config.AckPolicy = js_AckExplicit;
    sub.Config.MaxAckPending = s.window;
    natsSubscription *subscription = nullptr;
    if (js_PullSubscribe(&subscription, engine.js, s.subject.c_str(), "bench", nullptr, &sub, nullptr) != NATS_OK)
        return 1;
    Ready();
    Clock::time_point first{};
    long received = 0;
    while (received < s.messages) {
        natsMsgList list{};
        const natsStatus status = natsSubscription_Fetch(&list, subscription, static_cast<int>(s.batch), 30000,
                                                         nullptr);
        if (status != NATS_OK) return 1;
        for (int i = 0; i < list.Count; ++i) {
            natsMsg_Ack(list.Msgs[i], nullptr);
            if (received++ == 0) first = Clock::now();
        }
        natsMsgList_Destroy(&list);
    }
    Report(s.messages, first, Clock::now());
    natsSubscription_Destroy(subscription);
    return 0;
}

// ---- The out-bridge alone ----

// Instance A: waits for the out-bridge's first reserve (the queue's count drops below N) and for
// the engine's last acknowledgement (the stream holds N messages); reports N over that time.
int OutboundWatcher(const Settings &s) {
    Engine engine;
    if (!Open(engine, s, nullptr)) return 1;
    Ready();
    const unsigned long messages = static_cast<unsigned long>(s.messages);
    uint32_t count = 0;
    if (ZPQUEUEQUERY(OutQueue, &count) != 0 || count != messages) return 1;
    for (const auto end = Clock::now() + 60s; count == messages; std::this_thread::sleep_for(50us))
        if (ZPQUEUEQUERY(OutQueue, &count) != 0 || Clock::now() > end) return 1;
    const Clock::time_point first = Clock::now();
    const std::string stream = StreamOf(s.subject);
    for (const auto end = first + 120s;; std::this_thread::sleep_for(500us)) {
        jsStreamInfo *info = nullptr;
        if (js_GetStreamInfo(&info, engine.js, stream.c_str(), nullptr, nullptr) != NATS_OK || Clock::now() > end)
            return 1;
        const bool all = info->State.Msgs >= messages;
        jsStreamInfo_Destroy(info);
        if (all) break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
    std::printf("%.0f\n", static_cast<double>(messages) / seconds);
    std::fflush(stdout);
    return 0;
}

struct PublisherTally {
    std::atomic<long> failed{0};
};

void CountFailure(jsCtx *, natsMsg *message, jsPubAck *, jsPubAckErr *failure, void *closure) {
    if (failure != nullptr) ++static_cast<PublisherTally *>(closure)->failed;
    natsMsg_Destroy(message);
}

// The publisher beside it: the out-bridge's messages, published asynchronously with at most the
// window in flight and an ack handler, as the out-bridge publishes; timed from the first publish
// to the last ack.
int OutboundPublisher(const Settings &s) {
    PublisherTally tally;
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = 5000;
    options.PublishAsync.MaxPending = s.window;
    options.PublishAsync.AckHandler = CountFailure;
    options.PublishAsync.AckHandlerClosure = &tally;
    Engine engine;
    if (!Open(engine, s, &options) || !AddStreamAsTheBridge(engine, s)) return 1;
    const Clock::time_point first = Clock::now();
    if (!PublishAll(engine, s, true) || tally.failed != 0) return 1;
    const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
    std::printf("%.0f\n", static_cast<double>(s.messages) / seconds);
    std::fflush(stdout);
    return 0;
}

int RunRole(const std::string &role, const Settings &s) {
    if (role == "make-queue") {
        char name[64];
        uint16_t duplicate = 0;
        return ZPQUEUECREATE(name, sizeof name, OutQueue, &duplicate) == 0 ? 0 : 1;
    }
    if (role == "bridge-producer") return BridgeProducer(s);
    if (role == "bridge-consumer") return BridgeConsumer(s);
    if (role == "engine-producer") return EngineProducer(s);
    if (role == "engine-consumer") return EngineConsumer(s);
    if (role == "outbound-watcher") return OutboundWatcher(s);
    if (role == "outbound-publisher") return OutboundPublisher(s);
    return 2;
}

// ---- The benchmark's own process ----

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

bool WaitFor(const std::function<bool()> &condition, std::chrono::seconds timeout) {
    for (const auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(10ms))
        if (condition()) return true;
    return false;
}

bool FileShows(const std::string &path, const std::string &text) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str().find(text) != std::string::npos;
}

void Stop(Child &child) {
    if (child.pid > 0) kill(child.pid, SIGTERM);
    Finish(child);
}

class Setup {
public:
    // One nats-server and the zorpd of instance A, and of instance B when `secondInstance`.
    bool Begin(bool secondInstance);
    ~Setup();
    std::string url, directory, instanceA, instanceB;

private:
    Child server_, daemonA_, daemonB_;
    bool StartDaemon(Child &daemon, const std::string &instance);
};

bool Setup::StartDaemon(Child &daemon, const std::string &instance) {
    daemon = Start({OwnDirectory() + "/zorpd"}, {"ZORP_INSTANCE=" + instance}, DaemonLogPath("bridge"));
    std::string line;
    while ((line = ReadLine(daemon)).rfind("ready", 0) != 0 && !line.empty()) {
    }
    return !line.empty();
}

bool Setup::Begin(bool secondInstance) {
    char pattern[] = "/tmp/zpbench-bridge-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    directory = pattern;
    const int port = FreePort();
    url = "nats://127.0.0.1:" + std::to_string(port);
    server_ = Start(
        {ZORP_NATS_SERVER, "-a", "127.0.0.1", "-p", std::to_string(port), "-js", "-sd", directory + "/store"}, {},
        directory + "/nats-server.log");
    instanceA = "zpbench-bridge-" + std::to_string(getpid()) + "a";
    instanceB = "zpbench-bridge-" + std::to_string(getpid()) + "b";
    return WaitFor([&] { return Accepts(port); }, 20s) && StartDaemon(daemonA_, instanceA) &&
           (!secondInstance || StartDaemon(daemonB_, instanceB));
}

Setup::~Setup() {
    Stop(daemonA_);
    Stop(daemonB_);
    Stop(server_);
    if (!directory.empty()) std::filesystem::remove_all(directory);
}

// This program's arguments for a role: the mode with its options and the message size.
std::vector<std::string> RoleArguments(const std::vector<std::string> &options, long size) {
    std::vector<std::string> argv{OwnDirectory() + "/zpbench", "bridge"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--size", std::to_string(size)});
    return argv;
}

std::vector<std::string> RoleEnvironment(const Setup &setup, const std::string &subject, const std::string &instance,
                                         const char *role) {
    return {"ZPBENCH_NATS_URL=" + setup.url, "ZPBENCH_SUBJECT=" + subject, "ZORP_INSTANCE=" + instance,
            std::string(RoleVariable) + "=" + role};
}

// zpbridge's arguments for the benchmark's server and window.
std::vector<std::string> BridgeArguments(const Setup &setup, const Settings &s) {
    return {OwnDirectory() + "/zpbridge", "--server",    setup.url, "--window", std::to_string(s.window), "--batch",
            std::to_string(s.batch),      "--wait-queue"};
}

// One transfer: the consumer's rate, or a negative value on failure.
double Transfer(const Setup &setup, const std::vector<std::string> &options, bool throughBridges, long size,
                const std::string &subject) {
    const std::vector<std::string> argv = RoleArguments(options, size);
    auto with = [&](const std::string &instance, const char *role) {
        return RoleEnvironment(setup, subject, instance, role);
    };
    const Settings s = FromEnvironment(options);
    Child consumer = Start(argv, with(setup.instanceB, throughBridges ? "bridge-consumer" : "engine-consumer"));
    Child in, out;
    const std::string log = setup.directory + "/" + subject + ".log";
    bool ready = ReadLine(consumer) == "ready";
    if (ready && throughBridges) {
        std::vector<std::string> inArgs = BridgeArguments(setup, s), outArgs = inArgs;
        inArgs.insert(inArgs.end(), {"--in", subject + "=" + InQueue});
        outArgs.insert(outArgs.end(), {"--out", std::string(OutQueue) + "=" + subject});
        in = Start(inArgs, {"ZORP_INSTANCE=" + setup.instanceB}, log);
        ready = WaitFor([&] { return FileShows(log, "consumer zpbridge_"); }, 30s);
        out = Start(outArgs, {"ZORP_INSTANCE=" + setup.instanceA}, log);
    }
    Child producer = Start(argv, with(setup.instanceA, throughBridges ? "bridge-producer" : "engine-producer"));
    const int producerStatus = Finish(producer);
    if (!ready || producerStatus != 0) kill(consumer.pid, SIGKILL); // it would wait for ever
    const std::string rate = ReadLine(consumer);
    const int consumerStatus = Finish(consumer);
    Stop(out);
    Stop(in);
    if (!ready || producerStatus != 0 || consumerStatus != 0 || rate.empty()) return -1;
    return std::strtod(rate.c_str(), nullptr);
}

// Removes a run's stream, so that the runs do not fill the server's store.
void DeleteStream(const Setup &setup, const std::string &subject) {
    Settings s{};
    s.url = setup.url;
    Engine engine;
    if (Open(engine, s, nullptr)) js_DeleteStream(engine.js, StreamOf(subject).c_str(), nullptr, nullptr);
}

// One timing of the out-bridge (or of the publisher beside it): its rate, or a negative value on
// failure.
double OutboundTransfer(const Setup &setup, const std::vector<std::string> &options, bool throughBridge, long size,
                        const std::string &subject) {
    const std::vector<std::string> argv = RoleArguments(options, size);
    auto with = [&](const char *role) { return RoleEnvironment(setup, subject, setup.instanceA, role); };
    std::string rate;
    bool ok = false;
    if (throughBridge) {
        Child fill = Start(argv, with("bridge-producer"));
        Child watcher;
        if (Finish(fill) == 0) watcher = Start(argv, with("outbound-watcher"));
        if (watcher.pid > 0 && ReadLine(watcher) == "ready") {
            std::vector<std::string> outArgs = BridgeArguments(setup, FromEnvironment(options));
            outArgs.insert(outArgs.end(), {"--out", std::string(OutQueue) + "=" + subject});
            Child out = Start(outArgs, {"ZORP_INSTANCE=" + setup.instanceA}, setup.directory + "/" + subject + ".log");
            rate = ReadLine(watcher);
            Stop(out);
        }
        ok = watcher.pid > 0 && Finish(watcher) == 0;
    } else {
        Child publisher = Start(argv, with("outbound-publisher"));
        rate = ReadLine(publisher);
        ok = Finish(publisher) == 0;
    }
    DeleteStream(setup, subject);
    return ok && !rate.empty() ? std::strtod(rate.c_str(), nullptr) : -1;
}

int BridgeMode(const std::vector<std::string> &options) {
    const Settings s = FromEnvironment(options);
    if (const char *role = std::getenv(RoleVariable)) return RunRole(role, s);
    const long runs = Option(options, "--runs", 3);
    if (s.messages < 2 || s.window < 1 || s.batch < 1 || s.batch > s.window || runs < 1) {
        std::fprintf(stderr,
                     "bridge: --messages must be at least 2, --window and --batch at least 1 with the batch at "
                     "most the window, --runs at least 1\n");
        return 2;
    }
    const bool outbound = Flag(options, "--outbound");
    Setup setup;
    if (!setup.Begin(!outbound)) {
        std::fprintf(stderr, "bridge: nats-server or zorpd did not start\n");
        return 1;
    }
    // The out-bridge's queue on A must exist before producers add to it.
    {
        Child make = Start({OwnDirectory() + "/zpbench", "bridge"},
                           {"ZORP_INSTANCE=" + setup.instanceA, std::string(RoleVariable) + "=make-queue"});
        Finish(make);
    }
    const char *bridgeName = outbound ? "out-bridge" : "bridge", *engineName = outbound ? "publisher" : "engine";
    int status = 0;
    for (long size : {64L, 4096L}) {
        std::vector<double> bridgeRates, engineRates;
        for (long run = 1; run <= runs; ++run) {
            const std::string tag = std::to_string(size) + "_" + std::to_string(run);
            if (outbound) {
                bridgeRates.push_back(OutboundTransfer(setup, options, true, size, "zpbench.outbridge" + tag));
                engineRates.push_back(OutboundTransfer(setup, options, false, size, "zpbench.outengine" + tag));
            } else {
                bridgeRates.push_back(Transfer(setup, options, true, size, "zpbench.bridge" + tag));
                engineRates.push_back(Transfer(setup, options, false, size, "zpbench.engine" + tag));
            }
            std::fprintf(stderr, "%ld B run %ld: %s %.0f, %s %.0f msgs/s\n", size, run, bridgeName, bridgeRates.back(),
                         engineName, engineRates.back());
        }
        const double bridgeRate = MedianOfRuns(bridgeRates), engineRate = MedianOfRuns(engineRates);
        if (bridgeRate < 0 || engineRate < 0) {
            std::printf("bridge %ld B: failed\n", size);
            status = 1;
            continue;
        }
        std::printf("bridge%s %ld B: %s %.0f msgs/s, %s %.0f msgs/s, %s/%s %.2f\n", outbound ? " --outbound" : "", size,
                    bridgeName, bridgeRate, engineName, engineRate, bridgeName, engineName, bridgeRate / engineRate);
    }
    std::fflush(stdout);
    return status;
}

const char Usage[] =
    "usage: zpbench bridge [options]\n"
    "  --messages N   messages of each size through the bridges and through the engine alone\n"
    "                 (default 20000)\n"
    "  --window W     unacknowledged messages per relay and per publisher (default 256)\n"
    "  --batch B      messages per pull request, at most the window (default 64)\n"
    "  --runs R       alternating runs of each path, medians reported (default 3)\n"
    "  --outbound     the out-bridge alone, from its first reserve to the engine's last ack,\n"
    "                 beside a publisher of the same client with the same window\n"
    "  --size S       the message size of one role process (set by the benchmark itself)\n"
    "  --help         this text\n";

ZP_BENCH_MODE("bridge", Usage,
              {{"--messages", true},
               {"--window", true},
               {"--batch", true},
               {"--runs", true},
               {"--outbound", false},
               {"--size", true}},
              BridgeMode);

} // namespace

#endif

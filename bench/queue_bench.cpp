// zpbench queue --messages N --size S [--runs R]: N elements of S bytes from a producer process to
// a consumer process that pulls with waiting, through an external data queue of a private
// instance (with a zorpd of its own), and the same transfer through a POSIX message queue.
//
// The benchmark's own process only starts and reads its children: the producer and the consumer
// are this program again, started with ZPBENCH_QUEUE_ROLE set, in the private instance.  The rate
// is measured by the consumer, from its first element to its last.  The two transfers take turns,
// R times each (default 3), and the median of each is reported, so that a moment of load on the
// machine or a lucky placement of the processes weighs on neither alone; every run is also
// printed to standard error.
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "zorpapi.h"


namespace {

using namespace zpbench;
using Clock = std::chrono::steady_clock;

const char RoleVariable[] = "ZPBENCH_QUEUE_ROLE";
const char QueueName[] = "BENCH";

// ---- The two roles, in the private instance ----

int QueueConsumer(long messages) {
    char name[64];
    uint16_t duplicate = 0;
    if (ZPQUEUECREATE(name, sizeof name, QueueName, &duplicate) != 0) return 1;
    Ready();
    Clock::time_point first{};
    for (long i = 0; i < messages; ++i) {
        ZpFarPtr data = 0;
        uint16_t length = 0;
        QueueTimestamp stamp;
        if (ZPQUEUEPULL(QueueName, &data, &length, &stamp, 1) != 0) return 1;
        DosFreeSeg(ZP_SELECTOROF(data));
        if (i == 0) first = Clock::now();
    }
    Report(messages, first, Clock::now());
    return ZPQUEUEDELETE(QueueName) == 0 ? 0 : 1; // the next run makes it anew
}

int QueueProducer(long messages, long size) {
    std::vector<char> data(static_cast<size_t>(size), 'q');
    for (long i = 0; i < messages; ++i)
        if (ZPQUEUEADD(QueueName, data.data(), static_cast<uint16_t>(size), 0) != 0) return 1;
    return 0;
}

std::string MqName() { return "/zpbench-" + std::string(std::getenv("ZORP_INSTANCE")); }

int MqConsumer(long messages, long size) {
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = size > 0 ? size : 1;
    mqd_t mq = mq_open(MqName().c_str(), O_CREAT | O_RDONLY, 0600, &attr);
    if (mq == static_cast<mqd_t>(-1)) return 1;
    Ready();
    std::vector<char> buffer(static_cast<size_t>(attr.mq_msgsize));
    Clock::time_point first{};
    for (long i = 0; i < messages; ++i) {
        if (mq_receive(mq, buffer.data(), buffer.size(), nullptr) < 0) return 1;
        if (i == 0) first = Clock::now();
    }
    Report(messages, first, Clock::now());
    mq_close(mq);
    mq_unlink(MqName().c_str());
    return 0;
}

int MqProducer(long messages, long size) {
    mqd_t mq = mq_open(MqName().c_str(), O_WRONLY);
    if (mq == static_cast<mqd_t>(-1)) return 1;
    std::vector<char> data(static_cast<size_t>(size > 0 ? size : 1), 'm');
    for (long i = 0; i < messages; ++i)
        if (mq_send(mq, data.data(), static_cast<size_t>(size), 0) != 0) return 1;
    mq_close(mq);
    return 0;
}

int RunRole(const std::string &role, long messages, long size) {
    if (role == "queue-consumer") return QueueConsumer(messages);
    if (role == "queue-producer") return QueueProducer(messages, size);
    if (role == "mq-consumer") return MqConsumer(messages, size);
    if (role == "mq-producer") return MqProducer(messages, size);
    return 2;
}

// ---- The benchmark's own process ----

// Runs one transfer ("queue" or "mq"): the consumer's rate, or a negative value on failure.
double Transfer(const std::string &kind, const std::vector<std::string> &options, const std::string &instance) {
    const std::string self = OwnDirectory() + "/zpbench";
    std::vector<std::string> argv{self, "queue"};
    argv.insert(argv.end(), options.begin(), options.end());
    const std::string instanceVar = "ZORP_INSTANCE=" + instance;
    Child consumer = Start(argv, {instanceVar, std::string(RoleVariable) + "=" + kind + "-consumer"});
    if (ReadLine(consumer) != "ready") {
        Finish(consumer);
        return -1;
    }
    Child producer = Start(argv, {instanceVar, std::string(RoleVariable) + "=" + kind + "-producer"});
    const int producerStatus = Finish(producer);
    if (producerStatus != 0) kill(consumer.pid, SIGKILL); // it would wait for ever
    const std::string rate = ReadLine(consumer);
    const int consumerStatus = Finish(consumer);
    if (producerStatus != 0 || consumerStatus != 0 || rate.empty()) return -1;
    return std::strtod(rate.c_str(), nullptr);
}

int QueueMode(const std::vector<std::string> &options) {
    const long messages = zpbench::Option(options, "--messages", 100000);
    const long size = zpbench::Option(options, "--size", 64);
    const long runs = zpbench::Option(options, "--runs", 3);
    if (const char *role = std::getenv(RoleVariable)) return RunRole(role, messages, size);
    if (messages < 2 || size < 0 || size > 65472 || runs < 1) {
        std::fprintf(stderr, "queue: --messages must be at least 2, --size 0 to 65472 and --runs at least 1\n");
        return 2;
    }

    const std::string instance = "zpbench-queue-" + std::to_string(getpid());
    Child daemon = Start({OwnDirectory() + "/zorpd"}, {"ZORP_INSTANCE=" + instance});
    std::string line;
    while ((line = ReadLine(daemon)).rfind("ready", 0) != 0 && !line.empty()) {
    }
    if (line.empty()) {
        std::fprintf(stderr, "queue: zorpd did not start\n");
        Finish(daemon);
        return 1;
    }
    std::vector<double> queueRates, mqRates;
    for (long run = 1; run <= runs; ++run) {
        queueRates.push_back(Transfer("queue", options, instance));
        mqRates.push_back(Transfer("mq", options, instance));
        std::fprintf(stderr, "run %ld: queue %.0f, mq %.0f msgs/s\n", run, queueRates.back(), mqRates.back());
    }
    kill(daemon.pid, SIGTERM);
    Finish(daemon);
    const double queueRate = Median(queueRates), mqRate = Median(mqRates);

    if (queueRate < 0) std::printf("queue: failed\n");
    else std::printf("queue: %.0f msgs/s\n", queueRate);
    if (mqRate < 0) std::printf("mq: unavailable (message size above the system's limit?)\n");
    else std::printf("mq: %.0f msgs/s\n", mqRate);
    if (queueRate > 0 && mqRate > 0) std::printf("queue/mq: %.2f\n", queueRate / mqRate);
    std::fflush(stdout);
    return queueRate < 0 ? 1 : 0;
}

ZP_BENCH_MODE("queue", QueueMode);

} // namespace

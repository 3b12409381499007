// zpbench queue: elements through external data queues of a private instance (with a zorpd of its
// own) against the same shape through POSIX message queues, in one run.
//
//   zpbench queue [--messages N] [--size S] [--runs R]        1 producer, 1 consumer (the default)
//                 [--producers P --consumers C]                P producers, C consumers, one queue
//                 [--pairs N]                                  N queues with one pair each; also N
//                                                              separate instances at once
//                 [--pingpong]                                 add, waiting pull, reply: round trip
//                 [--cpus LIST]                                each process of the run (zorpd
//                                                              first) on its own processor of LIST
//
// The benchmark's own process only starts and reads its children: every role is this program
// again, started with ZPBENCH_QUEUE_ROLE set.  Rates are measured by the consumers, from the first
// element any of them got to the last; a round trip is timed by the process that starts it.  The
// transfers take turns, R times each (default 3), and the median of each is reported beside the
// ratio, so that a moment of load on the machine weighs on neither alone; every run is also
// printed to standard error.  A shape that needs more processors than are online (or than LIST
// names) is "not measured".
#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "zorpapi.h"

extern char **environ;

namespace {

using namespace zpbench;
using Clock = std::chrono::steady_clock;

const char RoleVariable[] = "ZPBENCH_QUEUE_ROLE";
const char NameVariable[] = "ZPBENCH_QUEUE_NAME";   // queue or message queue names, comma-separated
const char CountVariable[] = "ZPBENCH_QUEUE_COUNT"; // elements to send, round trips, stop markers
const char CpuVariable[] = "ZPBENCH_CPU";           // the processor the role runs on
const char StopByte = 'S';                          // a stop marker: one byte 'S' (data bytes are 'q')

const char *Env(const char *name, const char *fallback = "") {
    const char *value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

std::vector<std::string> Split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    if (start < text.size()) parts.push_back(text.substr(start));
    return parts;
}

void Say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

long long Nanoseconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// ---- The roles, in the private instance ----

// One endpoint of a transfer: a queue of the instance or a POSIX message queue.
struct Endpoint {
    virtual ~Endpoint() = default;
    virtual bool Send(const char *data, size_t length) = 0;
    // Fills `buffer` and its length; false on failure.
    virtual bool Receive(std::vector<char> &buffer, size_t *length) = 0;
};

struct QueueEndpoint : Endpoint {
    explicit QueueEndpoint(std::string n) : name(std::move(n)) {}
    bool Send(const char *data, size_t length) override {
        return ZPQUEUEADD(name.c_str(), data, static_cast<uint16_t>(length), 0) == 0;
    }
    bool Receive(std::vector<char> &buffer, size_t *length) override {
        ZpFarPtr data = 0;
        uint16_t bytes = 0;
        QueueTimestamp stamp;
        if (ZPQUEUEPULL(name.c_str(), &data, &bytes, &stamp, 1) != 0) return false;
        if (bytes != 0) std::memcpy(buffer.data(), ZpFarToPointer(data), std::min<size_t>(bytes, buffer.size()));
        DosFreeSeg(ZP_SELECTOROF(data));
        *length = bytes;
        return true;
    }
    std::string name;
};

struct MqEndpoint : Endpoint {
    MqEndpoint(const std::string &name, long size, bool create) {
        mq_attr attr{};
        attr.mq_maxmsg = 10;
        attr.mq_msgsize = std::max(size, 1L);
        mq = create ? mq_open(name.c_str(), O_CREAT | O_RDWR, 0600, &attr) : mq_open(name.c_str(), O_RDWR);
    }
    ~MqEndpoint() override {
        if (mq != static_cast<mqd_t>(-1)) mq_close(mq);
    }
    bool Open() const { return mq != static_cast<mqd_t>(-1); }
    bool Send(const char *data, size_t length) override { return mq_send(mq, data, length, 0) == 0; }
    bool Receive(std::vector<char> &buffer, size_t *length) override {
        const ssize_t n = mq_receive(mq, buffer.data(), buffer.size(), nullptr);
        if (n < 0) return false;
        *length = static_cast<size_t>(n);
        return true;
    }
    mqd_t mq = static_cast<mqd_t>(-1);
};

bool IsStop(const std::vector<char> &buffer, size_t length) { return length == 1 && buffer[0] == StopByte; }

// The endpoint of a role: its kind is the role's prefix ("queue-..." or "mq-...").
std::unique_ptr<Endpoint> OpenEndpoint(const std::string &role, const std::string &name, long size, bool create) {
    if (role.rfind("queue-", 0) == 0) return std::make_unique<QueueEndpoint>(name);
    auto mq = std::make_unique<MqEndpoint>(name, size, create);
    return mq->Open() ? std::move(mq) : nullptr;
}

// Pulls until a stop marker; reports "count first last" (nanoseconds of the clock every process
// shares), counting only data elements.
int Consume(Endpoint &endpoint, long size) {
    Say("ready");
    std::vector<char> buffer(static_cast<size_t>(std::max(size, 1L)) + 1);
    long count = 0;
    Clock::time_point first{}, last{};
    for (size_t length = 0;;) {
        if (!endpoint.Receive(buffer, &length)) return 1;
        if (IsStop(buffer, length)) break;
        last = Clock::now();
        if (count++ == 0) first = last;
    }
    Say(std::to_string(count) + " " + std::to_string(Nanoseconds(first)) + " " + std::to_string(Nanoseconds(last)));
    return 0;
}

int Produce(Endpoint &endpoint, long size, long count) {
    std::vector<char> data(static_cast<size_t>(std::max(size, 1L)), 'q');
    for (long i = 0; i < count; ++i)
        if (!endpoint.Send(data.data(), static_cast<size_t>(size))) return 1;
    return 0;
}

int SendStops(Endpoint &endpoint, long count) {
    for (long i = 0; i < count; ++i)
        if (!endpoint.Send(&StopByte, 1)) return 1;
    return 0;
}

// The pinger times `count` round trips: add on the first endpoint, waiting pull on the second.
int Ping(Endpoint &out, Endpoint &in, long size, long count) {
    std::vector<char> data(static_cast<size_t>(std::max(size, 1L)), 'q'), buffer(data.size() + 1);
    size_t length = 0;
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i)
        if (!out.Send(data.data(), static_cast<size_t>(size)) || !in.Receive(buffer, &length)) return 1;
    const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!out.Send(&StopByte, 1)) return 1;
    Say(std::to_string(micros / static_cast<double>(count)));
    return 0;
}

int Pong(Endpoint &in, Endpoint &out, long size) {
    Say("ready");
    std::vector<char> buffer(static_cast<size_t>(std::max(size, 1L)) + 1);
    for (size_t length = 0;;) {
        if (!in.Receive(buffer, &length)) return 1;
        if (IsStop(buffer, length)) return 0;
        if (!out.Send(buffer.data(), length)) return 1;
    }
}

int QueueSetup(const std::vector<std::string> &names, bool create) {
    for (const auto &name : names) {
        char result[64];
        uint16_t duplicate = 0;
        const uint16_t rc = create ? ZPQUEUECREATE(result, sizeof result, name.c_str(), &duplicate)
                                   : ZPQUEUEDELETE(name.c_str());
        if (rc != 0 || duplicate != 0) return 1;
    }
    return 0;
}

bool PinTo(const char *cpu) {
    if (*cpu == '\0') return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::atoi(cpu), &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

int RunRole(const std::string &role, long size) {
    if (!PinTo(Env(CpuVariable))) return 2;
    if (role == "zorpd") {
        const std::string zorpd = OwnDirectory() + "/zorpd";
        execl(zorpd.c_str(), zorpd.c_str(), static_cast<char *>(nullptr));
        return 2;
    }
    const auto names = Split(Env(NameVariable), ',');
    const long count = std::atol(Env(CountVariable, "0"));
    if (role == "queue-setup" || role == "queue-teardown") return QueueSetup(names, role == "queue-setup");
    if (names.empty()) return 2;
    const bool consumerSide = role.find("consumer") != std::string::npos || role.find("pong") != std::string::npos;
    auto first = OpenEndpoint(role, names[0], size, consumerSide);
    if (!first) return 1;
    const std::string kind = role.substr(role.find('-') + 1);
    if (kind == "consumer") return Consume(*first, size);
    if (kind == "producer") return Produce(*first, size, count);
    if (kind == "stopper") return SendStops(*first, count);
    if (names.size() < 2) return 2;
    auto second = OpenEndpoint(role, names[1], size, consumerSide);
    if (!second) return 1;
    if (kind == "pinger") return Ping(*first, *second, size, count);
    if (kind == "ponger") return Pong(*first, *second, size);
    return 2;
}

// ---- The benchmark's own process ----

struct Settings {
    long messages, size, runs, producers, consumers, pairs;
    bool pingpong;
    std::vector<int> cpus; // empty: not pinned
    size_t daemons;        // zorpd processes of the run (they take the first processors)
};

// Hands out the processors of --cpus in turn ("" when not pinned): the daemons take the first
// ones, the roles of every transfer the ones after them.
struct CpuPlan {
    CpuPlan(const std::vector<int> &list, size_t first) : cpus(list), next(first) {}
    std::string Next() { return cpus.empty() ? "" : std::to_string(cpus[next++ % cpus.size()]); }
    const std::vector<int> &cpus;
    size_t next;
};

std::vector<std::string> RoleEnv(const std::string &instance, const std::string &role, const std::string &names,
                                 long count, const std::string &cpu) {
    return {"ZORP_INSTANCE=" + instance, std::string(RoleVariable) + "=" + role,
            std::string(NameVariable) + "=" + names, std::string(CountVariable) + "=" + std::to_string(count),
            std::string(CpuVariable) + "=" + cpu};
}

// A zorpd for an instance (on the plan's next processor when pinned); pid -1 when it did not start.
Child StartDaemon(const std::string &instance, CpuPlan &plan) {
    Child daemon = Start({OwnDirectory() + "/zpbench", "queue"}, RoleEnv(instance, "zorpd", "", 0, plan.Next()));
    std::string line;
    while ((line = ReadLine(daemon)).rfind("ready", 0) != 0 && !line.empty()) {
    }
    if (line.empty()) Finish(daemon);
    return daemon;
}

void StopDaemon(Child &daemon) {
    if (daemon.pid > 0) kill(daemon.pid, SIGTERM);
    Finish(daemon);
}

// Runs one role to its end: true when it exited with 0.
bool RunToEnd(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    Child child = Start(argv, env);
    return Finish(child) == 0;
}

// One streaming transfer of `kind` ("queue" or "mq") through `streams` queues (instances[i] for
// stream i), each with its producers and consumers: the rate of all of them together, or -1.
double Stream(const std::string &kind, const Settings &s, const std::vector<std::string> &instances, long streams,
              long producers, long consumers) {
    const std::vector<std::string> self{OwnDirectory() + "/zpbench", "queue", "--size", std::to_string(s.size)};
    CpuPlan plan(s.cpus, s.daemons);
    auto name = [&](long i) {
        return kind == "queue" ? "BENCH" + std::to_string(i) : "/zpbench-" + instances[0] + "-" + std::to_string(i);
    };
    auto instanceOf = [&](long i) { return instances[static_cast<size_t>(i) % instances.size()]; };
    bool ok = true;
    if (kind == "queue")
        for (long i = 0; i < streams; ++i)
            ok = ok && RunToEnd(self, RoleEnv(instanceOf(i), "queue-setup", name(i), 0, ""));
    std::vector<Child> consumerChildren, producerChildren;
    for (long i = 0; i < streams && ok; ++i)
        for (long c = 0; c < consumers; ++c) {
            consumerChildren.push_back(
                Start(self, RoleEnv(instanceOf(i), kind + "-consumer", name(i), 0, plan.Next())));
            ok = ReadLine(consumerChildren.back()) == "ready";
        }
    const long each = s.messages / producers;
    for (long i = 0; i < streams && ok; ++i)
        for (long p = 0; p < producers; ++p)
            producerChildren.push_back(
                Start(self, RoleEnv(instanceOf(i), kind + "-producer", name(i), each, plan.Next())));
    for (auto &p : producerChildren) ok = Finish(p) == 0 && ok;
    for (long i = 0; i < streams && ok; ++i)
        ok = RunToEnd(self, RoleEnv(instanceOf(i), kind + "-stopper", name(i), consumers, ""));
    long total = 0;
    long long first = 0, last = 0;
    for (auto &c : consumerChildren) {
        if (!ok) kill(c.pid, SIGKILL); // it would wait for ever
        const auto words = Split(ReadLine(c), ' ');
        if (Finish(c) != 0 || words.size() != 3) {
            ok = false;
            continue;
        }
        const long count = std::atol(words[0].c_str());
        if (count == 0) continue;
        total += count;
        const long long f = std::atoll(words[1].c_str()), l = std::atoll(words[2].c_str());
        first = first == 0 ? f : std::min(first, f);
        last = std::max(last, l);
    }
    if (kind == "queue")
        for (long i = 0; i < streams; ++i) RunToEnd(self, RoleEnv(instanceOf(i), "queue-teardown", name(i), 0, ""));
    else
        for (long i = 0; i < streams; ++i) mq_unlink(name(i).c_str());
    if (!ok || total != s.messages / producers * producers * streams || last <= first) return -1;
    return static_cast<double>(total - 1) / (static_cast<double>(last - first) / 1e9);
}

// One ping-pong of `kind`: the round trip in microseconds, or -1.
double PingPong(const std::string &kind, const Settings &s, const std::string &instance) {
    const std::vector<std::string> self{OwnDirectory() + "/zpbench", "queue", "--size", std::to_string(s.size)};
    CpuPlan plan(s.cpus, s.daemons);
    // The pinger adds to the first and pulls from the second; the ponger pulls from the first and
    // replies on the second.
    const std::string names = kind == "queue" ? "PING,PONG"
                                              : "/zpbench-" + instance + "-ping,/zpbench-" + instance + "-pong";
    bool ok = kind != "queue" || RunToEnd(self, RoleEnv(instance, "queue-setup", names, 0, ""));
    Child ponger = Start(self, RoleEnv(instance, kind + "-ponger", names, 0, plan.Next()));
    ok = ok && ReadLine(ponger) == "ready";
    Child pinger = Start(self, RoleEnv(instance, kind + "-pinger", names, s.messages, plan.Next()));
    const std::string result = ok ? ReadLine(pinger) : "";
    ok = Finish(pinger) == 0 && ok;
    if (!ok) kill(ponger.pid, SIGKILL);
    ok = Finish(ponger) == 0 && ok;
    if (kind == "queue")
        RunToEnd(self, RoleEnv(instance, "queue-teardown", names, 0, ""));
    else
        for (const auto &name : Split(names, ',')) mq_unlink(name.c_str());
    return ok && !result.empty() ? std::strtod(result.c_str(), nullptr) : -1;
}

// The median, or a negative value when any run failed.
double Median(std::vector<double> values) {
    for (double value : values)
        if (value < 0) return -1;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void PrintFigure(const std::string &label, double value, const char *unit) {
    if (value < 0)
        std::printf("%s: failed\n", label.c_str());
    else
        std::printf("%s: %.*f %s\n", label.c_str(), value >= 100 ? 0 : 2, value, unit);
}

void PrintRatio(const std::string &label, double a, double b) {
    if (a > 0 && b > 0) std::printf("%s: %.2f\n", label.c_str(), a / b);
}

int QueueMode(const std::vector<std::string> &options) {
    const long size = zpbench::Option(options, "--size", 64);
    if (const char *role = std::getenv(RoleVariable)) return RunRole(role, size);
    Settings s{zpbench::Option(options, "--messages", 100000),
               size,
               zpbench::Option(options, "--runs", 3),
               zpbench::Option(options, "--producers", 1),
               zpbench::Option(options, "--consumers", 1),
               zpbench::Option(options, "--pairs", 0),
               false,
               {},
               0};
    for (size_t i = 0; i < options.size(); ++i) {
        if (options[i] == "--pingpong") s.pingpong = true;
        if (options[i] == "--cpus" && i + 1 < options.size())
            for (const auto &cpu : Split(options[i + 1], ',')) s.cpus.push_back(std::atoi(cpu.c_str()));
    }
    if (s.messages < 2 || s.size < 0 || s.size > 65472 || s.runs < 1 || s.producers < 1 || s.consumers < 1 ||
        s.pairs < 0 || s.messages < s.producers) {
        std::fprintf(stderr,
                     "queue: --messages must be at least 2 (and the producers), --size 0 to 65472, --runs, "
                     "--producers and --consumers at least 1\n");
        return 2;
    }
    const long streams = s.pairs > 0 ? s.pairs : 1;
    const long producers = s.pairs > 0 ? 1 : s.producers, consumers = s.pairs > 0 ? 1 : s.consumers;
    const long roles = s.pingpong ? 2 : streams * (producers + consumers);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const std::string shape = s.pingpong    ? "ping-pong, " + std::to_string(s.size) + " bytes"
                              : s.pairs > 0 ? std::to_string(s.pairs) + " pairs, " + std::to_string(s.size) + " bytes"
                                            : std::to_string(producers) + "x" + std::to_string(consumers) + ", " +
                                                  std::to_string(s.size) + " bytes";
    s.daemons = 1 + static_cast<size_t>(s.pairs);
    const long pinnedNeeds = roles + static_cast<long>(s.daemons); // every zorpd on a processor of its own too
    if (roles > online || (!s.cpus.empty() && static_cast<long>(s.cpus.size()) < pinnedNeeds)) {
        std::printf("%s%s: not measured (needs %ld processors, %ld online%s)\n", shape.c_str(),
                    s.cpus.empty() ? "" : ", pinned", s.cpus.empty() ? roles : pinnedNeeds, online,
                    s.cpus.empty() ? "" : (", " + std::to_string(s.cpus.size()) + " listed").c_str());
        return 0;
    }

    // One instance for the queues of the run; with pairs, as many separate instances besides.
    const std::string base = "zpbench-queue-" + std::to_string(getpid());
    std::vector<std::string> shared{base}, separate;
    for (long i = 0; i < s.pairs; ++i) separate.push_back(base + "-" + std::to_string(i));
    std::vector<Child> daemons;
    {
        CpuPlan plan(s.cpus, 0);
        for (const auto &instance : shared) daemons.push_back(StartDaemon(instance, plan));
        for (const auto &instance : separate) daemons.push_back(StartDaemon(instance, plan));
    }
    for (auto &daemon : daemons)
        if (daemon.pid < 0) {
            std::fprintf(stderr, "queue: zorpd did not start\n");
            for (auto &d : daemons) StopDaemon(d);
            return 1;
        }

    std::vector<double> queue, mq, instances;
    for (long run = 1; run <= s.runs; ++run) {
        if (s.pingpong) {
            queue.push_back(PingPong("queue", s, base));
            mq.push_back(PingPong("mq", s, base));
            std::fprintf(stderr, "run %ld: queue %.2f us, mq %.2f us\n", run, queue.back(), mq.back());
            continue;
        }
        queue.push_back(Stream("queue", s, shared, streams, producers, consumers));
        mq.push_back(Stream("mq", s, shared, streams, producers, consumers));
        if (s.pairs > 0) instances.push_back(Stream("queue", s, separate, streams, producers, consumers));
        std::fprintf(
            stderr, "run %ld: queue %.0f, mq %.0f%s msgs/s\n", run, queue.back(), mq.back(),
            s.pairs > 0 ? (", separate instances " + std::to_string(static_cast<long>(instances.back()))).c_str() : "");
    }
    for (auto &daemon : daemons) StopDaemon(daemon);

    const std::string pinned = s.cpus.empty() ? "" : ", pinned";
    const double q = Median(queue), m = Median(mq);
    if (s.pingpong) {
        PrintFigure("queue " + shape + pinned + ": round trip", q, "us");
        PrintFigure("mq " + shape + pinned + ": round trip", m, "us");
        PrintRatio("queue/mq", q, m);
    } else {
        PrintFigure("queue " + shape + pinned, q, "msgs/s");
        PrintFigure("mq " + shape + pinned, m, "msgs/s");
        PrintRatio("queue/mq", q, m);
        if (s.pairs > 0) {
            const double i = Median(instances);
            PrintFigure(std::to_string(s.pairs) + " separate instances" + pinned, i, "msgs/s");
            PrintRatio("queue/separate instances", q, i);
        }
    }
    std::fflush(stdout);
    return q < 0 ? 1 : 0;
}

ZP_BENCH_MODE("queue", QueueMode);

} // namespace

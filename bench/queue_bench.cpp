// zpbench queue: elements through external data queues of a private instance (with a zorpd of its
// own), each figure beside its baseline measured in the same run: the same shape through POSIX
// message queues, a process-local std::deque behind a mutex for a backlog, pull plus free for
// reserve plus acknowledge.  `zpbench queue --help` lists the options (Usage below).
//
// The benchmark's own process only starts and reads its children (and, when pinned, times the
// line latency between the pair's processors): every role is this program again, started with
// ZPBENCH_QUEUE_ROLE set (bench/queue_roles.cpp).  Rates are measured by the consumers, from the first element any of them
// got to the last; a round trip is timed by the process that starts it; a backlog's adds and pulls
// by the process that does them.  The transfers take turns, R times each (default 3), and the
// median of each is reported beside the ratio, so that a moment of load on the machine weighs on
// neither alone; every run is also printed to standard error.  A shape that needs more processors
// than are online (or than LIST names) is "not measured".
//
// The line latency is the one-way time of a cache line between the two processors of the pair
// (bench/line_latency.cpp), measured just before and just after each run; a run's figures in line
// latencies divide its per-element time (1 / rate) or its round trip by the mean of the two.
//
// The capacity run adds elements until N are queued or the queue space is full (code 4, where it
// stops cleanly), and reads the allocated blocks (st_blocks) of the instance's files in the
// instance directory: empty, with the elements queued and after draining them.  A backlog or
// capacity run sets ZORP_QUEUE_MEMORY, the bound of the queued elements' memory, for its instance
// from N.
#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/queue_roles.h"

namespace {

using namespace zpbench;
using namespace zpbench::queue;

const char Usage[] =
    "usage: zpbench queue [options]\n"
    "  --messages N     elements per transfer (default 100000)\n"
    "  --size S         bytes per element, 0 to 65472 (default 64)\n"
    "  --runs R         alternating runs of each transfer, medians reported (default 3)\n"
    "  --producers P --consumers C\n"
    "                   P producers and C consumers on one queue (default 1x1)\n"
    "  --pairs N        N queues with one pair each; also N separate instances at once\n"
    "  --pingpong       add, waiting pull, reply: the round trip\n"
    "  --cpus LIST      each process of the run on its own processor of LIST (comma-separated):\n"
    "                   zorpd first when LIST has a processor for it besides the roles, else zorpd\n"
    "                   is not pinned; for 1x1 and --pingpong also the line latency between the\n"
    "                   pair's processors before and after each run, and the per-element time and\n"
    "                   the round trip in line latencies\n"
    "  --backlog N      one process adds N elements, then pulls them (adds/s, pulls/s), and one\n"
    "                   process adds N while another pulls (end to end), beside a mutex-guarded\n"
    "                   std::deque doing the same in one process (end to end: two threads)\n"
    "  --capacity N     queues up to N elements (stopping at code 4): how many fit, the\n"
    "                   instance's memory per element and what stays allocated after the drain\n"
    "  --reserve        reserve plus acknowledge beside pull plus free for --messages elements:\n"
    "                   taken by the process that added them, taken by another process once\n"
    "                   added, and taken while another process adds them (1x1)\n"
    "  --help           this text\n"
    "--pingpong, --backlog, --capacity and --reserve exclude each other; --messages is at least 2\n"
    "and at least P, --backlog at least 2, --runs, P and C at least 1.\n";

// ---- The benchmark's own process ----

struct Settings {
    long messages, size, runs, producers, consumers, pairs, backlog, capacity;
    bool pingpong, reserve;
    std::vector<int> cpus; // empty: not pinned
    size_t daemons;        // zorpd processes of the run
    size_t daemonCpus;     // processors of LIST that they take, the first ones (0: not pinned)
};

// Hands out the processors of a list in turn ("" when not pinned).
struct CpuPlan {
    CpuPlan(std::vector<int> list, size_t first) : cpus(std::move(list)), next(first) {}
    std::string Next() { return cpus.empty() ? "" : std::to_string(cpus[next++ % cpus.size()]); }
    std::vector<int> cpus;
    size_t next;
};

// The roles of a transfer take the processors of --cpus after those of the daemons.
CpuPlan RolePlan(const Settings &s) { return CpuPlan(s.cpus, s.daemonCpus); }

std::vector<std::string> RoleEnv(const std::string &instance, const std::string &role, const std::string &names,
                                 long count, const std::string &cpu) {
    return {"ZORP_INSTANCE=" + instance, std::string(RoleVariable) + "=" + role,
            std::string(NameVariable) + "=" + names, std::string(CountVariable) + "=" + std::to_string(count),
            std::string(CpuVariable) + "=" + cpu};
}

std::vector<std::string> Self(const Settings &s) {
    return {OwnDirectory() + "/zpbench", "queue", "--size", std::to_string(s.size)};
}

// A zorpd for an instance (on the plan's next processor when pinned); pid -1 when it did not start.
Child StartDaemon(const std::string &instance, CpuPlan &plan) {
    Child daemon = Start({OwnDirectory() + "/zpbench", "queue"}, RoleEnv(instance, "zorpd", "", 0, plan.Next()),
                         DaemonLogPath("queue"));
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

// Makes the queues `names` of a transfer of `kind` (comma-separated) where they must be made first:
// false when that failed.  Remove takes them away again.
bool Prepare(const Settings &s, const std::string &kind, const std::string &instance, const std::string &names) {
    return !InInstance(kind) || RunToEnd(Self(s), RoleEnv(instance, "queue-setup", names, 0, ""));
}

void Remove(const Settings &s, const std::string &kind, const std::string &instance, const std::string &names) {
    if (InInstance(kind))
        RunToEnd(Self(s), RoleEnv(instance, "queue-teardown", names, 0, ""));
    else if (kind == "mq")
        for (const auto &name : Split(names, ',')) mq_unlink(name.c_str());
}

// Elements that consumers got, from the first to the last.
struct Consumed {
    long count = 0;
    long long first = 0, last = 0;

    // Adds a consumer's "count first last"; false when the line is not one.
    bool Add(const std::string &line) {
        const auto words = Split(line, ' ');
        if (words.size() != 3) return false;
        const long n = std::atol(words[0].c_str());
        if (n == 0) return true;
        count += n;
        const long long f = std::atoll(words[1].c_str()), l = std::atoll(words[2].c_str());
        first = first == 0 ? f : std::min(first, f);
        last = std::max(last, l);
        return true;
    }
    // Elements per second, or -1 unless `expected` arrived over a measurable time.
    double Rate(long expected) const {
        if (count != expected || last <= first) return -1;
        return static_cast<double>(count - 1) / (static_cast<double>(last - first) / 1e9);
    }
};

// One streaming transfer of `kind` through `streams` queues (instances[i] for stream i), each with
// its producers and consumers: the rate of all of them together, or -1.
double Stream(const std::string &kind, const Settings &s, const std::vector<std::string> &instances, long streams,
              long producers, long consumers) {
    CpuPlan plan = RolePlan(s);
    auto name = [&](long i) {
        return InInstance(kind) ? "BENCH" + std::to_string(i) : "/zpbench-" + instances[0] + "-" + std::to_string(i);
    };
    auto instanceOf = [&](long i) { return instances[static_cast<size_t>(i) % instances.size()]; };
    bool ok = true;
    for (long i = 0; i < streams; ++i) ok = ok && Prepare(s, kind, instanceOf(i), name(i));
    std::vector<Child> consumerChildren, producerChildren;
    for (long i = 0; i < streams && ok; ++i)
        for (long c = 0; c < consumers; ++c) {
            consumerChildren.push_back(
                Start(Self(s), RoleEnv(instanceOf(i), kind + "-consumer", name(i), 0, plan.Next())));
            ok = ReadLine(consumerChildren.back()) == "ready";
        }
    const long each = s.messages / producers;
    for (long i = 0; i < streams && ok; ++i)
        for (long p = 0; p < producers; ++p)
            producerChildren.push_back(
                Start(Self(s), RoleEnv(instanceOf(i), kind + "-producer", name(i), each, plan.Next())));
    for (auto &p : producerChildren) ok = Finish(p) == 0 && ok;
    for (long i = 0; i < streams && ok; ++i)
        ok = RunToEnd(Self(s), RoleEnv(instanceOf(i), kind + "-stopper", name(i), consumers, ""));
    Consumed consumed;
    for (auto &c : consumerChildren) {
        if (!ok) kill(c.pid, SIGKILL); // it would wait for ever
        const std::string line = ReadLine(c);
        ok = Finish(c) == 0 && consumed.Add(line) && ok;
    }
    for (long i = 0; i < streams; ++i) Remove(s, kind, instanceOf(i), name(i));
    return ok ? consumed.Rate(each * producers * streams) : -1;
}

// One ping-pong of `kind`: the round trip in microseconds, or -1.
double PingPong(const std::string &kind, const Settings &s, const std::string &instance) {
    CpuPlan plan = RolePlan(s);
    // The pinger adds to the first and pulls from the second; the ponger pulls from the first and
    // replies on the second.
    const std::string names = kind == "queue" ? "PING,PONG"
                                              : "/zpbench-" + instance + "-ping,/zpbench-" + instance + "-pong";
    bool ok = Prepare(s, kind, instance, names);
    Child ponger = Start(Self(s), RoleEnv(instance, kind + "-ponger", names, 0, plan.Next()));
    ok = ok && ReadLine(ponger) == "ready";
    Child pinger = Start(Self(s), RoleEnv(instance, kind + "-pinger", names, s.messages, plan.Next()));
    const std::string result = ok ? ReadLine(pinger) : "";
    ok = Finish(pinger) == 0 && ok;
    if (!ok) kill(ponger.pid, SIGKILL);
    ok = Finish(ponger) == 0 && ok;
    Remove(s, kind, instance, names);
    return ok && !result.empty() ? std::strtod(result.c_str(), nullptr) : -1;
}

// What one process measured adding up to `count` elements and then taking them (Backlog).
struct BacklogFigures {
    double added = -1, adds = -1, takes = -1;
};

BacklogFigures OneProcessBacklog(const std::string &kind, const Settings &s, const std::string &instance, long count) {
    CpuPlan plan = RolePlan(s);
    const std::string name = "BACKLOG";
    BacklogFigures figures;
    if (!Prepare(s, kind, instance, name)) return figures;
    Child child = Start(Self(s), RoleEnv(instance, kind + "-backlog", name, count, plan.Next()));
    const auto words = Split(ReadLine(child), ' ');
    if (Finish(child) == 0 && words.size() == 3)
        figures = {std::strtod(words[0].c_str(), nullptr), std::strtod(words[1].c_str(), nullptr),
                   std::strtod(words[2].c_str(), nullptr)};
    Remove(s, kind, instance, name);
    return figures;
}

// One process adds up to `count` elements to the queue `name`, then, after `between`, another takes
// them (with a pull or a reservation, by `kind`): how many were added and the taker's rate, -1 for a
// failure.
struct Handed {
    long added = -1;
    double rate = -1;
};

Handed AddThenTake(const std::string &kind, const Settings &s, const std::string &instance, const std::string &name,
                   long count, const std::function<void()> &between = {}) {
    CpuPlan plan = RolePlan(s);
    Handed handed;
    Child filler = Start(Self(s), RoleEnv(instance, "queue-filler", name, count, plan.Next()));
    const long added = std::atol(ReadLine(filler).c_str());
    if (Finish(filler) != 0 || added <= 0) return handed;
    handed.added = added;
    if (between) between();
    Child taker = Start(Self(s), RoleEnv(instance, kind + "-drainer", name, added, plan.Next()));
    const std::string rate = ReadLine(taker);
    if (Finish(taker) == 0 && !rate.empty()) handed.rate = std::strtod(rate.c_str(), nullptr);
    return handed;
}

// A transfer whose both ends one role starts: the deque's end to end (a producer thread and a
// consumer thread of one process, on the plan's next two processors when pinned), or
// multiprocessing.Queue's (two processes that the role forks); elements per second, or -1.
double StreamOfOneRole(const Settings &s, const std::string &role, long count) {
    CpuPlan plan = RolePlan(s);
    const std::string cpus = s.cpus.empty() ? "" : plan.Next() + "," + plan.Next();
    Child child = Start(Self(s), RoleEnv("", role, "DEQUE", count, cpus));
    Consumed consumed;
    const bool ok = ReadLine(child) == "ready" && consumed.Add(ReadLine(child));
    return Finish(child) == 0 && ok ? consumed.Rate(count) : -1;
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

// Figures of each run, printed as medians.
struct Series {
    std::vector<double> values;
    double Last() const { return values.empty() ? -1 : values.back(); }
    double Middle() const { return Median(values); }
};

std::string Bytes(const Settings &s) { return std::to_string(s.size) + " bytes"; }

// The line latency of the pair's two processors, measured just before and just after each run, and
// figures divided by it.
struct LineLatencies {
    LineLatencies(const Settings &s, bool wanted) {
        if (!wanted || s.cpus.empty()) return;
        CpuPlan plan = RolePlan(s);
        first = std::atoi(plan.Next().c_str());
        second = std::atoi(plan.Next().c_str());
        measured = true;
    }
    void Before() {
        if (measured) before.values.push_back(LineLatency(first, second));
    }
    void After() {
        if (measured) after.values.push_back(LineLatency(first, second));
    }
    // `nanoseconds` of the last run in that run's line latencies (-1 when it failed).
    double InLines(double nanoseconds) const {
        const double b = before.Last(), a = after.Last();
        return nanoseconds < 0 || b <= 0 || a <= 0 ? -1 : nanoseconds / ((a + b) / 2);
    }
    void Print() const {
        if (!measured) return;
        const std::string pair = "line latency " + std::to_string(first) + "-" + std::to_string(second);
        if (Median(before.values) < 0) {
            std::printf("%s: not measured (%s)\n", pair.c_str(),
                        first == second ? "one processor" : "the threads could not be pinned");
            return;
        }
        PrintFigure(pair + " before", before.Middle(), "ns");
        PrintFigure(pair + " after", after.Middle(), "ns");
    }
    bool measured = false;
    int first = -1, second = -1;
    Series before, after;
};

double NanosecondsPer(double rate) { return rate > 0 ? 1e9 / rate : -1; }

// The transfers of the ordinary shapes: streams or ping-pong, beside the message queue.
int Transfers(const Settings &s, const std::string &base, const std::vector<std::string> &separate,
              const std::string &shape, long streams, long producers, long consumers) {
    const std::vector<std::string> shared{base};
    LineLatencies lines(s, s.pingpong || (s.pairs == 0 && producers == 1 && consumers == 1));
    Series queue, mq, instances, queueLines, mqLines;
    for (long run = 1; run <= s.runs; ++run) {
        lines.Before();
        if (s.pingpong) {
            queue.values.push_back(PingPong("queue", s, base));
            mq.values.push_back(PingPong("mq", s, base));
        } else {
            queue.values.push_back(Stream("queue", s, shared, streams, producers, consumers));
            mq.values.push_back(Stream("mq", s, shared, streams, producers, consumers));
            if (s.pairs > 0) instances.values.push_back(Stream("queue", s, separate, streams, producers, consumers));
        }
        lines.After();
        // A round trip in microseconds, a stream's per-element time from its rate.
        auto elementTime = [&](double figure) {
            return s.pingpong ? (figure < 0 ? -1 : figure * 1e3) : NanosecondsPer(figure);
        };
        queueLines.values.push_back(lines.InLines(elementTime(queue.Last())));
        mqLines.values.push_back(lines.InLines(elementTime(mq.Last())));
        if (s.pingpong)
            std::fprintf(stderr, "run %ld: queue %.2f us, mq %.2f us\n", run, queue.Last(), mq.Last());
        else
            std::fprintf(stderr, "run %ld: queue %.0f, mq %.0f%s msgs/s\n", run, queue.Last(), mq.Last(),
                         s.pairs > 0
                             ? (", separate instances " + std::to_string(static_cast<long>(instances.Last()))).c_str()
                             : "");
    }

    const std::string pinned = s.cpus.empty() ? "" : ", pinned";
    const double q = queue.Middle(), m = mq.Middle();
    const std::string per = s.pingpong ? ": round trip" : "";
    PrintFigure("queue " + shape + pinned + per, q, s.pingpong ? "us" : "msgs/s");
    PrintFigure("mq " + shape + pinned + per, m, s.pingpong ? "us" : "msgs/s");
    PrintRatio("queue/mq", q, m);
    if (s.pairs > 0) {
        const double i = instances.Middle();
        PrintFigure(std::to_string(s.pairs) + " separate instances" + pinned, i, "msgs/s");
        PrintRatio("queue/separate instances", q, i);
    }
    lines.Print();
    if (lines.measured && Median(lines.before.values) > 0) {
        const std::string what = s.pingpong ? ", round trip" : ", per element";
        PrintFigure("queue " + shape + pinned + what, queueLines.Middle(), "line latencies");
        PrintFigure("mq " + shape + pinned + what, mqLines.Middle(), "line latencies");
    }
    return q < 0 ? 1 : 0;
}

// --backlog N: adds then pulls in one process, and end to end, beside the deque.
int BacklogRuns(const Settings &s, const std::string &base) {
    Settings full = s;
    full.messages = s.backlog;
    Series queueAdds, queueTakes, dequeAdds, dequeTakes, queueEnds, dequeEnds, added;
    for (long run = 1; run <= s.runs; ++run) {
        const BacklogFigures q = OneProcessBacklog("queue", s, base, s.backlog);
        const BacklogFigures d = OneProcessBacklog("deque", s, base, s.backlog);
        queueEnds.values.push_back(Stream("queue", full, {base}, 1, 1, 1));
        dequeEnds.values.push_back(StreamOfOneRole(s, "deque-stream", s.backlog));
        added.values.push_back(q.added);
        queueAdds.values.push_back(q.adds);
        queueTakes.values.push_back(q.takes);
        dequeAdds.values.push_back(d.adds);
        dequeTakes.values.push_back(d.takes);
        std::fprintf(stderr,
                     "run %ld: queue %.0f added, %.0f adds/s, %.0f pulls/s, end to end %.0f msgs/s; deque %.0f "
                     "adds/s, %.0f pulls/s, end to end %.0f msgs/s\n",
                     run, q.added, q.adds, q.takes, queueEnds.Last(), d.adds, d.takes, dequeEnds.Last());
    }
    const std::string shape = "backlog " + std::to_string(s.backlog) + ", " + Bytes(s);
    const double queued = *std::min_element(added.values.begin(), added.values.end());
    if (queued >= 0 && queued < static_cast<double>(s.backlog))
        std::printf("queue %s, added before code 4: %.0f elements\n", shape.c_str(), queued);
    PrintFigure("queue " + shape + ", one process, adds", queueAdds.Middle(), "adds/s");
    PrintFigure("deque " + shape + ", one process, adds", dequeAdds.Middle(), "adds/s");
    PrintRatio("queue/deque adds", queueAdds.Middle(), dequeAdds.Middle());
    PrintFigure("queue " + shape + ", one process, pulls", queueTakes.Middle(), "pulls/s");
    PrintFigure("deque " + shape + ", one process, pulls", dequeTakes.Middle(), "pulls/s");
    PrintRatio("queue/deque pulls", queueTakes.Middle(), dequeTakes.Middle());
    PrintFigure("queue " + shape + ", end to end, two processes", queueEnds.Middle(), "msgs/s");
    PrintFigure("deque " + shape + ", end to end, two threads", dequeEnds.Middle(), "msgs/s");
    PrintRatio("queue/deque end to end", queueEnds.Middle(), dequeEnds.Middle());
    return queueAdds.Middle() < 0 || queueEnds.Middle() < 0 ? 1 : 0;
}

// --reserve: reserve plus acknowledge beside pull plus free, in one process and across two.
int ReserveRuns(const Settings &s, const std::string &base) {
    Series reserveOne, pullOne, reserveOther, pullOther, reserveTwo, pullTwo;
    auto fromOther = [&](const std::string &kind) {
        if (!Prepare(s, kind, base, "TAKEN")) return -1.0;
        const double rate = AddThenTake(kind, s, base, "TAKEN", s.messages).rate;
        Remove(s, kind, base, "TAKEN");
        return rate;
    };
    for (long run = 1; run <= s.runs; ++run) {
        reserveOne.values.push_back(OneProcessBacklog("reserve", s, base, s.messages).takes);
        pullOne.values.push_back(OneProcessBacklog("queue", s, base, s.messages).takes);
        reserveOther.values.push_back(fromOther("reserve"));
        pullOther.values.push_back(fromOther("queue"));
        reserveTwo.values.push_back(Stream("reserve", s, {base}, 1, 1, 1));
        pullTwo.values.push_back(Stream("queue", s, {base}, 1, 1, 1));
        std::fprintf(stderr,
                     "run %ld: one process: reserve+acknowledge %.0f, pull+free %.0f; added by another: "
                     "reserve+acknowledge %.0f, pull+free %.0f; 1x1: reserve+acknowledge %.0f, pull+free %.0f "
                     "msgs/s\n",
                     run, reserveOne.Last(), pullOne.Last(), reserveOther.Last(), pullOther.Last(), reserveTwo.Last(),
                     pullTwo.Last());
    }
    const std::string pinned = s.cpus.empty() ? "" : ", pinned";
    const std::string one = ", one process, " + Bytes(s) + pinned, two = ", 1x1, " + Bytes(s) + pinned,
                      other = ", added by another process, " + Bytes(s) + pinned;
    PrintFigure("queue reserve+acknowledge" + one, reserveOne.Middle(), "msgs/s");
    PrintFigure("queue pull+free" + one, pullOne.Middle(), "msgs/s");
    PrintRatio("reserve/pull, one process", reserveOne.Middle(), pullOne.Middle());
    PrintFigure("queue reserve+acknowledge" + other, reserveOther.Middle(), "msgs/s");
    PrintFigure("queue pull+free" + other, pullOther.Middle(), "msgs/s");
    PrintRatio("reserve/pull, added by another process", reserveOther.Middle(), pullOther.Middle());
    PrintFigure("queue reserve+acknowledge" + two, reserveTwo.Middle(), "msgs/s");
    PrintFigure("queue pull+free" + two, pullTwo.Middle(), "msgs/s");
    PrintRatio("reserve/pull, 1x1", reserveTwo.Middle(), pullTwo.Middle());
    return reserveOne.Middle() < 0 || reserveOther.Middle() < 0 || reserveTwo.Middle() < 0 ? 1 : 0;
}

// The bytes allocated to the files of `instance` (st_blocks * 512, summed), in the instance
// directory the host uses (ZORP_SHM_DIR, or /dev/shm/zorp-UID), or -1.
long long InstanceBytes(const std::string &instance) {
    const char *chosen = std::getenv("ZORP_SHM_DIR");
    const std::string uid = std::to_string(geteuid());
    const std::string directory = chosen != nullptr && *chosen != '\0' ? chosen : "/dev/shm/zorp-" + uid;
    const std::string prefix = "zorp-" + uid + "-" + instance + "-";
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr) return -1;
    long long bytes = 0;
    while (const dirent *entry = readdir(dir)) {
        struct stat st;
        if (std::string(entry->d_name).rfind(prefix, 0) == 0 &&
            fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            bytes += static_cast<long long>(st.st_blocks) * 512;
    }
    closedir(dir);
    return bytes;
}

// --capacity N: how many elements one queue of the instance holds (up to N), the instance's memory
// per element and what of it stays allocated after the drain.
int Capacity(const Settings &s, const std::string &instance) {
    const std::string name = "CAPACITY";
    if (!Prepare(s, "queue", instance, name)) return 1;
    const long long empty = InstanceBytes(instance);
    long long peak = -1;
    const Handed handed = AddThenTake("queue", s, instance, name, s.capacity, [&] { peak = InstanceBytes(instance); });
    const long long after = InstanceBytes(instance);
    Remove(s, "queue", instance, name);

    const std::string shape = "capacity " + std::to_string(s.capacity) + ", " + Bytes(s);
    const long added = handed.added;
    if (handed.rate < 0 || empty < 0) {
        std::printf("queue %s: failed\n", shape.c_str());
        return 1;
    }
    std::printf("queue %s, queued: %ld elements\n", shape.c_str(), added);
    if (added < s.capacity) std::printf("queue %s, stopped at: code 4\n", shape.c_str());
    std::printf("instance memory, empty: %lld bytes\n", empty);
    std::printf("instance memory, queued: %lld bytes\n", peak);
    std::printf("instance memory, drained: %lld bytes\n", after);
    PrintFigure("queue " + shape + ", memory per element", static_cast<double>(peak - empty) / added, "bytes");
    if (peak > empty)
        PrintFigure("queue " + shape + ", still allocated after the drain",
                    100.0 * static_cast<double>(after - empty) / static_cast<double>(peak - empty), "% of the peak");
    return 0;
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
               zpbench::Option(options, "--backlog", 0),
               zpbench::Option(options, "--capacity", 0),
               Flag(options, "--pingpong"),
               Flag(options, "--reserve"),
               {},
               0,
               0};
    for (size_t i = 0; i + 1 < options.size(); ++i)
        if (options[i] == "--cpus")
            for (const auto &cpu : Split(options[i + 1], ',')) s.cpus.push_back(std::atoi(cpu.c_str()));
    const int special = int(s.pingpong) + int(s.reserve) + int(s.backlog != 0) + int(s.capacity != 0);
    if (s.messages < 2 || s.size < 0 || s.size > 65472 || s.runs < 1 || s.producers < 1 || s.consumers < 1 ||
        s.pairs < 0 || s.messages < s.producers || s.backlog < 0 || s.backlog == 1 || s.capacity < 0 || special > 1) {
        std::fprintf(stderr, "queue: an option is out of range, or two options exclude each other\n%s", Usage);
        return 2;
    }
    const bool transfers = special == 0 || s.pingpong;
    const long streams = s.pairs > 0 && transfers ? s.pairs : 1;
    const long producers = s.pairs > 0 || !transfers ? 1 : s.producers,
               consumers = s.pairs > 0 || !transfers ? 1 : s.consumers;
    const long roles = s.capacity > 0 ? 1 : s.pingpong ? 2 : streams * (producers + consumers);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const std::string shape = s.pingpong ? "ping-pong, " + Bytes(s)
                              : s.pairs > 0 && transfers
                                  ? std::to_string(s.pairs) + " pairs, " + Bytes(s)
                                  : std::to_string(producers) + "x" + std::to_string(consumers) + ", " + Bytes(s);
    s.daemons = 1 + static_cast<size_t>(transfers ? s.pairs : 0);
    // zorpd takes processors of its own only when LIST has them besides the roles'.
    const long listed = static_cast<long>(s.cpus.size());
    s.daemonCpus = listed >= roles + static_cast<long>(s.daemons) ? s.daemons : 0;
    if (roles > online || (!s.cpus.empty() && listed < roles)) {
        std::printf("%s%s: not measured (needs %ld processors, %ld online%s)\n", shape.c_str(),
                    s.cpus.empty() ? "" : ", pinned", roles, online,
                    s.cpus.empty() ? "" : (", " + std::to_string(listed) + " listed").c_str());
        return 0;
    }
    // Room for every element the run queues at once: twice its bytes and a record's, and some more.
    if (const long elements = std::max(s.backlog, s.capacity); elements > 0) {
        const std::string bound = std::to_string(elements * 2 * (s.size + 64) + (64L << 20));
        setenv("ZORP_QUEUE_MEMORY", bound.c_str(), 1);
        std::fprintf(stderr, "queue: ZORP_QUEUE_MEMORY=%s for the instance\n", bound.c_str());
    }

    // One instance for the queues of the run; with pairs, as many separate instances besides.
    const std::string base = "zpbench-queue-" + std::to_string(getpid());
    std::vector<std::string> separate;
    for (long i = 0; transfers && i < s.pairs; ++i) separate.push_back(base + "-" + std::to_string(i));
    std::vector<Child> daemons;
    {
        CpuPlan plan(s.daemonCpus > 0 ? s.cpus : std::vector<int>{}, 0);
        daemons.push_back(StartDaemon(base, plan));
        for (const auto &instance : separate) daemons.push_back(StartDaemon(instance, plan));
    }
    int status = 1;
    if (std::any_of(daemons.begin(), daemons.end(), [](const Child &d) { return d.pid < 0; }))
        std::fprintf(stderr, "queue: zorpd did not start\n");
    else if (s.capacity > 0)
        status = Capacity(s, base);
    else if (s.backlog > 0)
        status = BacklogRuns(s, base);
    else if (s.reserve)
        status = ReserveRuns(s, base);
    else
        status = Transfers(s, base, separate, shape, streams, producers, consumers);
    for (auto &daemon : daemons) StopDaemon(daemon);
    std::fflush(stdout);
    return status;
}

ZP_BENCH_MODE("queue", Usage,
              {{"--messages", true},
               {"--size", true},
               {"--runs", true},
               {"--producers", true},
               {"--consumers", true},
               {"--pairs", true},
               {"--pingpong", false},
               {"--cpus", true},
               {"--backlog", true},
               {"--capacity", true},
               {"--reserve", false}},
              QueueMode);

const char PythonUsage[] =
    "usage: zpbench python [--messages N] [--size S] [--runs R]\n"
    "  1 producer and 1 consumer Python process through a queue with the package zorpapi (put,\n"
    "  waiting get), beside multiprocessing.Queue between two Python processes and the C client\n"
    "  (zpbench queue 1x1), alternating, R runs of each (default 5), medians reported;\n"
    "  N elements (default 200000) of S bytes (default 64) as bytes objects\n";

// zpbench python: the package's rate beside multiprocessing.Queue's and the C client's.
int PythonMode(const std::vector<std::string> &options) {
    Settings s{zpbench::Option(options, "--messages", 200000),
               zpbench::Option(options, "--size", 64),
               zpbench::Option(options, "--runs", 5),
               1,
               1,
               0,
               0,
               0,
               false,
               false,
               {},
               1,
               0};
    if (s.messages < 2 || s.size < 1 || s.size > 65472 || s.runs < 1) {
        std::fprintf(stderr, "python: an option is out of range\n%s", PythonUsage);
        return 2;
    }
    const std::string base = "zpbench-python-" + std::to_string(getpid());
    CpuPlan unpinned({}, 0);
    Child daemon = StartDaemon(base, unpinned);
    if (daemon.pid < 0) {
        std::fprintf(stderr, "python: zorpd did not start\n");
        return 1;
    }
    Series python, mp, c;
    for (long run = 1; run <= s.runs; ++run) {
        python.values.push_back(Stream("python", s, {base}, 1, 1, 1));
        mp.values.push_back(StreamOfOneRole(s, "mp-stream", s.messages));
        c.values.push_back(Stream("queue", s, {base}, 1, 1, 1));
        std::fprintf(stderr, "run %ld: python %.0f, multiprocessing.Queue %.0f, C %.0f msgs/s\n", run, python.Last(),
                     mp.Last(), c.Last());
    }
    StopDaemon(daemon);
    const std::string shape = "1x1, " + Bytes(s);
    PrintFigure("python zorpapi " + shape, python.Middle(), "msgs/s");
    PrintFigure("python multiprocessing.Queue " + shape, mp.Middle(), "msgs/s");
    PrintFigure("C queue " + shape, c.Middle(), "msgs/s");
    PrintRatio("zorpapi/multiprocessing.Queue", python.Middle(), mp.Middle());
    PrintRatio("zorpapi/C", python.Middle(), c.Middle());
    std::fflush(stdout);
    return python.Middle() < 0 || mp.Middle() < 0 || c.Middle() < 0 ? 1 : 0;
}

ZP_BENCH_MODE("python", PythonUsage, {{"--messages", true}, {"--size", true}, {"--runs", true}}, PythonMode);

} // namespace

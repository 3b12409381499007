// The roles of zpbench queue: each is this program again, in a process of its own, one end of a
// transfer (a producer, a consumer, a pinger, a process with a backlog), or the setup of its queues.
#include "bench/queue_roles.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/bench.h"
#include "zorpapi.h"

namespace zpbench::queue {

std::vector<std::string> Split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    if (start < text.size()) parts.push_back(text.substr(start));
    return parts;
}

bool InInstance(const std::string &kind) { return kind == "queue" || kind == "reserve" || kind == "python"; }

namespace {

using Clock = std::chrono::steady_clock;

const char StopByte = 'S'; // a stop marker: one byte 'S' (data bytes are 'q')

const char *Env(const char *name, const char *fallback = "") {
    const char *value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

void Say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

long long Nanoseconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double PerSecond(long count, Clock::time_point from, Clock::time_point to) {
    return static_cast<double>(count) / std::chrono::duration<double>(to - from).count();
}

// One endpoint of a transfer: a queue of the instance, a POSIX message queue or a process-local
// deque.
struct Endpoint {
    virtual ~Endpoint() = default;
    virtual bool Send(const char *data, size_t length) = 0;
    // Fills `buffer` and its length, waiting for an element; false on failure.
    virtual bool Receive(std::vector<char> &buffer, size_t *length) = 0;
    // Whether the last failed Send found no room (the queue space is full).
    virtual bool Full() const { return false; }
};

void CopyOut(ZpFarPtr data, uint16_t bytes, std::vector<char> &buffer, size_t *length) {
    if (bytes != 0) std::memcpy(buffer.data(), ZpFarToPointer(data), std::min<size_t>(bytes, buffer.size()));
    *length = bytes;
}

struct QueueEndpoint : Endpoint {
    explicit QueueEndpoint(std::string n) : name(std::move(n)) {}
    bool Send(const char *data, size_t length) override {
        lastAdd = ZPQUEUEADD(name.c_str(), data, static_cast<uint16_t>(length), 0);
        return lastAdd == QueueOk;
    }
    bool Receive(std::vector<char> &buffer, size_t *length) override {
        ZpFarPtr data = 0;
        uint16_t bytes = 0;
        QueueTimestamp stamp;
        if (ZPQUEUEPULL(name.c_str(), &data, &bytes, &stamp, 1) != 0) return false;
        CopyOut(data, bytes, buffer, length);
        DosFreeSeg(ZP_SELECTOROF(data));
        return true;
    }
    bool Full() const override { return lastAdd == QueueNoMemory; }
    std::string name;
    uint16_t lastAdd = QueueOk;
};

// Takes each element with a reservation that it acknowledges at once (keep flag 0), where
// QueueEndpoint pulls and frees.
struct ReservingEndpoint : QueueEndpoint {
    using QueueEndpoint::QueueEndpoint;
    bool Receive(std::vector<char> &buffer, size_t *length) override {
        ZpFarPtr data = 0;
        uint16_t bytes = 0;
        QueueTimestamp stamp;
        uint64_t reservation = 0;
        if (ZPQUEUERESERVE(name.c_str(), &data, &bytes, &stamp, 1, &reservation) != 0) return false;
        CopyOut(data, bytes, buffer, length);
        return ZPQUEUEACKNOWLEDGE(name.c_str(), reservation, 0) == 0;
    }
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

// The baseline of a backlog: elements of the process's own in a std::deque behind a mutex.
struct DequeEndpoint : Endpoint {
    bool Send(const char *data, size_t length) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            elements.emplace_back(data, data + length);
        }
        added.notify_one();
        return true;
    }
    bool Receive(std::vector<char> &buffer, size_t *length) override {
        std::unique_lock<std::mutex> lock(mutex);
        added.wait(lock, [this] { return !elements.empty(); });
        const std::vector<char> element = std::move(elements.front());
        elements.pop_front();
        lock.unlock();
        std::copy_n(element.begin(), std::min(element.size(), buffer.size()), buffer.begin());
        *length = element.size();
        return true;
    }
    std::mutex mutex;
    std::condition_variable added;
    std::deque<std::vector<char>> elements;
};

bool IsStop(const std::vector<char> &buffer, size_t length) { return length == 1 && buffer[0] == StopByte; }

std::unique_ptr<Endpoint> OpenEndpoint(const std::string &role, const std::string &name, long size, bool create) {
    const std::string kind = role.substr(0, role.find('-'));
    if (kind == "queue") return std::make_unique<QueueEndpoint>(name);
    if (kind == "reserve") return std::make_unique<ReservingEndpoint>(name);
    if (kind == "deque") return std::make_unique<DequeEndpoint>();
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

// Adds up to `count` elements, stopping early only where the queue space is full: how many were
// added, or -1 on another failure.
long Fill(Endpoint &endpoint, long size, long count) {
    std::vector<char> data(static_cast<size_t>(std::max(size, 1L)), 'q');
    for (long i = 0; i < count; ++i)
        if (!endpoint.Send(data.data(), static_cast<size_t>(size))) return endpoint.Full() ? i : -1;
    return count;
}

bool Drain(Endpoint &endpoint, long size, long count) {
    std::vector<char> buffer(static_cast<size_t>(std::max(size, 1L)) + 1);
    size_t length = 0;
    for (long i = 0; i < count; ++i)
        if (!endpoint.Receive(buffer, &length)) return false;
    return true;
}

// One process adds up to `count` elements, then takes them all: reports "added adds/s takes/s".
int Backlog(Endpoint &endpoint, long size, long count) {
    const auto start = Clock::now();
    const long added = Fill(endpoint, size, count);
    const auto filled = Clock::now();
    if (added <= 0 || !Drain(endpoint, size, added)) return 1;
    const auto drained = Clock::now();
    Say(std::to_string(added) + " " + std::to_string(PerSecond(added, start, filled)) + " " +
        std::to_string(PerSecond(added, filled, drained)));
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

// Pins the calling thread on the processor `cpu` ("": not pinned).
bool PinTo(const std::string &cpu) {
    if (cpu.empty()) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::atoi(cpu.c_str()), &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

} // namespace

int RunRole(const std::string &role, long size) {
    // A role runs on the first processor of its list; a second thread of it on the second.
    const auto cpus = Split(Env(CpuVariable), ',');
    if (!PinTo(cpus.empty() ? "" : cpus[0])) return 2;
    if (role == "zorpd") {
        const std::string zorpd = OwnDirectory() + "/zorpd";
        execl(zorpd.c_str(), zorpd.c_str(), static_cast<char *>(nullptr));
        return 2;
    }
    // The Python package's roles, and multiprocessing.Queue's pair, are played by Python.
    if (role.rfind("python-", 0) == 0 || role == "mp-stream") {
        const std::string script = OwnDirectory() + "/../python/zpbench_python_roles.py", bytes = std::to_string(size);
        execl(ZORP_PYTHON, ZORP_PYTHON, script.c_str(), role.c_str(), bytes.c_str(), static_cast<char *>(nullptr));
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
    if (kind == "backlog") return Backlog(*first, size, count);
    if (kind == "filler") {
        const long added = Fill(*first, size, count);
        Say(std::to_string(added));
        return added < 0 ? 1 : 0;
    }
    if (kind == "drainer") { // reports its rate
        const auto start = Clock::now();
        if (!Drain(*first, size, count)) return 1;
        Say(std::to_string(PerSecond(count, start, Clock::now())));
        return 0;
    }
    if (role == "deque-stream") { // the producer in a second thread, the consumer in this one
        int produced = 1;
        std::thread producer([&] {
            if (PinTo(cpus.size() > 1 ? cpus[1] : ""))
                produced = Produce(*first, size, count) != 0 || SendStops(*first, 1) != 0;
        });
        const int consumed = Consume(*first, size);
        producer.join();
        return consumed != 0 || produced != 0;
    }
    if (names.size() < 2) return 2;
    auto second = OpenEndpoint(role, names[1], size, consumerSide);
    if (!second) return 1;
    if (kind == "pinger") return Ping(*first, *second, size, count);
    if (kind == "ponger") return Pong(*first, *second, size);
    return 2;
}

} // namespace zpbench::queue

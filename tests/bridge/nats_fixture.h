// Fixtures of the bridge's tests: real nats-server processes on free ports (one server, or a
// three-server JetStream cluster) with temporary store directories, zpbridge processes, and two
// instances, A and B, each with its own zorpd.  The test process itself is on instance B.  Servers
// and bridges run on the loopback interface, or each in a node of a NetworkLab.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "support/harness.h"

namespace zbtest {

using namespace std::chrono_literals;

// A port of the loopback interface that nothing listens on now.
int FreePort();

// The engine's answer to a call that failed, as a line says it: the status, the JetStream error
// code when there is one, and the client's last error text.
std::string EngineError(natsStatus status, jsErrCode code);

// Where a server or a bridge runs: the address it listens on (a server) and the command that
// starts it there (a network namespace's launcher; none for the test's own network).
struct Place {
    std::string address = "127.0.0.1";
    std::vector<std::string> launcher;
};

// One nats-server with JetStream.  Its log goes to a file beside its store.
class NatsServer {
public:
    // `extra` are further arguments (cluster, authentication).
    NatsServer(std::string directory, std::string name, int port, std::vector<std::string> extra = {},
               Place place = {});
    ~NatsServer();
    bool Start();              // true once the client port accepts connections
    void Kill(int signal = 9); // and waits for the process
    bool Running() const { return pid_ > 0; }
    std::string Url() const { return "nats://" + place_.address + ":" + std::to_string(port_); }
    const std::string &Name() const { return name_; }
    std::string LogPath() const { return directory_ + "/" + name_ + ".log"; }
    std::vector<std::string> LogLines() const;            // of every process it ran, in order
    bool LoggedSinceStart(const std::string &text) const; // by the process that runs now

private:
    std::string directory_, name_;
    int port_;
    std::vector<std::string> extra_;
    Place place_;
    pid_t pid_ = -1;
};

// Three servers in one cluster, each with JetStream, on the loopback interface or in three places.
class NatsCluster {
public:
    explicit NatsCluster(const std::string &directory, const std::vector<Place> &places = {});
    bool Start();
    NatsServer &Server(size_t index) { return *servers_[index]; }
    size_t Size() const { return servers_.size(); }
    // The server that leads the stream now, as the engine's own stream information names it
    // (asked of a server that runs); null when no leader is known.
    NatsServer *StreamLeader(const std::string &stream);
    // The server that leads the durable consumer of the stream now, in the same way.
    NatsServer *ConsumerLeader(const std::string &stream, const std::string &consumer);
    NatsServer *ServerAt(const std::string &url); // null when no server has this client URL
    // What each running server knows of the stream (its leader, its replicas, its messages, or
    // the engine's error), and the last lines of every server's log: for a test that finds no leader.
    std::string StreamReport(const std::string &stream);
    std::string LogTails(size_t lines = 40) const;
    std::string LogLinesWith(const std::string &text) const; // of every server's log
    std::string Urls() const;                                // every client URL, comma-separated

private:
    NatsServer *LeaderAsRead(const std::function<std::string(jsCtx *)> &read);

    std::vector<std::unique_ptr<NatsServer>> servers_;
};

// A zpbridge process; its standard error (the log) is appended to a file across restarts.
class Bridge {
public:
    explicit Bridge(std::string logPath, std::vector<std::string> launcher = {})
        : logPath_(std::move(logPath)), launcher_(std::move(launcher)) {}
    ~Bridge();
    void Start(const std::vector<std::string> &arguments, const std::string &instance,
               const std::vector<std::string> &extraEnv = {});
    void Kill(int signal = 9);
    int Stop(int signal = 15); // sends the signal and waits: the exit status (128 + signal if killed)
    std::string Log() const;
    bool LogShows(const std::string &text, std::chrono::milliseconds timeout = 30s) const;
    // The first line of the log that holds `text` at byte `from` or later ("" when none); `from`
    // is then moved to its end, for the search of what came after it.
    std::string FirstLine(const std::string &text, size_t &from) const;
    // The URL of the server the bridge connected to last, as its log names it ("" when none).
    std::string ConnectedUrl() const;

private:
    std::string logPath_;
    std::vector<std::string> launcher_;
    pid_t pid_ = -1;
};

// A client of the test's own (the C client), for what the bridges do not do: a stream set up in
// advance, a message published directly, a look at a stream.
class NatsClient {
public:
    explicit NatsClient(const std::string &url); // or several, comma-separated
    ~NatsClient();
    jsCtx *Js() { return js_; }
    natsConnection *Connection() { return connection_; }
    bool Connected() const { return js_ != nullptr; }

private:
    natsConnection *connection_ = nullptr;
    jsCtx *js_ = nullptr;
};

// Instance B is the test's own; instance A has its own zorpd as well.
class BridgeTest : public zptest::InstanceTest {
protected:
    void SetUp() override;
    std::vector<std::string> OnA() const { return {"ZORP_INSTANCE=" + instanceA_}; }
    // Creates a queue in instance A (through an agent) or B (in the test process).
    void CreateQueueOnA(const std::string &name);
    void CreateQueueOnB(const std::string &name);
    // Pulls `count` elements from a queue of B, waiting up to `timeout` for each.
    std::vector<std::string> PullFromB(const std::string &queue, size_t count, std::chrono::milliseconds timeout = 60s);
    std::string BridgePath() const { return zptest::BuildPath("bin/zpbridge"); }

    std::string instanceA_;
    std::unique_ptr<zptest::ScratchDirectory> scratch_;
    std::unique_ptr<zptest::Daemon> daemonA_, daemonB_;
};

} // namespace zbtest

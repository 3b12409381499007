/*
 * Runs real server and bridge processes for the tests and reads back their logs and stream state.
 * A server or bridge is a child process whose pid sits in pid_: Start sets it, Kill or Stop
 * signals and reaps the child and resets it to -1, and the destructor ends one that is left.
 * Successive runs append to the same log file, which the log readers search. The cluster's leader
 * and report functions open a short-lived client on a running server and ask it. BridgeTest starts
 * a daemon for both instances, after which its helpers can create queues on either and pull from
 * B.
 */
#include "bridge/nats_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "zorpapi.h"

namespace zbtest {

namespace {

sockaddr_in SocketAddress(const std::string &host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Takes a numeric IPv4 address: inet_pton resolves no host names.
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

// Makes a real TCP connection and drops it at once, so true means that something listens there,
// not that a cluster has elected its leaders.
bool Accepts(const std::string &host, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = SocketAddress(host, port);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Waits for a child started by the test, at most `timeout`: its status, or -1 (then killed).
int WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + timeout;
    // With WNOHANG, waitpid gives 0 as long as the child still runs, and its pid once it has been
    // reaped.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            // The blocking wait after SIGKILL reaps the child, which would otherwise stay behind
            // as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    // An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137, so the two kinds of end
    // stay apart for ordinary small exit codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// O_APPEND puts the output of a restarted process after that of the earlier one, and O_CLOEXEC
// keeps this descriptor from leaking into other programs the test starts.
int OpenAppend(const std::string &path) { return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); }

} // namespace

// A port below the kernel's range of ephemeral ports (32768 and up here), so that no outgoing
// connection of another test takes it between this pick and the server's bind, nor while a killed
// server is restarted on it; picked at random and checked free, so that tests running at once
// rarely pick the same one.
int FreePort() {
    // Seeded once per process; later calls continue the same sequence.
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> below(20000, 32000);
    for (;;) {
        const int port = below(pick);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = SocketAddress("127.0.0.1", port);
        // The probe socket is bound but never listens or connects, so closing it frees the port at
        // once for the server.
        const bool free = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        close(fd);
        if (free) return port;
    }
}

std::string EngineError(natsStatus status, jsErrCode code) {
    // The client library keeps the last error per thread, so call this on the thread of the failed
    // call and before another library call replaces the text.
    const char *last = nats_GetLastError(nullptr);
    return std::string(natsStatus_GetText(status)) + (code ? " (JetStream error " + std::to_string(code) + ")" : "") +
           (last && *last ? std::string(": ") + last : "");
}

NatsServer::NatsServer(std::string directory, std::string name, int port, std::vector<std::string> extra, Place place)
    : directory_(std::move(directory)), name_(std::move(name)), port_(port), extra_(std::move(extra)),
      place_(std::move(place)) {}

// SIGTERM lets the server shut down in order; if it takes longer than 30 s, WaitFor kills it.
NatsServer::~NatsServer() { Kill(15); }

// Call it with no process running, since pid_ is overwritten. Port, name and store directory are
// the same at every start, so a restarted server comes back at its old URL with its old store.
bool NatsServer::Start() {
    // The launcher goes first, so that the server's command line becomes its arguments; an empty
    // launcher runs the server directly.
    std::vector<std::string> argv = place_.launcher;
    argv.insert(argv.end(), {ZORP_NATS_SERVER, "-a", place_.address, "-p", std::to_string(port_), "-js", "-sd",
                             directory_ + "/" + name_, "-n", name_});
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    const int log = OpenAppend(LogPath());
    pid_ = zptest::StartProcess(argv, {}, log, log);
    close(log);
    // A failed launch returns at once instead of polling for 20 s. When the polling times out,
    // pid_ stays set, so Kill or the destructor still ends the process.
    return pid_ > 0 && zptest::Eventually([&] { return Accepts(place_.address, port_); }, 20s);
}

void NatsServer::Kill(int signal) {
    // The guard matters: kill() with pid -1 would signal every process the user may signal.
    // Resetting pid_ below makes a second Kill, or the destructor after it, do nothing.
    if (pid_ <= 0) return;
    kill(pid_, signal);
    WaitFor(pid_, 30s);
    pid_ = -1;
}

std::vector<std::string> NatsServer::LogLines() const {
    std::ifstream file(LogPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(std::move(line));
    return lines;
}

// Each start banner clears what earlier processes logged. With the lines "ready", banner,
// "listening", a search for "ready" gives false and one for "listening" true. The banner is tested
// before the text, so text within the banner line itself counts.
bool NatsServer::LoggedSinceStart(const std::string &text) const {
    bool logged = false;
    for (const std::string &line : LogLines()) {
        if (line.find("Starting nats-server") != std::string::npos) logged = false;
        if (line.find(text) != std::string::npos) logged = true;
    }
    return Running() && logged;
}

NatsCluster::NatsCluster(const std::string &directory, const std::vector<Place> &places) {
    const std::vector<Place> at = places.empty() ? std::vector<Place>(3) : places;
    std::vector<std::string> routeUrls;
    // All route URLs must exist before the first server is built, because its arguments name the
    // routes of the others.
    for (const Place &place : at) routeUrls.push_back("nats://" + place.address + ":" + std::to_string(FreePort()));
    // Lists the routes of all servers but its own: of three, the server at index 1 gets the URLs 0
    // and 2, joined by a comma.
    for (size_t i = 0; i < at.size(); ++i) {
        std::string routes;
        for (size_t j = 0; j < at.size(); ++j)
            if (j != i) routes += (routes.empty() ? "" : ",") + routeUrls[j];
        servers_.push_back(std::make_unique<NatsServer>(
            directory, "s" + std::to_string(i + 1), FreePort(),
            std::vector<std::string>{"--cluster_name", "zptest", "--cluster", routeUrls[i], "--routes", routes},
            at[i]));
    }
}

bool NatsCluster::Start() {
    bool ok = true;
    // Start() stands left of && so that the remaining servers are started even after one has
    // failed.
    for (auto &server : servers_) ok = server->Start() && ok;
    return ok;
}

// The server named leader in the cluster information that `read` takes from a running server.
NatsServer *NatsCluster::LeaderAsRead(const std::function<std::string(jsCtx *)> &read) {
    // Goes on to the next running server when one cannot be reached, knows no leader or names an
    // unknown one. The names match because Start passes Name() to the server with -n. The leader
    // found is not itself checked for running.
    for (auto &asked : servers_) {
        if (!asked->Running()) continue;
        NatsClient client(asked->Url());
        const std::string leader = client.Connected() ? read(client.Js()) : "";
        for (auto &server : servers_)
            if (!leader.empty() && server->Name() == leader) return server.get();
    }
    return nullptr;
}

NatsServer *NatsCluster::StreamLeader(const std::string &stream) {
    return LeaderAsRead([&](jsCtx *js) {
        jsStreamInfo *info = nullptr;
        // The explicit std::string() gives both returns of the lambda the same type; a bare ""
        // would not compile.
        if (js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) != NATS_OK) return std::string();
        // Copied into a string before the information is destroyed, since the leader's name is
        // part of it.
        const std::string leader = info->Cluster && info->Cluster->Leader ? info->Cluster->Leader : "";
        jsStreamInfo_Destroy(info);
        return leader;
    });
}

// JetStream elects a consumer's leader separately, so it may be another server than the stream's
// leader.
NatsServer *NatsCluster::ConsumerLeader(const std::string &stream, const std::string &consumer) {
    return LeaderAsRead([&](jsCtx *js) {
        jsConsumerInfo *info = nullptr;
        if (js_GetConsumerInfo(&info, js, stream.c_str(), consumer.c_str(), nullptr, nullptr) != NATS_OK)
            return std::string();
        const std::string leader = info->Cluster && info->Cluster->Leader ? info->Cluster->Leader : "";
        jsConsumerInfo_Destroy(info);
        return leader;
    });
}

std::string NatsCluster::StreamReport(const std::string &stream) {
    std::ostringstream report;
    for (auto &asked : servers_) {
        report << asked->Name() << ": ";
        if (!asked->Running()) {
            report << "not running\n";
            continue;
        }
        NatsClient client(asked->Url());
        jsStreamInfo *info = nullptr;
        // Stays 0 when the client never connected, and EngineError then leaves out the JetStream
        // part.
        jsErrCode code = static_cast<jsErrCode>(0);
        const natsStatus s = client.Connected() ? js_GetStreamInfo(&info, client.Js(), stream.c_str(), nullptr, &code)
                                                : NATS_CONNECTION_CLOSED;
        if (s != NATS_OK) {
            report << "no stream information: " << EngineError(s, code) << "\n";
            continue;
        }
        // May be null, hence the tests of it here and in the loop's condition.
        const jsClusterInfo *cluster = info->Cluster;
        report << "leader " << (cluster && cluster->Leader ? cluster->Leader : "(none)") << ", messages "
               << info->State.Msgs << " (" << info->State.FirstSeq << " to " << info->State.LastSeq << ")";
        for (int i = 0; cluster && i < cluster->ReplicasLen; ++i) {
            const jsPeerInfo *peer = cluster->Replicas[i];
            // Active is in nanoseconds: 250000000 prints as 250 ms, and anything under a
            // millisecond as 0.
            report << "; replica " << peer->Name << (peer->Current ? " current" : " behind")
                   << (peer->Offline ? " offline" : "") << " lag " << peer->Lag << " active " << peer->Active / 1000000
                   << " ms";
        }
        report << "\n";
        jsStreamInfo_Destroy(info);
    }
    return report.str();
}

std::string NatsCluster::LogTails(size_t count) const {
    std::ostringstream report;
    for (const auto &server : servers_) {
        const std::vector<std::string> lines = server->LogLines();
        report << "the end of " << server->Name() << "'s log:\n";
        // The sizes are unsigned, so a short log must not be subtracted from: with a count of 40,
        // 100 lines start at index 60, but 10 lines at 0.
        for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
            report << "  " << lines[i] << "\n";
    }
    return report.str();
}

// Lines come grouped by server, not merged by time.
std::string NatsCluster::LogLinesWith(const std::string &text) const {
    std::ostringstream report;
    for (const auto &server : servers_) {
        for (const std::string &line : server->LogLines())
            if (line.find(text) != std::string::npos) report << "  " << server->Name() << ": " << line << "\n";
    }
    return report.str();
}

// Compares the text exactly, so the URL must have the form that Url() builds, with the numeric
// address and no trailing slash.
NatsServer *NatsCluster::ServerAt(const std::string &url) {
    for (auto &server : servers_)
        if (server->Url() == url) return server.get();
    return nullptr;
}

// Gives the list in the form that NatsClient's constructor splits.
std::string NatsCluster::Urls() const {
    std::string urls;
    for (const auto &server : servers_) urls += (urls.empty() ? "" : ",") + server->Url();
    return urls;
}

// SIGKILL gives the bridge no chance to finish in order; a test that wants this calls Stop first,
// which leaves nothing to do here.
Bridge::~Bridge() { Kill(9); }

// Returns without waiting for the bridge to be ready; LogShows can wait for a line that tells.
void Bridge::Start(const std::vector<std::string> &arguments, const std::string &instance,
                   const std::vector<std::string> &extraEnv) {
    std::vector<std::string> argv = launcher_;
    argv.push_back(zptest::BuildPath("bin/zpbridge"));
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = extraEnv;
    env.push_back("ZORP_INSTANCE=" + instance);
    const int log = OpenAppend(logPath_);
    pid_ = zptest::StartProcess(argv, env, log, log);
    close(log);
}

void Bridge::Kill(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    WaitFor(pid_, 30s);
    pid_ = -1;
}

// Gives -1 both when no process was started and when it outlived the 30 s and had to be killed. A
// bridge that dies of SIGTERM itself gives 128 + 15 = 143.
int Bridge::Stop(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    const int status = WaitFor(pid_, 30s);
    pid_ = -1;
    return status;
}

std::string Bridge::Log() const {
    std::ifstream file(logPath_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// In the log "ab\ncd x\nef\n", a search for "x" from 0 returns "cd x" and moves `from` to 7, the
// newline after it. When nothing is found, `from` keeps its value, so the same search can be
// repeated as the log grows.
std::string Bridge::FirstLine(const std::string &text, size_t &from) const {
    const std::string log = Log();
    const size_t found = log.find(text, from);
    if (found == std::string::npos) return "";
    const size_t newline = log.rfind('\n', found);
    const size_t begin = newline == std::string::npos ? 0 : newline + 1;
    // A last line still without its newline gives npos, which min turns into the end of the log.
    from = std::min(log.size(), log.find('\n', found));
    return log.substr(begin, from - begin);
}

std::string Bridge::ConnectedUrl() const {
    const std::string log = Log(), connected = "connected to ";
    const size_t found = log.rfind(connected);
    // The URL is taken to run to the end of the line; without a newline the length is huge and
    // substr stops at the end of the log.
    return found == std::string::npos
               ? ""
               : log.substr(found + connected.size(), log.find('\n', found) - found - connected.size());
}

// Searches the whole log, earlier runs included, so a line from before a restart satisfies it too;
// FirstLine with a saved `from` finds the new ones.
bool Bridge::LogShows(const std::string &text, std::chrono::milliseconds timeout) const {
    return zptest::Eventually([&] { return Log().find(text) != std::string::npos; }, timeout);
}

NatsClient::NatsClient(const std::string &url) {
    natsOptions *options = nullptr;
    natsOptions_Create(&options);
    std::vector<std::string> urls;
    std::istringstream list(url);
    for (std::string each; std::getline(list, each, ',');) urls.push_back(each);
    std::vector<const char *> servers;
    // These pointers lead into the strings of `urls`, so that vector must be complete before this
    // loop and outlive the call that takes them.
    for (const std::string &each : urls) servers.push_back(each.c_str());
    natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    // -1 means no limit, so an established client keeps trying while a test has its server down.
    natsOptions_SetMaxReconnect(options, -1);
    // When no server can be reached js_ stays null, which is what Connected() reports.
    if (natsConnection_Connect(&connection_, options) == NATS_OK) natsConnection_JetStream(&js_, connection_, nullptr);
    natsOptions_Destroy(options);
}

NatsClient::~NatsClient() {
    // The context goes before the connection it was made from; both calls accept null, so a client
    // that never connected needs no test.
    jsCtx_Destroy(js_);
    natsConnection_Destroy(connection_);
}

void BridgeTest::SetUp() {
    InstanceTest::SetUp();
    // Must be set before OnA() is used below, which builds the daemon's environment from it.
    instanceA_ = instance_ + "a";
    scratch_ = std::make_unique<zptest::ScratchDirectory>("zpbridge");
    daemonA_ = std::make_unique<zptest::Daemon>(OnA());
    daemonB_ = std::make_unique<zptest::Daemon>();
    ASSERT_TRUE(daemonA_->Start()) << daemonA_->Output();
    ASSERT_TRUE(daemonB_->Start()) << daemonB_->Output();
}

void BridgeTest::CreateQueueOnA(const std::string &name) {
    // The test process belongs to instance B, so a call on A has to be made by an agent process
    // started with A's environment.
    zptest::Agent agent(OnA());
    ASSERT_EQ(agent.Call("qcreate " + name + " 64"), "0 " + name + " 0");
}

void BridgeTest::CreateQueueOnB(const std::string &name) {
    char buffer[64];
    uint16_t duplicate = 0;
    ASSERT_EQ(ZPQUEUECREATE(buffer, sizeof buffer, name.c_str(), &duplicate), 0);
    // The call writes back the name it used, so this also catches a queue created under a
    // different name.
    ASSERT_EQ(std::string(buffer), name);
}

std::vector<std::string> BridgeTest::PullFromB(const std::string &queue, size_t count,
                                               std::chrono::milliseconds timeout) {
    std::vector<std::string> elements;
    // Renewed after each element, so the timeout bounds the gap between elements: three elements
    // at 60 s may take up to about 180 s. On a timeout or an error the result is shorter than
    // `count`, which the caller must check.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (elements.size() < count && std::chrono::steady_clock::now() < deadline) {
        ZpFarPtr data = 0;
        uint16_t length = 0;
        QueueTimestamp stamp{};
        const uint16_t rc = ZPQUEUEPULL(queue.c_str(), &data, &length, &stamp, 0);
        if (rc == QueueEmpty) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (rc != 0) {
            // ADD_FAILURE rather than ASSERT, which cannot be used in a function that returns a
            // value; the elements pulled so far are still returned.
            ADD_FAILURE() << "pull from " << queue << " gave " << rc;
            break;
        }
        // The explicit length keeps zero bytes within an element, and the copy must be made before
        // the segment is freed.
        elements.emplace_back(static_cast<const char *>(ZpFarToPointer(data)), length);
        DosFreeSeg(ZP_SELECTOROF(data));
        deadline = std::chrono::steady_clock::now() + timeout;
    }
    return elements;
}

} // namespace zbtest

/*
 * Builds a small virtual network for a test process by running ip, nft and tc, and takes it down
 * again. The constructor clears leftovers, picks a subnet and joins the host to a bridge in the
 * hub; AddNode then attaches further namespaces to that bridge. Set-up commands go through Step,
 * which stops at the first failure and keeps it in failure_, the state behind Ready(). Cut, Heal
 * and Delay use Tool directly, so their failures go back to the caller and leave the lab ready.
 */
#include "bridge/network_lab.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <sstream>

#include "support/harness.h"

namespace zbtest {

namespace {

constexpr const char *Device = "eth0"; // a node's one interface
constexpr const char *Switch = "br0";  // the Linux bridge, in the hub
constexpr int HostOctet = 1, FirstNodeOctet = 11;

// Lines of a command's standard output that say something ("default" routes aside).
bool SaysAnythingBut(const std::string &text, const std::string &ignored) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.rfind(ignored, 0) != 0) return true;
    return false;
}

// A /24 of 10.0.0.0/8 derived from the pid, so that tests running at once take different ones,
// and one that no route of the machine covers, so that nothing real is hidden behind it.
std::string PickSubnet() {
    // The pid picks where the search starts among 16,384 subnets, 10.128.0 to 10.191.255. With pid
    // 70000, n is 4464, which gives 128 + 17 and 112: "10.145.112.". Each further step tries the
    // next one, wrapping around at the end.
    const unsigned pid = static_cast<unsigned>(getpid());
    for (unsigned step = 0; step < 64 * 256; ++step) {
        const unsigned n = (pid + step) % (64 * 256);
        const std::string subnet = "10." + std::to_string(128 + n / 256) + "." + std::to_string(n % 256) + ".";
        const std::string prefix = subnet + "0/24";
        // "match" lists the routes that contain the prefix, "root" those that lie inside it; both
        // are needed to rule out any overlap. A default route contains every prefix, so it must
        // not count.
        const zptest::RunResult covering = zptest::Run({"ip", "-4", "-o", "route", "show", "match", prefix});
        const zptest::RunResult inside = zptest::Run({"ip", "-4", "-o", "route", "show", "root", prefix});
        if (covering.status != 0 || inside.status != 0) return "";
        if (!SaysAnythingBut(covering.out, "default") && !SaysAnythingBut(inside.out, "default")) return subnet;
    }
    return "";
}

// What a test process killed before its lab went left behind: the namespaces "zptPID-NODE" and
// the host's end "zptPID" of a process that is gone.
void RemoveLeftovers() {
    std::istringstream names(zptest::Run({"ip", "netns", "list"}).out);
    for (std::string line; std::getline(names, line);) {
        const std::string name = line.substr(0, line.find(' '));
        const size_t dash = name.find('-');
        // "zpt1234-hub" has its dash at 7 and yields "1234"; a dash at 3 would mean an empty pid,
        // which std::stoi rejects by throwing.
        if (name.rfind("zpt", 0) != 0 || dash == std::string::npos || dash == 3) continue;
        const std::string pid = name.substr(3, dash - 3);
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // Signal 0 only asks whether the process exists. A failure other than ESRCH, such as EPERM
        // for another user's process, means it is alive, so its lab stays.
        if (kill(std::stoi(pid), 0) == 0 || errno != ESRCH) continue;
        zptest::Run({"ip", "link", "del", "dev", "zpt" + pid});
        zptest::Run({"ip", "netns", "del", name});
    }
}

} // namespace

std::string NetworkLab::Tool(const std::vector<std::string> &argv) {
    const zptest::RunResult result = zptest::Run(argv, {}, std::chrono::seconds(20));
    if (result.status == 0) return "";
    return zptest::Joined(argv) + " failed (status " + std::to_string(result.status) + "): " + result.err + result.out;
}

std::string NetworkLab::Step(const std::vector<std::string> &argv) {
    // Once a step has failed, later ones run nothing and return that first reason, so callers can
    // list dependent commands without checking each.
    if (!failure_.empty()) return failure_;
    failure_ = Tool(argv);
    return failure_;
}

NetworkLab::NetworkLab() : prefix_("zpt" + std::to_string(getpid())) {
    if (geteuid() != 0) {
        failure_ = "network namespaces need root";
        return;
    }
    for (const auto &[tool, package] : {std::pair{"ip", "iproute2"}, std::pair{"nft", "nftables"}}) {
        if (zptest::Run({tool, "-V"}).status != 0) {
            failure_ = std::string("no working `") + tool + "` (package " + package + ")";
            return;
        }
    }
    RemoveLeftovers();
    subnet_ = PickSubnet();
    if (subnet_.empty()) {
        failure_ = "no free private subnet (or no working `ip route`)";
        return;
    }
    // Checked by itself, unlike the steps below, because made_ may only name namespaces this
    // object created: the destructor deletes whatever is in it.
    if (!Step({"ip", "netns", "add", Hub()}).empty()) return;
    made_.push_back(Hub());
    const std::string host = subnet_ + std::to_string(HostOctet);
    Step({"ip", "-n", Hub(), "link", "add", "name", Switch, "type", "bridge"});
    Step({"ip", "-n", Hub(), "link", "set", "dev", Switch, "up"});
    Step({"ip", "link", "add", "name", prefix_, "type", "veth", "peer", "name", "host", "netns", Hub()});
    Step({"ip", "-n", Hub(), "link", "set", "dev", "host", "master", Switch, "up"});
    Step({"ip", "addr", "add", host + "/24", "dev", prefix_});
    Step({"ip", "link", "set", "dev", prefix_, "up"});
}

NetworkLab::~NetworkLab() {
    // The host's end first: deleting a namespace takes its devices away only in the background.
    Tool({"ip", "link", "del", "dev", prefix_});
    for (const std::string &name : made_) Tool({"ip", "netns", "del", name});
}

std::string NetworkLab::AddNode(const std::string &node) {
    if (!Ready()) return "";
    const std::string ns = Namespace(node);
    // The first node gets .11, the second .12. Addresses are recorded only on success, and a
    // failure ends Ready() for good, so no number is given out twice.
    const std::string address = subnet_ + std::to_string(FirstNodeOctet + addresses_.size());
    if (!Step({"ip", "netns", "add", ns}).empty()) return "";
    made_.push_back(ns);
    // The node's name is also its device name in the hub, so it must fit the kernel's 15
    // characters and differ from "host" and "br0", which are taken there.
    Step({"ip", "-n", Hub(), "link", "add", "name", node, "type", "veth", "peer", "name", Device, "netns", ns});
    Step({"ip", "-n", Hub(), "link", "set", "dev", node, "master", Switch, "up"});
    Step({"ip", "-n", ns, "addr", "add", address + "/24", "dev", Device});
    Step({"ip", "-n", ns, "link", "set", "dev", Device, "up"});
    Step({"ip", "-n", ns, "link", "set", "dev", "lo", "up"});
    if (!Ready()) return "";
    addresses_[node] = address;
    return address;
}

std::vector<std::string> NetworkLab::Launcher(const std::string &node) const {
    return {"ip", "netns", "exec", Namespace(node)};
}

std::string NetworkLab::Cut(const std::string &node) {
    const std::string rules = "table inet " + Table() +
                              " { chain input { type filter hook input priority 0; policy drop; iif lo accept; }; "
                              "chain output { type filter hook output priority 0; policy drop; oif lo accept; }; }";
    return Tool({"ip", "netns", "exec", Namespace(node), "nft", rules});
}

std::string NetworkLab::Heal(const std::string &node) {
    return Tool({"ip", "netns", "exec", Namespace(node), "nft", "delete", "table", "inet", Table()});
}

std::string NetworkLab::Delay(const std::string &node, int delayMs, int jitterMs) {
    const std::vector<std::string> netem = {"netem", "delay", std::to_string(delayMs) + "ms",
                                            std::to_string(jitterMs) + "ms"};
    // A netem qdisc acts on what a device sends, so each direction needs its own: one on the
    // node's interface, one on the hub's end of the link. A delay of 50 ms thus adds about 100 ms
    // to a round trip.
    std::vector<std::string> out = {"tc", "-n", Namespace(node), "qdisc", "add", "dev", Device, "root"};
    std::vector<std::string> in = {"tc", "-n", Hub(), "qdisc", "add", "dev", node, "root"};
    out.insert(out.end(), netem.begin(), netem.end());
    in.insert(in.end(), netem.begin(), netem.end());
    std::string failed = Tool(out);
    return failed.empty() ? Tool(in) : failed;
}

} // namespace zbtest

// A network of the test process's own, made of Linux network namespaces: a Linux bridge in a
// namespace of its own (the hub) and nodes, each a namespace whose one interface is joined to the
// bridge and has an address of a private /24 subnet picked for this process.  The test process
// reaches every node through an interface of its own on the bridge.  Programs run in a node
// through its launcher ("ip netns exec NODE"), which execs them, so their pids are their own.
// Every name (namespaces, devices, nft tables) carries the test process's pid, and everything is
// removed when the object goes, also after a failed assertion.  Needs root.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zbtest {

class NetworkLab {
public:
    NetworkLab(); // Ready() is false, with the reason in Failure(), when the network cannot be made
    ~NetworkLab();
    NetworkLab(const NetworkLab &) = delete;
    NetworkLab &operator=(const NetworkLab &) = delete;

    bool Ready() const { return failure_.empty(); }
    const std::string &Failure() const { return failure_; }

    // Adds a node (a short name: "s1", "a"); its address, or "" with the reason in Failure().
    std::string AddNode(const std::string &node);
    std::vector<std::string> Launcher(const std::string &node) const;

    // Drops every packet to and from the node but those of its loopback (an nftables table in the
    // node), and takes that table away again: "" when done, else the reason.
    std::string Cut(const std::string &node);
    std::string Heal(const std::string &node);
    // Delays every packet on the node's link, both ways, by `delay` with `jitter` (netem): "" when
    // done, else the reason (a kernel without netem).
    std::string Delay(const std::string &node, int delayMs, int jitterMs);

private:
    std::string Namespace(const std::string &node) const { return prefix_ + "-" + node; }
    std::string Hub() const { return Namespace("hub"); }
    std::string Table() const { return prefix_ + "_partition"; }
    // Runs `ip` (or another tool) with these arguments: "" on success, else what it said.
    static std::string Tool(const std::vector<std::string> &argv);
    std::string Step(const std::vector<std::string> &argv); // Tool, keeping the first failure

    std::string prefix_;            // "zpt" and the pid: the host's end of its link is named so
    std::string subnet_;            // "10.X.Y."
    std::vector<std::string> made_; // namespaces to delete
    std::map<std::string, std::string> addresses_;
    std::string failure_;
};

} // namespace zbtest

// A process that loaded ZORPINIT itself is the keeper's process and, like any other process, a
// client of every family.  It works beside other processes and ends, by exiting or killed: it
// never crashes on its way out, the others see the attach codes of a system without a keeper,
// and a new zorpd serves the instance afresh.
#include <sys/wait.h>

#include <fstream>
#include <memory>

#include "keeper/keeper_end.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
using zptest::ReplyText;
using KeeperProcess = zptest::InstanceTest;
using zktest::Code;

// An agent that loaded ZORPINIT and whose keeper thread has built the queue space.
std::unique_ptr<zptest::Agent> StartKeeperProcess() {
    auto keeper = std::make_unique<zptest::Agent>();
    EXPECT_EQ(keeper->Call("qloadinit"), "0");
    EXPECT_TRUE(zptest::Eventually([&] { return keeper->Call("qquery SESSION") == "0 0"; }));
    return keeper;
}

// The keeper's process and another take turns in every family: each one uses, changes and frees
// what the other registered, so that the keeper's process lets go of registry segments, images
// and elements that it also holds as the keeper's.
void UseEveryFamilyBeside(zptest::Agent &keeper, zptest::Agent &other, const std::string &source) {
    using Step = std::pair<zptest::Agent *, std::pair<std::string, std::string>>; // agent, command, reply
    const std::vector<Step> steps = {
        {&keeper, {"fn-register BYMOD FUNCTEST RecordArgs", "0"}},
        {&other, {"fn-call BYMOD 1", "0 2 BYMOD 1 four three"}},
        {&other, {"fn-register OTHERMOD FUNCTEST RecordArgs", "0"}},
        {&keeper, {"fn-deregister OTHERMOD", "0"}},
        {&other, {"fn-deregister BYMOD", "0"}},
        {&other, {"hreg sub MODSUB HANDLERTEST FORTYTWOHANDLER 0", "0"}},
        {&keeper, {"hexec sub MODSUB HANDLERTEST", "0 42"}},
        {&keeper, {"hreg exit MODEXIT HANDLERTEST FORTYTWOHANDLER 0", "0"}},
        {&other, {"hexec exit MODEXIT HANDLERTEST", "0 42"}},
        {&other, {"hreg sub OTHERSUB - - 0", "0"}},
        {&keeper, {"hdrop sub MODSUB HANDLERTEST", "0"}},
        {&other, {"mchange OTHERMAC " + source + " 1", "0"}},
        {&keeper, {"mchange OTHERMAC " + source + " 2", "0"}}, // a new image for another's macro
        {&other, {"mquery OTHERMAC", "0 2"}},
        {&keeper, {"mdrop OTHERMAC", "0"}},
        {&other, {"mquery OLDMAC", "0 1"}},
        {&other, {"qadd OLD fromother 0", "0"}},
        {&keeper, {"qadd OLD fromkeeper 0", "0"}},
        {&keeper, {"qpull OLD 0", "0 fromother"}},
        {&other, {"qpull OLD 0", "0 fromkeeper"}},
        {&other, {"fn-query OTHERMOD", ReplyText(FunctionNotRegistered)}},
        {&other, {"hquery exit MODEXIT HANDLERTEST", "0 1 "}},
    };
    for (const auto &[agent, step] : steps) {
        const std::string reply = agent->Call(step.first);
        // A pull is checked by its code and data (not its stamp), the rest by the whole reply.
        const std::string got = step.first.rfind("qpull", 0) == 0
                                    ? Code(reply) + " " + zptest::Words(reply + " -").at(1)
                                    : reply.substr(0, step.first.rfind("hquery", 0) == 0 ? 4 : std::string::npos);
        EXPECT_EQ(got, step.second) << step.first << ": " << reply;
    }
}

// After the keeper's process has gone: the attach codes (no keeper) in the processes that are
// there, the instance reset by one of them, and then a fresh system served by a new zorpd.
void ExpectKeeperGoneThenFreshSystem(zptest::Agent &other) {
    zktest::ExpectAttachCodes(other);
    EXPECT_TRUE(zptest::Eventually([&] { return zptest::Words(other.Call("qspace")).at(5) == "0"; }))
        << "the keeper's process is ended and the instance reset: " << other.Call("qspace");
    zptest::Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    zktest::ExpectFreshSystem(other);
    EXPECT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Output();
}

TEST_F(KeeperProcess, UsesEveryFamilyBesideOthersAndEndsByExitOrKill) {
    zptest::ScratchDirectory scratch("keeper-process");
    const std::string source = scratch.Path("old.zrp");
    std::ofstream(source) << "say 'old'\n";
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "exits");
        auto keeper = StartKeeperProcess();
        zptest::Agent other, puller;
        zktest::RegisterInEveryFamily(*keeper, source);
        UseEveryFamilyBeside(*keeper, other, source);
        puller.Send("qpull OLD 1");
        ASSERT_TRUE(zptest::Eventually([&] { return zptest::Words(other.Call("qheader OLD"))[1] == "1"; }));

        if (killed) {
            keeper->Kill(SIGKILL);
        } else {
            keeper->Send("exit 0");
        }
        const int status = keeper->Wait();
        if (killed)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "its exit went wrong: " << status;
        ASSERT_TRUE(puller.ReplyReady(10s)) << "the waiting puller notices the keeper's end";
        EXPECT_EQ(puller.Reply(), ReplyText(QueueSystemFailure));
        ExpectKeeperGoneThenFreshSystem(other);

        other.Send("exit 0");
        EXPECT_EQ(other.Wait(), 0);
    }
}

// The keeper's process is the last process of the instance: its own exit ends it, with its exit
// routines, while its keeper thread must already have stopped; nothing of the instance is left.
TEST_F(KeeperProcess, LastProcessExitsCleanlyAfterRegisteringByAddress) {
    zptest::ScratchDirectory scratch("keeper-process-last");
    const std::string source = scratch.Path("old.zrp");
    std::ofstream(source) << "say 'old'\n";
    {
        auto keeper = StartKeeperProcess();
        zktest::RegisterInEveryFamily(*keeper, source);
        keeper->Send("exit 0");
        const int status = keeper->Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "its exit went wrong: " << status;
    }
    EXPECT_TRUE(zptest::Eventually([&] { return zptest::InstanceFiles(instance_).empty(); }, 10s))
        << "left: " << zptest::Joined(zptest::InstanceFiles(instance_));
    zptest::Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    zptest::Agent client;
    zktest::ExpectFreshSystem(client);
}

} // namespace

// A process that ends, however it ends, takes its registrations by address with it; everything
// else stays, with every string intact.
#include <string>
#include <vector>

#include "handlers/handler_fixture.h"

namespace zptest {
namespace {

uint16_t LocalHandler(void *, void *, void *) { return 1; }

class SweepTest : public HandlerTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(SweepTest, EndingProcessLosesOnlyItsAddressRegistrations) {
    Agent agent;
    const uint16_t agentPid = agent.HostPid();
    ASSERT_NE(agentPid, 0);
    auto mine = [](const char *name, const char *module, bool exitRegistry) {
        HandlerEntry block = Block(name, module, module != nullptr ? "SELFPROC" : nullptr, 0,
                                   reinterpret_cast<void *>(&LocalHandler));
        ASSERT_EQ(exitRegistry ? ZPEXITREGISTER(&block) : ZPSUBCOMREGISTER(&block), HandlerOk) << name;
    };
    auto theirs = [&agent](const std::string &command) { ASSERT_EQ(agent.Call(command), "0") << command; };

    // Interleaved, so that removals lie between entries that stay (two in a row after a kept one,
    // and one at the head of a list) and compaction must fix the entries around them.
    mine("SelfModule", "SELFMOD", false);
    theirs("hreg sub AgentAddress1 - - 0");
    mine("SelfAddress", nullptr, false);
    theirs("hreg sub AgentModule AGENTMOD AGENTPROC 0");
    theirs("hreg sub AgentAddress2 - - 0");
    theirs("hreg sub AgentAddress3 - - 0");
    mine("SelfExit", "SELFEXITMOD", true);
    theirs("hreg exit AgentExitModule AGENTEXITMOD AGENTEXITPROC 2");
    theirs("hreg exit AgentExitAddress - - 0");
    mine("SelfLast", nullptr, false);
    ASSERT_EQ(ListRegistry().size(), 7u);

    if (std::string(GetParam()) == "killed")
        agent.Kill(9);
    else
        agent.Send("exit 0");
    agent.Wait();
    ASSERT_EQ(ZpHostWaitEnded(agentPid, 20000), 0);

    EXPECT_EQ(Names(ListRegistry()), (std::vector<std::string>{"SelfLast/-/-", "AgentModule/AGENTMOD/AGENTPROC",
                                                               "SelfAddress/-/-", "SelfModule/SELFMOD/SELFPROC"}));
    EXPECT_EQ(Names(ListRegistry(true)), (std::vector<std::string>{"AgentExitModule/AGENTEXITMOD/AGENTEXITPROC",
                                                                   "SelfExit/SELFEXITMOD/SELFPROC"}));
    // The survivors still work through the exports.
    uint16_t flag = 0;
    EXPECT_EQ(ZPSUBCOMQUERY("selfaddress", "", &flag, nullptr), HandlerOk);
    EXPECT_EQ(ZPSUBCOMQUERY("agentmodule", "agentmod", &flag, nullptr), HandlerOk);
    EXPECT_EQ(ZPEXITDROP("agentexitmodule", ""), HandlerDropDenied);
    EXPECT_EQ(ZPSUBCOMDROP("SelfModule", "selfmod"), HandlerOk);
    EXPECT_EQ(Names(ListRegistry()),
              (std::vector<std::string>{"SelfLast/-/-", "AgentModule/AGENTMOD/AGENTPROC", "SelfAddress/-/-"}));
}

INSTANTIATE_TEST_SUITE_P(HowItEnds, SweepTest, ::testing::Values("killed", "exited"));

} // namespace
} // namespace zptest

// zorpctl status and list against a real zorpd: the listings show what was registered, as text
// and as JSON read back through a JSON parser.
#include <fstream>

#include "support/harness.h"
#include "tools/tools_support.h"
#include "zorpapi.h"

namespace {

using namespace std::chrono_literals;
using zptools::Ctl;
using zptools::ParsedJson;

// Checks zorpctl's listings and status report by having an agent process register entries under a
// real zorpd and reading them back through the program. The JSON output is flattened by ParsedJson
// into a map of path to text, which lets a whole listing be compared at once. Further on, a
// fixture without zorpd covers the failures that follow when no keeper runs, and the result texts
// are checked by calling the library directly. An agent has to stay alive while its entries are
// compared, since entries can go with their process.
class ListingTest : public zptest::InstanceTest {
protected:
    // The base class prepares the instance first, because zorpd starts inside it. A fatal failure
    // in SetUp makes GoogleTest skip the test body.
    void SetUp() override {
        InstanceTest::SetUp();
        ASSERT_TRUE(daemon_.Start()) << daemon_.Output();
    }
    zptest::Daemon daemon_;
    zptest::ScratchDirectory scratch_{"zorpctl-listing"};
};

TEST_F(ListingTest, EveryRegistryListsWhatWasRegisteredWithItsFields) {
    zptest::Agent agent;
    // Both process IDs are needed: the listings give the host pid as owner and the Linux pid in
    // the ownerPid field.
    const std::string pid = std::to_string(agent.HostPid()), linuxPid = std::to_string(agent.LinuxPid());
    // The reply is the result code followed by the session, hence word 1.
    const std::string session = zptest::Words(agent.Call("qsession"))[1];
    // A name with a quote, a backslash and a byte that is not UTF-8 must reach the parser intact.
    ASSERT_EQ(agent.Call("fn-register-addr Odd\"na\\me\xff"), "0");
    ASSERT_EQ(agent.Call("fn-register Calc functest CalcProc"), "0");
    // The listing is expected to keep this module and procedure in lower case, whereas those of
    // the function above come back in upper case.
    ASSERT_EQ(agent.Call("hreg sub EDIT editor editproc 2"), "0");
    // The two dashes stand for no module and no procedure, which the listing shows as null with
    // the kind "address". The 0 at the end is listed as drop 1, while the 2 given for EDIT stays
    // 2.
    ASSERT_EQ(agent.Call("hreg exit Hook - - 0"), "0");
    const std::string source = scratch_.Path("prog.zrp");
    std::ofstream(source) << "say 'hi'\n";
    ASSERT_EQ(agent.Call("mchange First " + source + " 1"), "0");
    // Second is added last and with position 2, but the listing is expected to show it before
    // First.
    ASSERT_EQ(agent.Call("mchange Second " + source + " 2"), "0");
    ASSERT_EQ(agent.Call("qcreate jobs 64"), "0 JOBS 0");
    ASSERT_EQ(agent.Call("qadd JOBS a 0"), "0");
    ASSERT_EQ(agent.Call("qadd JOBS b 0"), "0");
    // One element in the session queue makes it appear in the plain listing; an empty one shows up
    // with --all alone.
    ASSERT_EQ(agent.Call("qadd SESSION c 0"), "0");
    // The source has 9 characters including its line feed, so the size expected is 9 + 12 = 21.
    const std::string imageSize = std::to_string(std::string("say 'hi'\n").size() + 12);

    struct Case {
        std::string registry;
        std::map<std::string, std::string> expected;
    };
    // Owner 65535 belongs to no process, so its ownerPid is null and the text form says "any". The
    // name's byte 0xFF has to arrive as the character U+00FF, which is C3 BF in UTF-8.
    const Case cases[] = {
        {"functions",
         {{"0.name", "Calc"},
          {"0.kind", "1"},
          {"0.module", "FUNCTEST"},
          {"0.procedure", "CALCPROC"},
          {"0.owner", "65535"},
          {"0.kindName", "module"},
          {"0.ownerPid", "null"},
          {"1.name", "Odd\"na\\me\xc3\xbf"},
          {"1.kind", "2"},
          {"1.module", "null"},
          {"1.procedure", "null"},
          {"1.owner", pid},
          {"1.kindName", "address"},
          {"1.ownerPid", linuxPid}}},
        {"handlers",
         {{"0.name", "EDIT"},
          {"0.module", "editor"},
          {"0.procedure", "editproc"},
          {"0.drop", "2"},
          {"0.pid", pid},
          {"0.session", session},
          {"0.kindName", "module"},
          {"0.ownerPid", linuxPid}}},
        {"exits",
         {{"0.name", "Hook"},
          {"0.module", "null"},
          {"0.procedure", "null"},
          {"0.drop", "1"},
          {"0.pid", pid},
          {"0.session", session},
          {"0.kindName", "address"},
          {"0.ownerPid", linuxPid}}},
        {"macros",
         {{"0.name", "Second"},
          {"0.size", imageSize},
          {"0.position", "2"},
          {"1.name", "First"},
          {"1.size", imageSize},
          {"1.position", "1"}}},
        {"queues",
         {{"0.name", "\\ZPQUEUE\\SESSION\\" + session + "\\0"},
          {"0.elements", "1"},
          {"0.waiters", "0"},
          {"0.session", session},
          {"0.number", "0"},
          {"1.name", "JOBS"},
          {"1.elements", "2"},
          {"1.waiters", "0"},
          {"1.session", session},
          {"1.number", "1"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.registry);
        const auto parsed = ParsedJson("zorpctl --json list " + c.registry);
        // Comparing the entire map makes a missing, additional or reordered entry fail, not just a
        // wrong value.
        EXPECT_EQ(parsed, c.expected);
    }

    // The text form: a line of column names, then one aligned line per entry.
    const auto text = Ctl({"list", "functions"});
    EXPECT_EQ(text.status, 0) << text.err;
    // The longest name has 10 characters, so the next column starts at 12. Unlike in JSON, the
    // byte 0xFF is written as it is.
    EXPECT_EQ(text.out,
              "NAME        KIND     MODULE    PROCEDURE  OWNER\n"
              "Calc        module   FUNCTEST  CALCPROC   any\n"
              "Odd\"na\\me\xff  address  -         -          " +
                  pid + "\n");
    agent.Call("exit");
    agent.Wait();
    std::string after;
    // The last text polled stays in `after`, so the check below, that the module entry survives
    // its registrar, looks at the same listing.
    EXPECT_TRUE(zptest::Eventually([&] {
        return (after = Ctl({"list", "functions"}).out).find("Odd") == std::string::npos;
    })) << "an address entry goes with its process";
    EXPECT_NE(after.find("Calc "), std::string::npos) << after;
}

TEST_F(ListingTest, EmptySessionQueuesShowOnlyWithAll) {
    const auto shown = ParsedJson("zorpctl --json list queues");
    // An empty map means an empty list here, since ParsedJson fails the test itself if the command
    // fails or its output does not parse.
    EXPECT_TRUE(shown.empty()) << shown.size();
    const auto all = ParsedJson("zorpctl --json list queues --all");
    EXPECT_EQ(all.count("0.name"), 1u);
    EXPECT_EQ(all.at("0.number"), "0");
}

// Exact counts are expected for what the agent registers; processes, sessions and segments get
// bounds, because the programs running alongside contribute to them as well.
TEST_F(ListingTest, StatusNamesTheKeeperAndCountsEachRegistry) {
    zptest::Agent agent;
    ASSERT_EQ(agent.Call("fn-register-addr One"), "0");
    ASSERT_EQ(agent.Call("fn-register-addr Two"), "0");
    ASSERT_EQ(agent.Call("hreg sub H mod proc 0"), "0");
    ASSERT_EQ(agent.Call("qcreate q1 64"), "0 Q1 0");
    const auto status = ParsedJson("zorpctl --json status");
    EXPECT_EQ(status.at("instance"), instance_);
    EXPECT_EQ(status.at("keeper.linuxPid"), std::to_string(daemon_.LinuxPid()));
    EXPECT_EQ(status.at("registries.functions"), "2");
    EXPECT_EQ(status.at("registries.handlers"), "1");
    EXPECT_EQ(status.at("registries.exits"), "0");
    EXPECT_EQ(status.at("registries.macros"), "0");
    // Q1 is the one counted; the empty session queue, which --all would list, is left out.
    EXPECT_EQ(status.at("registries.queues"), "1");
    EXPECT_GE(std::stoi(status.at("processes")), 3) << "zorpd, the agent and zorpctl";
    EXPECT_GE(std::stoi(status.at("sessions")), 1);
    // Selectors 2 to 0xFFFC; one being released meanwhile (an earlier process's end) is in neither.
    EXPECT_LE(std::stoul(status.at("segmentsInUse")) + std::stoul(status.at("segmentsFree")), 65531u);
    // 2 to 65532 makes 65531 selectors, the upper bound above. The lower bound leaves 31 of them
    // for segments that are just being released.
    EXPECT_GE(std::stoul(status.at("segmentsInUse")) + std::stoul(status.at("segmentsFree")), 65500u);
    EXPECT_GE(std::stoul(status.at("segmentsInUse")), 3u) << "at least the queue segment, a registry, a queue lock";
    EXPECT_EQ(status.at("queueSegmentLimit"), "64000");
    EXPECT_GE(std::stoul(status.at("queueSegmentBytes")), 2000u);

    const auto text = Ctl({"status"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("keeper       running, Linux pid " + std::to_string(daemon_.LinuxPid())), std::string::npos)
        << text.out;
}

// Adds no SetUp of its own, so no zorpd is started and the instance has no keeper.
class NoKeeperTest : public zptest::InstanceTest {};

TEST_F(NoKeeperTest, StatusWithoutAKeeperFailsWithItsMessage) {
    const auto text = Ctl({"status"});
    EXPECT_EQ(text.status, 1);
    // Even on failure the report goes to standard output; the reason goes to standard error and
    // the status is 1.
    EXPECT_NE(text.out.find("keeper       none"), std::string::npos) << text.out;
    EXPECT_NE(text.err.find("no keeper serves instance " + instance_), std::string::npos) << text.err;
    EXPECT_NE(text.err.find("code 1000"), std::string::npos) << text.err;
    // The JSON form says so too, and still parses.
    const auto json = Ctl({"--json", "status"});
    EXPECT_EQ(json.status, 1);
    // The closing `true` hides zorpctl's status 1, which ParsedJson would otherwise take for a
    // failure of the command.
    const auto parsed = ParsedJson("{ zorpctl --json status; true; }");
    // Without a keeper the field is a plain null, so its key is "keeper" and there is no
    // "keeper.linuxPid".
    EXPECT_EQ(parsed.at("keeper"), "null");
    EXPECT_EQ(parsed.at("instance"), instance_);
    // A listing fails with its family's attach code.
    const auto list = Ctl({"list", "functions"});
    EXPECT_EQ(list.status, 1);
    EXPECT_NE(list.err.find("ZPFUNCTIONENTRYLIST: code 60 ("), std::string::npos) << list.err;
}

// The listing exports refuse a null output with their family's code for a missing name, before
// any lock or keeper is needed.
TEST_F(NoKeeperTest, ListingExportsRefuseANullOutput) {
    EXPECT_EQ(ZPFUNCTIONENTRYLIST(nullptr, 0), FunctionNotRegistered);
    EXPECT_EQ(ZPSUBCOMLIST(nullptr, 0), HandlerNotRegistered);
    EXPECT_EQ(ZPEXITLIST(nullptr, 0), HandlerNotRegistered);
    EXPECT_EQ(ZPMACROENTRYLIST(nullptr, 0), MacroNoSuchName);
    EXPECT_EQ(ZPQUEUELIST(nullptr, 0, nullptr), QueueBadName);
    ZpSelector selector = 7;
    // With a valid output the call gets past the check for null and fails for want of a keeper
    // instead. The 7 is an arbitrary mark that must still be there afterwards: a failed call
    // leaves the output alone.
    EXPECT_EQ(ZPQUEUELIST(&selector, 0, nullptr), QueueSpaceUnavailable);
    EXPECT_EQ(selector, 7);
}

TEST(ResultTextTest, EveryFamilyHasTextsAndUnknownCodesSaySo) {
    struct Case {
        uint16_t family, code;
        const char *text;
    };
    // The last three cases have no text of their own. Code 0 under the family number 99 shows that
    // an unknown family gets the same answer as an unknown code.
    const Case cases[] = {
        {ZpFamilyFunctions, FunctionNotRegistered, "no such function is registered"},
        {ZpFamilyMacrospace, MacroBadPosition, "the position must be 1 or 2"},
        {ZpFamilyQueues, QueueEmpty, "the queue is empty"},
        {ZpFamilyHandlers, HandlerDropDenied, "this process may not drop the handler"},
        {ZpFamilyHandlers, ExitUnresolved, "the exit handler cannot be reached"},
        {ZpFamilyHost, ZP_ERROR_MOD_NOT_FOUND, "module not found"},
        {ZpFamilyQueues, 13, "unknown result code 13"},
        {ZpFamilyMacrospace, 3, "unknown result code 3"},
        {99, 0, "unknown result code 0"},
    };
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    for (const Case &c : cases) EXPECT_STREQ(ZpResultText(c.family, c.code), c.text) << c.family << " " << c.code;
}

} // namespace

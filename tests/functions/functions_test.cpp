// The external function family with a real zorpd, the test process and test agents as callers.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/arena.h"
#include "core/shared_data.h"
#include "functions/function_registry.h"
#include "support/harness.h"
#include "zorpapi.h"

namespace {

using zptest::Agent;
using zptest::ReplyText;

// The module built from tests/modules/libfunctest.cpp.
constexpr const char *TestModule = "FUNCTEST";

class FunctionTest : public zptest::InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        ASSERT_TRUE(daemon_.Start()) << daemon_.Output();
    }
    void TearDown() override { ZpHostClearFaults(); }

    // The table list as one string.
    static std::string List() {
        ZpSelector list = 0;
        EXPECT_EQ(ZPFUNCTIONTABLELIST(&list, 0), FunctionOk);
        if (list == 0) return "<no list>";
        std::string text = static_cast<const char *>(ZpFarToPointer(ZP_MAKEFAR(list, 0)));
        EXPECT_EQ(DosFreeSeg(list), 0);
        return text;
    }
    static std::string Text(ZpFarPtr p) { return p == 0 ? "-" : static_cast<const char *>(ZpFarToPointer(p)); }
    // The stored entries, newest first.
    static std::vector<zorp::FunctionEntry> Entries() {
        std::vector<zorp::FunctionEntry> entries;
        for (ZpFarPtr at = zorp::Shared().functionHead; at != 0 && entries.size() < 1000;) {
            entries.push_back(zorp::ReadEntry(at));
            at = entries.back().next;
        }
        return entries;
    }
    static uint16_t UsedBytes() {
        const ZpSelector segment = zorp::Shared().functionSegment;
        if (segment == 0) return 0;
        zorp::ArenaHeader header{};
        std::memcpy(&header, ZpFarToPointer(ZP_MAKEFAR(segment, 0)), sizeof header);
        return header.usedBytes;
    }
    zptest::Daemon daemon_;
};

// What a call of RecordArgs (or the agent's own function) wrote, and its result.
struct CallOutcome {
    uint16_t rc = 0;
    uint16_t result = 0xBEEF;
    std::string text;
};
CallOutcome Call(const char *name, uint16_t arg1) {
    CallOutcome outcome;
    char buffer[256] = "untouched";
    char three[] = "three", four[] = "four";
    outcome.rc = ZPFUNCTIONCALL(name, arg1, buffer, &outcome.result, three, four);
    outcome.text = buffer;
    return outcome;
}

TEST_F(FunctionTest, RegistrationByModuleStoresNamesAndUpperCasesModuleAndProcedure) {
    ASSERT_EQ(ZPFUNCTIONREGISTER("MixedCase", "funcTest", "RecordArgs", RegisterByModule), FunctionOk);
    EXPECT_EQ(UsedBytes(), 4 + 28 + 10 + 9 + 11) << "entry and strings packed, nothing more";
    uint32_t size = 0;
    ASSERT_EQ(DosSizeSeg(zorp::Shared().functionSegment, &size), 0);
    EXPECT_EQ(size, UsedBytes());
    ASSERT_EQ(ZPFUNCTIONREGISTER("Other", "my_mod-2\xe4z", "proc.x", RegisterByModule), FunctionOk);

    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(Text(entries[1].name), "MixedCase");
    EXPECT_EQ(Text(entries[1].module), "FUNCTEST");
    EXPECT_EQ(Text(entries[1].procedure), "RECORDARGS");
    EXPECT_EQ(entries[1].kind, RegisterByModule);
    EXPECT_EQ(entries[1].owner, 0xFFFF);
    EXPECT_EQ(entries[1].address, 0u);
    EXPECT_EQ(Text(entries[0].module), "MY_MOD-2\xe4Z") << "only a-z change";
    EXPECT_EQ(Text(entries[0].procedure), "PROC.X");

    for (const char *spelling : {"MixedCase", "MIXEDCASE", "mixedcase"})
        EXPECT_EQ(ZPFUNCTIONQUERY(spelling), FunctionOk) << spelling;
    for (const char *other : {"MixedCas", "MixedCase "})
        EXPECT_EQ(ZPFUNCTIONQUERY(other), FunctionNotRegistered) << other;
    EXPECT_EQ(List(), "Other\nMixedCase\n");

    // Only A-Z fold: "[" and "{" differ by the same bit as "A" and "a".
    ASSERT_EQ(ZPFUNCTIONREGISTER("x[", "M", "P", RegisterByModule), FunctionOk);
    EXPECT_EQ(ZPFUNCTIONQUERY("X["), FunctionOk);
    EXPECT_EQ(ZPFUNCTIONQUERY("x{"), FunctionNotRegistered);

    Agent agent;
    EXPECT_EQ(agent.Call("fn-register MIXEDCASE X Y"), ReplyText(FunctionAlreadyRegistered))
        << "visible to every process";
    EXPECT_EQ(agent.Call("fn-register-addr mixedCASE"), ReplyText(FunctionAlreadyRegistered));
}

TEST_F(FunctionTest, AddressRegistrationsAreVisibleOnlyToTheirProcess) {
    Agent a, b, c;
    ASSERT_EQ(a.Call("fn-register-addr Same"), "0");
    ASSERT_EQ(b.Call("fn-register-addr Same"), "0") << "a's entry is invisible to b";
    EXPECT_EQ(a.Call("fn-register-addr same"), ReplyText(FunctionAlreadyRegistered));

    EXPECT_EQ(a.Call("fn-call Same 1"), "0 2 agent" + std::to_string(a.HostPid()) + " Same 1 four three");
    EXPECT_EQ(b.Call("fn-call SAME 1"), "0 2 agent" + std::to_string(b.HostPid()) + " SAME 1 four three");
    EXPECT_EQ(c.Call("fn-query Same"), ReplyText(FunctionNotRegistered));
    EXPECT_EQ(c.Call("fn-call Same 1"), ReplyText(FunctionNotRegistered));
    EXPECT_EQ(c.Call("fn-deregister Same"), ReplyText(FunctionNotRegistered));
    EXPECT_EQ(c.Call("fn-list"), "0 Same|Same|") << "the list shows every process's entries";

    // A newer registration by module is visible to all and found first, by a as well.
    ASSERT_EQ(c.Call("fn-register Same FUNCTEST RecordArgs"), "0");
    EXPECT_EQ(a.Call("fn-call Same 5"), "0 6 Same 5 four three");
    EXPECT_EQ(c.Call("fn-register same OTHER PROC"), ReplyText(FunctionAlreadyRegistered));

    // Deregistration removes the first entry the caller sees; a's own entry comes next.
    EXPECT_EQ(a.Call("fn-deregister Same"), "0");
    EXPECT_EQ(a.Call("fn-call Same 1"), "0 2 agent" + std::to_string(a.HostPid()) + " Same 1 four three");
    EXPECT_EQ(c.Call("fn-query Same"), ReplyText(FunctionNotRegistered));
    EXPECT_EQ(List(), "Same\nSame\n");
}

TEST_F(FunctionTest, ListEraseAndEmptyRegistry) {
    EXPECT_EQ(List(), "");
    EXPECT_EQ(ZPFUNCTIONTABLEERASE(), FunctionNotRegistered);

    Agent other;
    ASSERT_EQ(ZPFUNCTIONREGISTER("first", TestModule, "RecordArgs", RegisterByModule), FunctionOk);
    ASSERT_EQ(other.Call("fn-register-addr second"), "0");
    ASSERT_EQ(ZPFUNCTIONREGISTER("Third", TestModule, "RecordArgs", RegisterByModule), FunctionOk);
    EXPECT_EQ(List(), "Third\nsecond\nfirst\n");

    // Deregistering the entry in the middle of the segment keeps the others intact.
    ASSERT_EQ(other.Call("fn-deregister SECOND"), "0");
    EXPECT_EQ(List(), "Third\nfirst\n");
    EXPECT_EQ(Call("first", 1).rc, FunctionOk);
    EXPECT_EQ(Call("third", 1).text, "third 1 four three");

    const ZpSelector segment = zorp::Shared().functionSegment;
    ASSERT_EQ(other.Call("fn-register-addr second"), "0");
    EXPECT_EQ(ZPFUNCTIONTABLEERASE(), FunctionOk) << "every process's entries";
    EXPECT_EQ(zorp::Shared().functionSegment, 0);
    EXPECT_EQ(zorp::Shared().functionHead, 0u);
    EXPECT_EQ(other.Call("fn-list"), "0 ");
    // This process and the keeper let go; the other agent keeps the access it gained while attached.
    EXPECT_TRUE(zptest::Eventually([&] {
        uint16_t holders = 0;
        ZpHostSegmentHolders(segment, &holders);
        return holders == 1;
    })) << "the keeper let go of the segment";
    EXPECT_EQ(ZPFUNCTIONTABLEERASE(), FunctionNotRegistered);
}

TEST_F(FunctionTest, CallPassesArgumentsAndReportsWhyItCannotCall) {
    ASSERT_EQ(ZPFUNCTIONREGISTER("Rec", TestModule, "RecordArgs", RegisterByModule), FunctionOk);
    ASSERT_EQ(ZPFUNCTIONREGISTER("NoModule", "NOSUCHMODULE", "RecordArgs", RegisterByModule), FunctionOk);
    ASSERT_EQ(ZPFUNCTIONREGISTER("NoProc", TestModule, "NoSuchProcedure", RegisterByModule), FunctionOk);
    ASSERT_EQ(ZPFUNCTIONREGISTER("OddKind", nullptr, reinterpret_cast<const void *>(&Call), 7), FunctionOk);

    // The name exactly as written; the fourth argument before the third.
    const CallOutcome called = Call("rEC", 41);
    EXPECT_EQ(called.rc, FunctionOk);
    EXPECT_EQ(called.result, 42);
    EXPECT_EQ(called.text, "rEC 41 four three");

    struct Failure {
        const char *name;
        uint16_t rc;
    };
    for (const Failure &f : {Failure{"NoModule", FunctionModuleNotLoaded}, Failure{"NoProc", FunctionProcedureNotFound},
                             Failure{"OddKind", FunctionModuleNotLoaded}, Failure{"Missing", FunctionNotRegistered}}) {
        const CallOutcome outcome = Call(f.name, 1);
        EXPECT_EQ(outcome.rc, f.rc) << f.name;
        EXPECT_EQ(outcome.result, 0xBEEF) << f.name << ": the result is not written";
        EXPECT_EQ(outcome.text, "untouched") << f.name;
    }
    Agent other;
    EXPECT_EQ(other.Call("fn-query OddKind"), "0") << "other kinds are visible to every process";

    // Registered by module here, called from another process, which loads the module itself.
    EXPECT_EQ(other.Call("fn-call Rec 9 x y"), "0 10 Rec 9 y x");
}

TEST_F(FunctionTest, RepeatedCallsNeedNoLockAndFollowEveryChangeMadeBeforeThem) {
    Agent caller, changer;
    ASSERT_EQ(changer.Call("fn-register Rec FUNCTEST RecordArgs"), "0");
    ASSERT_EQ(caller.Call("fn-register-addr Own"), "0");
    const std::string own = "agent" + std::to_string(caller.HostPid());
    EXPECT_EQ(caller.Call("fn-call Rec 1"), "0 2 Rec 1 four three");
    // Resolved once: a repeated call does not wait for the global lock that another process holds.
    ASSERT_EQ(changer.Call("lock-take 1"), "0");
    caller.Send("fn-call rec 2");
    ASSERT_TRUE(caller.ReplyReady(std::chrono::seconds(10))) << "a repeated call waited for the global lock";
    EXPECT_EQ(caller.Reply(), "0 3 rec 2 four three");
    ASSERT_EQ(changer.Call("lock-leave 1"), "0");

    // Whatever another process changed before a call begins decides what the call reaches.
    struct Step {
        std::string change, call, expected;
    } steps[] = {
        {"fn-deregister Rec", "fn-call Rec 1", ReplyText(FunctionNotRegistered)},
        {"fn-register Rec FUNCTEST RecordArgsAgain", "fn-call Rec 1", "0 2 again Rec 1 four three"},
        {"fn-deregister Rec", "fn-call Rec 1", ReplyText(FunctionNotRegistered)},
        {"fn-register Rec FUNCTEST RecordArgs", "fn-call Rec 1", "0 2 Rec 1 four three"},
        {"fn-query Own", "fn-call Own 1", "0 2 " + own + " Own 1 four three"},            // the caller's own entry
        {"fn-register Own FUNCTEST RecordArgs", "fn-call Own 1", "0 2 Own 1 four three"}, // newer, seen by all
        {"fn-erase", "fn-call Rec 1", ReplyText(FunctionNotRegistered)},
    };
    for (const Step &step : steps) {
        ASSERT_NE(zptest::Words(changer.Call(step.change)).at(0), "error") << step.change;
        EXPECT_EQ(caller.Call(step.call), step.expected) << "after " << step.change;
        EXPECT_EQ(caller.Call(step.call), step.expected) << "again after " << step.change;
    }
}

TEST_F(FunctionTest, FunctionThatRegistersWhileItRunsCompletes) {
    Agent agent;
    ASSERT_EQ(agent.Call("fn-register Nest FUNCTEST RegisterWhileRunning"), "0");
    EXPECT_EQ(agent.Call("fn-call Nest 0 Inner"), "0 0 -");
    EXPECT_EQ(ZPFUNCTIONQUERY("Inner"), FunctionOk);
    EXPECT_EQ(agent.Call("fn-call Nest 0 Inner"), "0 10 -") << "the inner registration finds its name taken";
}

TEST_F(FunctionTest, NullArgumentsAreRefusedAndChangeNothing) {
    uint16_t result = 0;
    EXPECT_EQ(ZPFUNCTIONQUERY(nullptr), FunctionOk);
    EXPECT_EQ(ZPFUNCTIONREGISTER(nullptr, TestModule, "RecordArgs", RegisterByModule), FunctionNotRegistered);
    EXPECT_EQ(ZPFUNCTIONREGISTER("f", nullptr, "RecordArgs", RegisterByModule), FunctionNotRegistered);
    EXPECT_EQ(ZPFUNCTIONREGISTER("f", TestModule, nullptr, RegisterByModule), FunctionNotRegistered);
    EXPECT_EQ(ZPFUNCTIONREGISTER("f", nullptr, nullptr, RegisterByAddress), FunctionNotRegistered);
    EXPECT_EQ(ZPFUNCTIONDEREGISTER(nullptr), FunctionNotRegistered);
    EXPECT_EQ(ZPFUNCTIONCALL(nullptr, 0, nullptr, &result, nullptr, nullptr), FunctionNotRegistered);
    EXPECT_EQ(ZPFUNCTIONTABLELIST(nullptr, 0), FunctionNotRegistered);
    EXPECT_EQ(zorp::Shared().functionSegment, 0);

    ASSERT_EQ(ZPFUNCTIONREGISTER("f", TestModule, "RecordArgs", RegisterByModule), FunctionOk);
    EXPECT_EQ(ZPFUNCTIONCALL("f", 0, nullptr, nullptr, nullptr, nullptr), FunctionNotRegistered);
    EXPECT_EQ(List(), "f\n");
}

// Failures of the host's memory services give 20 and leave the registry as it was, whichever
// allocation of the registration fails: the entry's, or one of its strings'.
TEST_F(FunctionTest, AllocationFailuresLeaveTheRegistryAsItWas) {
    ASSERT_EQ(ZpHostInjectFault("DosAllocSeg", 1, ZP_ERROR_NOT_ENOUGH_MEMORY), 0);
    EXPECT_EQ(ZPFUNCTIONREGISTER("first", TestModule, "RecordArgs", RegisterByModule), FunctionOutOfMemory);
    EXPECT_EQ(zorp::Shared().functionSegment, 0);
    EXPECT_EQ(List(), "");

    struct Fault {
        const char *service;
        uint32_t nth; // the entry, the name, the module name, the procedure name
    };
    for (const Fault &f : {Fault{"DosReallocSeg", 1}, Fault{"DosReallocSeg", 2}, Fault{"DosReallocSeg", 3},
                           Fault{"DosReallocSeg", 4}, Fault{"DosGiveSeg", 1}, Fault{"DosGiveSeg", 4}}) {
        SCOPED_TRACE(std::string(f.service) + " #" + std::to_string(f.nth));
        // A registry whose segment is exactly full, so that every allocation must grow it.
        ZPFUNCTIONTABLEERASE();
        ASSERT_EQ(ZPFUNCTIONREGISTER("first", TestModule, "RecordArgs", RegisterByModule), FunctionOk);
        const uint16_t used = UsedBytes();
        ASSERT_EQ(ZpHostInjectFault(f.service, f.nth, ZP_ERROR_NOT_ENOUGH_MEMORY), 0);
        EXPECT_EQ(ZPFUNCTIONREGISTER("second", TestModule, "RecordArgs", RegisterByModule), FunctionOutOfMemory);
        ZpHostClearFaults();
        EXPECT_EQ(UsedBytes(), used);
        EXPECT_EQ(List(), "first\n");
        EXPECT_EQ(Call("first", 1).text, "first 1 four three");
    }

    ZpSelector list = 77;
    ASSERT_EQ(ZpHostInjectFault("DosAllocSeg", 1, ZP_ERROR_NOT_ENOUGH_MEMORY), 0);
    EXPECT_EQ(ZPFUNCTIONTABLELIST(&list, 0), FunctionOutOfMemory);
    EXPECT_EQ(list, 77) << "nothing stored";
}

// When a process ends, however it ends, its address registrations are removed, and no process,
// not even one later given its process ID, finds them; its entries by module and of other kinds
// (visible to every process) stay, and so does everything of the processes that live on.
class EndedOwnerTest : public FunctionTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(EndedOwnerTest, EndedProcessesAddressEntriesAreRemoved) {
    Agent ending, survivor;
    // Interleaved, so that removals lie between entries that stay and compaction must fix them.
    for (const char *command : {"fn-register-addr Gone1", "fn-register ByModule FUNCTEST RecordArgs",
                                "fn-register-addr Gone2", "fn-register-addr Gone3", "fn-register-addr OtherKind 7"})
        ASSERT_EQ(ending.Call(command), "0") << command;
    ASSERT_EQ(survivor.Call("fn-register-addr Kept"), "0");
    ASSERT_EQ(ending.Call("fn-register-addr Gone4"), "0");
    const uint16_t pid = ending.HostPid();
    if (std::string(GetParam()) == "killed holding the lock") {
        ASSERT_EQ(ending.Call("lock-take 2"), "0"); // its exit routines need the lock
        ending.Send("abort");
    } else {
        ending.Send("exit 0");
    }
    ending.Wait();
    ASSERT_EQ(ZpHostWaitEnded(pid, 20000), 0);

    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(Text(entries[0].name), "Kept");
    EXPECT_EQ(entries[0].owner, survivor.HostPid());
    EXPECT_EQ(Text(entries[1].name), "OtherKind");
    EXPECT_EQ(entries[1].kind, 7);
    EXPECT_EQ(entries[1].owner, pid) << "an entry of another kind keeps its owner";
    EXPECT_EQ(Text(entries[2].name), "ByModule");
    EXPECT_EQ(Text(entries[2].module), "FUNCTEST");
    EXPECT_EQ(List(), "Kept\nOtherKind\nByModule\n");
    EXPECT_EQ(UsedBytes(), 4 + 3 * 28 + 5 + 10 + 9 + 9 + 11) << "the removed blocks gave their room back";
    EXPECT_EQ(survivor.Call("fn-call Kept 1").substr(0, 4), "0 2 ");
    EXPECT_EQ(survivor.Call("fn-call ByModule 1"), "0 2 ByModule 1 four three");
    EXPECT_EQ(survivor.Call("fn-query OtherKind"), "0");

    // A process started now may well be given the ended one's process ID; it finds nothing.
    Agent later;
    EXPECT_EQ(later.Call("fn-query Gone1"), ReplyText(FunctionNotRegistered));
    EXPECT_EQ(later.Call("fn-call Gone4 1"), ReplyText(FunctionNotRegistered));
    EXPECT_EQ(later.Call("fn-register-addr Gone1"), "0");
    EXPECT_EQ(zorp::Shared().globalLock.count, 0);
}

INSTANTIATE_TEST_SUITE_P(HowItEnds, EndedOwnerTest, ::testing::Values("killed holding the lock", "exited"));

// Thousands of short-lived processes, each registering a function by address, leave the registry
// with room: more than a full segment's worth of such entries is registered in turn.
TEST_F(FunctionTest, ShortLivedAddressRegistrantsLeaveTheRegistryRoom) {
    ASSERT_EQ(ZPFUNCTIONREGISTER("Resident", TestModule, "RecordArgs", RegisterByModule), FunctionOk);
    // Each entry takes 58 bytes: fewer than 1,130 fit the 64 KiB segment.
    constexpr int Runs = 2000;
    const std::string name = "ShortLivedFunction-0123456789";
    Agent parent;
    ASSERT_EQ(parent.Call("fn-fork-register " + std::to_string(Runs) + " " + name, std::chrono::minutes(5)),
              "0 " + std::to_string(Runs));
    EXPECT_EQ(List(), "Resident\n");
    EXPECT_EQ(Entries().size(), 1u);
    EXPECT_EQ(ZPFUNCTIONREGISTER(name.c_str(), TestModule, "RecordArgs", RegisterByModule), FunctionOk);
    EXPECT_EQ(Call(name.c_str(), 1).text, name + " 1 four three");
}

} // namespace

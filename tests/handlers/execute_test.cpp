// Loading and executing subcommand handlers, executing exit handlers.
#include <chrono>
#include <string>
#include <vector>

#include "handlers/handler_fixture.h"

namespace zptest {
namespace {

// Records its arguments, so that a test sees what reached the handler.
void *g_seen[3];
// The fixed return value differs from the starting values of the result words, so finding 1234
// proves that this handler ran.
uint16_t RecordingHandler(void *arg1, void *arg2, void *arg3) {
    g_seen[0] = arg1;
    g_seen[1] = arg2;
    g_seen[2] = arg3;
    return 1234;
}

// The subtraction shows which argument came first, and the cast wraps a negative result: 4 and 3
// give 1, but 3 and 4 give -1, which becomes 65535.
uint16_t DifferenceExit(void *exitArg1, void *exitArg2) {
    return static_cast<uint16_t>(*static_cast<uint16_t *>(exitArg1) - *static_cast<uint16_t *>(exitArg2));
}

using ExecuteTest = HandlerTest;

TEST_F(ExecuteTest, ExecuteStoresTheHandlersResultAndPassesItsArguments) {
    HandlerEntry local = Block("Run", nullptr, nullptr, 0, reinterpret_cast<void *>(&RecordingHandler));
    ASSERT_EQ(ZPSUBCOMREGISTER(&local), HandlerOk);
    int a = 0, b = 0, c = 0;
    uint16_t word = 0;
    // The result word sits between the second and third handler arguments in this call, so the
    // distinct addresses of a, b and c would reveal any mix-up in what is passed on.
    EXPECT_EQ(ZPSUBCOMEXECUTE("RUN", nullptr, &a, &b, &word, &c), HandlerOk);
    EXPECT_EQ(word, 1234);
    EXPECT_EQ(g_seen[0], &a);
    EXPECT_EQ(g_seen[1], &b);
    EXPECT_EQ(g_seen[2], &c);
    EXPECT_EQ(ZPSUBCOMLOAD("run", ""), HandlerOk);

    // By module: resolved in this process (procedure names are matched ignoring case) and cached.
    HandlerEntry module = Block("FortyTwo", TestModule, "FORTYTWOHANDLER");
    ASSERT_EQ(ZPSUBCOMREGISTER(&module), HandlerOk);
    // Registration stores no address for a module entry. The first execute resolves it and writes
    // it into the stored entry, which is why the same field is nonzero below. Index 0 is the
    // newest entry, FortyTwo, not Run.
    EXPECT_EQ(ListRegistry().at(0).procaddr, 0u);
    EXPECT_EQ(ZPSUBCOMEXECUTE("fortytwo", "", nullptr, nullptr, &word, nullptr), HandlerOk);
    EXPECT_EQ(word, 42);
    EXPECT_NE(ListRegistry().at(0).procaddr, 0u);
    EXPECT_EQ(ZPSUBCOMLOAD("FORTYTWO", "handlertest"), HandlerOk);
    // A null result pointer is accepted: the handler still runs and its value is dropped.
    EXPECT_EQ(ZPSUBCOMEXECUTE("FortyTwo", TestModule, nullptr, nullptr, nullptr, nullptr), HandlerOk);
}

TEST_F(ExecuteTest, UnresolvableHandlersGive50AndStayUnchanged) {
    HandlerEntry noModule = Block("Ghost", "NOSUCHMODULE", "PROC");
    HandlerEntry noProcedure = Block("Hollow", TestModule, "NOSUCHPROC");
    // With neither module nor address there is nothing to call, yet registration accepts the
    // block; the failure only appears on load or execute.
    HandlerEntry noAddress = Block("Empty", nullptr, nullptr);
    ASSERT_EQ(ZPSUBCOMREGISTER(&noModule), HandlerOk);
    ASSERT_EQ(ZPSUBCOMREGISTER(&noProcedure), HandlerOk);
    ASSERT_EQ(ZPSUBCOMREGISTER(&noAddress), HandlerOk);
    ASSERT_EQ(ZPEXITREGISTER(&noModule), HandlerOk);
    for (const char *name : {"ghost", "hollow", "empty"}) {
        // A marker that must survive: a failed execute reports through its return code and leaves
        // the caller's result word unwritten.
        uint16_t word = 5;
        EXPECT_EQ(ZPSUBCOMLOAD(name, ""), HandlerLoadFailed) << name;
        EXPECT_EQ(ZPSUBCOMEXECUTE(name, "", nullptr, nullptr, &word, nullptr), HandlerLoadFailed) << name;
        EXPECT_EQ(word, 5) << name;
    }
    // A failed lookup must not leave an address behind, or a later execute would take the entry
    // for a resolved one.
    for (const Listed &entry : ListRegistry()) EXPECT_EQ(entry.procaddr, 0u) << entry.name;
    // An exit has no separate result word, so this failure comes back in the same return value
    // that otherwise carries the handler's own answer.
    EXPECT_EQ(ZPEXITEXECUTE("ghost", "", nullptr, nullptr), ExitUnresolved);
    EXPECT_EQ(ZPSUBCOMLOAD("missing", ""), HandlerNotRegistered);
    EXPECT_EQ(ZPSUBCOMEXECUTE("missing", "", nullptr, nullptr, nullptr, nullptr), HandlerNotRegistered);
}

TEST_F(ExecuteTest, ExitExecuteReturnsTheHandlersOwnValue) {
    HandlerEntry local = Block("Diff", nullptr, nullptr, 0, reinterpret_cast<void *>(&DifferenceExit));
    HandlerEntry module = Block("Sum", TestModule, "SUMEXIT");
    ASSERT_EQ(ZPEXITREGISTER(&local), HandlerOk);
    ASSERT_EQ(ZPEXITREGISTER(&module), HandlerOk);
    uint16_t three = 3, four = 4;
    EXPECT_EQ(ZPEXITEXECUTE("diff", nullptr, &four, &three), 1);
    EXPECT_EQ(ZPEXITEXECUTE("diff", nullptr, &three, &four), 65535); // a handler's own 65535 too
    EXPECT_EQ(ZPEXITEXECUTE("SUM", "handlertest", &three, &four), 7);
    EXPECT_EQ(ZPEXITEXECUTE("absent", nullptr, &three, &four), ExitUnresolved);
    // The subcommand registry knows nothing of exits.
    EXPECT_EQ(ZPSUBCOMLOAD("sum", ""), HandlerNotRegistered);
}

TEST_F(ExecuteTest, OwnEntryComesFirstAndOthersAddressesAreNeverFound) {
    Agent other;
    // The dashes leave out module and procedure, so this entry holds an address that has meaning
    // only inside the agent's process.
    ASSERT_EQ(other.Call("hreg sub Theirs - - 0"), "0");
    ASSERT_EQ(other.Call(std::string("hreg sub Both ") + TestModule + " FortyTwoHandler 0"), "0");
    ASSERT_EQ(other.Call("hreg exit Theirs - - 0"), "0");
    HandlerEntry local = Block("both", nullptr, nullptr, 0, reinterpret_cast<void *>(&RecordingHandler));
    // Here the duplicate code is a notice and not a refusal: the entry is stored all the same, as
    // the execute by name alone below reaches it.
    ASSERT_EQ(ZPSUBCOMREGISTER(&local), HandlerDuplicate);

    uint16_t word = 0;
    EXPECT_EQ(ZPSUBCOMLOAD("theirs", ""), HandlerNotRegistered);
    EXPECT_EQ(ZPSUBCOMEXECUTE("theirs", "", nullptr, nullptr, &word, nullptr), HandlerNotRegistered);
    EXPECT_EQ(ZPEXITEXECUTE("theirs", "", nullptr, nullptr), ExitUnresolved);
    // The agent's reply gives the return code and then the handler's result, so its own entries,
    // hidden from this process, still work for it.
    EXPECT_EQ(other.Call("hexec sub theirs"), "0 9");
    EXPECT_EQ(other.Call("hexec exit theirs"), "0 9");

    EXPECT_EQ(ZPSUBCOMEXECUTE("both", "", nullptr, nullptr, &word, nullptr), HandlerOk);
    EXPECT_EQ(word, 1234);
    // Naming the module passes over this process's address entry, which has none, and reaches the
    // agent's entry: 42 instead of 1234.
    EXPECT_EQ(ZPSUBCOMEXECUTE("both", TestModule, nullptr, nullptr, &word, nullptr), HandlerOk);
    EXPECT_EQ(word, 42);
    EXPECT_EQ(other.Call("hexec sub both"), "0 42");
}

TEST_F(ExecuteTest, RepeatedExecutesNeedNoLockAndFollowEveryChangeMadeBeforeThem) {
    Agent caller, changer;
    const std::string module = std::string(" ") + TestModule;
    ASSERT_EQ(changer.Call("hreg sub Tool" + module + " FortyTwoHandler 0"), "0");
    // This first execute does the resolving while the lock is free; without it the one below would
    // have to resolve the handler under a lock held elsewhere.
    EXPECT_EQ(caller.Call("hexec sub Tool" + module), "0 42");
    // Resolved once: a repeated execute does not wait for the global lock that another process holds.
    ASSERT_EQ(changer.Call("lock-take 1"), "0");
    // Sent without waiting for the answer, so an execute stuck on the lock fails the test after
    // ten seconds instead of blocking it.
    caller.Send("hexec sub tool" + module);
    ASSERT_TRUE(caller.ReplyReady(std::chrono::seconds(10))) << "a repeated execute waited for the global lock";
    EXPECT_EQ(caller.Reply(), "0 42");
    ASSERT_EQ(changer.Call("lock-leave 1"), "0");

    // Whatever changed before an execute begins decides what it reaches.
    struct Step {
        // The steps build on each other and must stay in order. The caller's own Tool hides the
        // changer's module entry, and dropping it brings that entry back, so the result goes from
        // 42 to 9 and back to 42.
        Agent &by;
        std::string change, execute, expected;
    } steps[] = {
        {changer, "hdrop sub Tool" + module, "hexec sub Tool" + module, "30 61166"},
        {changer, "hreg sub Tool" + module + " FortyTwoHandler 0", "hexec sub Tool", "0 42"},
        {caller, "hreg sub Tool - - 0", "hexec sub Tool", "0 9"}, // its own entry comes first
        {caller, "hdrop sub Tool", "hexec sub Tool", "0 42"},
    };
    for (const Step &step : steps) {
        // Other reply codes are let through, since a registration that reports a duplicate can
        // still take effect; the executes below check the outcome.
        ASSERT_NE(Words(step.by.Call(step.change)).at(0), "error") << step.change;
        EXPECT_EQ(caller.Call(step.execute), step.expected) << "after " << step.change;
        // The second execute checks that what the first one kept for reuse is right as well, not
        // just the fresh lookup.
        EXPECT_EQ(caller.Call(step.execute), step.expected) << "again after " << step.change;
    }
}

// The handler registers another handler from a second thread and waits for it: that only
// completes if the library's lock is free while the handler runs.
TEST_F(ExecuteTest, HandlerThatRegistersHandlersWhileItRunsCompletes) {
    HandlerEntry registering = Block("Registrar", TestModule, "REGISTERINGHANDLER");
    ASSERT_EQ(ZPSUBCOMREGISTER(&registering), HandlerOk);
    char inner[] = "Inner";
    uint16_t word = 5;
    ASSERT_EQ(ZPSUBCOMEXECUTE("registrar", "", inner, nullptr, &word, nullptr), HandlerOk);
    // The handler returns the code of its inner registration, so the word holds that outcome and
    // not a value of the handler's own.
    EXPECT_EQ(word, HandlerOk) << "65535: the registration waited for the lock";
    // Inner comes first because it was registered later, while Registrar was running, and its
    // dashes show that it was registered by address.
    EXPECT_EQ(Names(ListRegistry()),
              (std::vector<std::string>{"Inner/-/-", "Registrar/HANDLERTEST/REGISTERINGHANDLER"}));
    // Executing Inner from here works because the handler ran in this process, so the address it
    // registered belongs to this process too.
    EXPECT_EQ(ZPSUBCOMEXECUTE("inner", "", nullptr, nullptr, &word, nullptr), HandlerOk);
    EXPECT_EQ(word, 7);
}

} // namespace
} // namespace zptest

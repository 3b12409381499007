// zorpctl queue against a real zorpd: pipelines in and out of a queue, binary elements, and no
// element lost when the reader goes away.
#include <fstream>
#include <random>
#include <sstream>

#include "support/harness.h"
#include "tools/tools_support.h"

namespace {

using zptools::Ctl;
using zptools::Quoted;
using zptools::Shell;

// Drives zorpctl's queue, macro and function commands the way a user would, singly through Ctl and
// in real pipelines through Shell. Each test begins with a running zorpd and an empty queue JOBS
// from the base fixture, and moves larger or binary data through files in its scratch directory.
// The checks usually look from both sides: at what the command wrote and at what the queue holds
// afterwards, so that an element that was lost, doubled or cut short is noticed. The macro and
// function test also uses an agent to register entries and to confirm positions.
class QueueToolTest : public zptools::JobsQueueTest {
protected:
    std::string Path(const std::string &name) const { return scratch_.Path(name); }
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    static std::string Read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    // Replaces the file's contents. The length is passed explicitly, so zero bytes are written
    // too, and the temporary stream closes at the end of the statement, before a program opens the
    // file.
    static void Write(const std::string &path, const std::string &bytes) {
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    zptest::ScratchDirectory scratch_{"zorpctl-queue"};
};

TEST_F(QueueToolTest, TenThousandLinesThroughAPipelineArriveWholeAndInOrder) {
    // The producer and the waiting consumer run at the same time, as in a real pipeline.
    const auto run = Shell(
        "seq 1 10000 | zorpctl queue add JOBS & "
        "zorpctl queue pull JOBS --wait --count 10000 | cat > " +
        Quoted(Path("out")) + "; status=$?; wait $! && exit $status");
    // The status covers cat and, through `wait $!`, the producing zorpctl. The pulling zorpctl
    // stands before a pipe, where the shell drops its status, so the comparison of the contents
    // below has to vouch for it.
    ASSERT_EQ(run.status, 0) << run.err;
    std::string expected;
    for (int i = 1; i <= 10000; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(Read(Path("out")), expected);
    // Nothing may be left over: exactly as many elements were taken as were added.
    EXPECT_EQ(Count(), "0\n");
}

TEST_F(QueueToolTest, AnElementTheReaderDidNotTakeGoesBackToTheFront) {
    ASSERT_EQ(Shell("seq 1 10 | zorpctl queue add JOBS").status, 0);
    // head takes three lines and goes away; the element in hand when it left is put back.
    const auto run = Shell("zorpctl queue pull JOBS --wait 2> " + Quoted(Path("err")) + " | head -n 3");
    // The shell reports head's status for this pipeline, not zorpctl's, so the test relies on the
    // output and the message instead.
    EXPECT_EQ(run.out, "1\n2\n3\n");
    EXPECT_NE(Read(Path("err")).find("back at the front of JOBS"), std::string::npos) << Read(Path("err"));
    const auto rest = Ctl({"queue", "pull", "JOBS"});
    EXPECT_EQ(rest.status, 0) << rest.err;
    // The rest must begin with 4. Had the returned element gone to the back, it would come out
    // last; had it been dropped, the output would begin with 5.
    EXPECT_EQ(rest.out, "4\n5\n6\n7\n8\n9\n10\n") << "nothing lost, the order kept";
}

// A reader that takes nothing keeps the element in hand; a termination signal then sends it back
// before it ends zorpctl.
TEST_F(QueueToolTest, ASignalWhileTheElementIsInHandPutsItBack) {
    ASSERT_EQ(Ctl({"queue", "add", "JOBS", "held"}).status, 0);
    const std::string pid = Quoted(Path("pid")), err = Quoted(Path("err"));
    // sleep holds the read end of the pipe open without reading. The loop waits until the pid file
    // has content and JOBS counts 0, which means that zorpctl has taken the element, and only then
    // sends the signal; an earlier one could arrive before there was anything to put back. After
    // 500 rounds of 0.02 s, 10 s and the queries' own time, it gives up with 9.
    const auto run = Shell("{ zorpctl queue pull JOBS 2> " + err + " & echo $! > " + pid +
                           "; wait; } | sleep 2 & "
                           "n=0; until [ -s " +
                           pid +
                           " ] && [ \"$(zorpctl queue query JOBS)\" = 0 ]; do "
                           "sleep 0.02; n=$((n+1)); [ $n -lt 500 ] || exit 9; done; "
                           "kill -TERM $(cat " +
                           pid + "); wait");
    ASSERT_EQ(run.status, 0) << run.err;
    // The message must give the signal as the reason, which tells this case from a reader that
    // went away.
    EXPECT_NE(Read(Path("err")).find("a termination signal arrived); it is back at the front of JOBS"),
              std::string::npos)
        << Read(Path("err"));
    EXPECT_EQ(Ctl({"queue", "pull", "JOBS"}).out, "held\n");
}

TEST_F(QueueToolTest, LineModeAddsLinesWithoutTheirLineFeedAndRefusesAnOverlongLine) {
    // Four lines: an ordinary one, an empty one, one of exactly the longest length allowed, and a
    // last one without a line feed. Each must become an element, hence the count of 4 below.
    Write(Path("lines"), "first\n\n" + std::string(65472, 'x') + "\nlast without feed");
    ASSERT_EQ(Shell("zorpctl queue add JOBS < " + Quoted(Path("lines"))).status, 0);
    EXPECT_EQ(Count(), "4\n");
    const auto pulled = Ctl({"queue", "pull", "JOBS", "--count", "2"});
    // The second element is empty and is written as a bare line feed.
    EXPECT_EQ(pulled.out, "first\n\n");
    // clear prints how many elements it removed: 4 added less 2 pulled.
    ASSERT_EQ(Ctl({"queue", "clear", "JOBS"}).out, "2\n");

    // One byte over the limit, in the second line, so that the message's line number can be
    // checked and there is a line on either side of it.
    Write(Path("long"), "kept\n" + std::string(65473, 'y') + "\nnever\n");
    const auto refused = Shell("zorpctl queue add JOBS < " + Quoted(Path("long")));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("line 2 is longer than the element limit"), std::string::npos) << refused.err;
    EXPECT_EQ(Ctl({"queue", "pull", "JOBS"}).out, "kept\n") << "the lines before it stay added, none after";
}

// Sends three elements through files in raw mode: all 256 byte values, the largest length allowed,
// and nothing at all. Raw mode neither splits at line feeds nor adds one, so the bytes must come
// back identical.
TEST_F(QueueToolTest, RawElementsRoundTripEveryByteUpToTheLimit) {
    std::string everyByte;
    for (int b = 0; b < 256; ++b) everyByte += char(b);
    std::string largest(65472, '\0');
    // A fixed seed makes the bytes the same in every run, so a failure can be repeated. The
    // conversion to char keeps the low 8 bits of each number.
    std::mt19937 random(7);
    for (char &c : largest) c = char(random());
    for (const std::string &element : {everyByte, largest, std::string()}) {
        SCOPED_TRACE(element.size());
        Write(Path("in"), element);
        ASSERT_EQ(Shell("zorpctl queue add JOBS --raw < " + Quoted(Path("in"))).status, 0);
        // The first element contains a line feed, which line mode would split at, and the last is
        // empty, yet each must count as one.
        ASSERT_EQ(Count(), "1\n") << "exactly one element";
        ASSERT_EQ(Shell("zorpctl queue pull JOBS --raw > " + Quoted(Path("out"))).status, 0);
        EXPECT_EQ(Read(Path("out")), element);
    }
    Write(Path("in"), std::string(65473, 'z'));
    const auto tooLong = Shell("zorpctl queue add JOBS --raw < " + Quoted(Path("in")));
    EXPECT_EQ(tooLong.status, 1);
    EXPECT_NE(tooLong.err.find("longer than the limit of 65472"), std::string::npos) << tooLong.err;
    // The overlong element is refused as a whole; no shortened piece of it is queued.
    EXPECT_EQ(Count(), "0\n");
}

TEST_F(QueueToolTest, ArgumentsOrderAndTheQueueCommands) {
    ASSERT_EQ(Ctl({"queue", "add", "JOBS", "b", "c"}).status, 0);
    // --lifo puts the element at the front, so a precedes the b and c that were added before it.
    ASSERT_EQ(Ctl({"queue", "add", "JOBS", "--lifo", "a"}).status, 0);
    EXPECT_EQ(Ctl({"queue", "pull", "JOBS"}).out, "a\nb\nc\n");
    ASSERT_EQ(Ctl({"queue", "add", "JOBS", "--", "--raw", "--help", "--json"}).status, 0) << "data, not options";
    EXPECT_EQ(Ctl({"queue", "pull", "JOBS"}).out, "--raw\n--help\n--json\n");
    EXPECT_EQ(Ctl({"queue", "create"}).out.substr(0, 1), "S") << "a generated name";
    // A name already in use is not a failure: the status stays 0 and standard error says that the
    // name is taken.
    const auto taken = Ctl({"queue", "create", "Jobs"});
    EXPECT_EQ(taken.status, 0);
    EXPECT_NE(taken.err.find("Jobs is taken"), std::string::npos) << taken.err;
    // The add and the clear are separate zorpctl processes, so the count of 1 shows that both
    // reach the same session queue.
    ASSERT_EQ(Ctl({"queue", "add", "SESSION", "mine"}).status, 0);
    EXPECT_EQ(Ctl({"queue", "clear", "SESSION"}).out, "1\n");
    EXPECT_EQ(Ctl({"queue", "delete", "JOBS"}).status, 0);
    const auto gone = Ctl({"queue", "query", "JOBS"});
    EXPECT_EQ(gone.status, 1);
    // For a missing queue, query reports code 9; add and pull report code 5, as the table of
    // failures further down expects.
    EXPECT_NE(gone.err.find("ZPQUEUEQUERY JOBS: there is no queue JOBS (code 9)"), std::string::npos) << gone.err;
}

// --timeout waits at most that long for each element: what arrives meanwhile is written, and the
// pull ends with status 0 once the queue stayed empty for the time given.
TEST_F(QueueToolTest, PullWithATimeoutTakesWhatArrivesInTime) {
    // The element is added about 0.3 s after the script starts, so the pull normally begins on an
    // empty queue. Once it has two elements, --count 2 ends it long before the 20 s are over.
    const auto run = Shell(
        "(sleep 0.3; zorpctl queue add JOBS late later) & "
        "zorpctl queue pull JOBS --timeout 20 --count 2; status=$?; wait $! && exit $status");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "late\nlater\n");
    ASSERT_EQ(Ctl({"queue", "add", "JOBS", "one"}).status, 0);
    const auto quiet = Ctl({"queue", "pull", "JOBS", "--timeout", "0.1"});
    // One element was written before the time ran out, so the status is 0. A pull that gets
    // nothing within its time ends with 1, as the failure cases check.
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "one\n");
}

// A script that creates its queue on every run: --exist-ok takes the queue that is there and
// deletes the one the call made instead, so nothing accumulates.
TEST_F(QueueToolTest, CreateWithExistOkLeavesOneQueue) {
    // The fixture has already created JOBS, so even the first round meets an existing queue.
    for (int run = 0; run < 3; ++run) {
        const auto again = Ctl({"queue", "create", "jobs", "--exist-ok"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, "JOBS\n");
        EXPECT_EQ(again.err, "");
    }
    // The exact text also proves that no queue with a generated name was left behind.
    EXPECT_EQ(Ctl({"list", "queues"}).out,
              "NAME  ELEMENTS  WAITERS  SESSION  NUMBER\n"
              "JOBS  0         0        1        1\n");
    EXPECT_EQ(Ctl({"queue", "create", "--exist-ok"}).status, 2) << "a generated name cannot exist";
}

TEST_F(QueueToolTest, FailuresAndUsageErrorsHaveTheirStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 1 is for a command that was understood but failed, status 2 for a usage error. The
    // cases share one instance and run in order; those that pull from JOBS count on it being
    // empty, so a new case must not leave an element there.
    const Case cases[] = {
        {{"queue", "pull", "JOBS"}, 1, "ZPQUEUEPULL JOBS: code 8 (the queue is empty)"},
        {{"queue", "add", "no such", "x"}, 1, "ZPQUEUEADD: 'no such' is not a queue name"},
        {{"queue", "add", "NOSUCH", "x"}, 1, "ZPQUEUEADD NOSUCH: there is no queue NOSUCH (code 5)"},
        {{"queue", "pull", "nosuch"}, 1, "ZPQUEUEPULL nosuch: there is no queue nosuch (code 5)"},
        {{"queue", "delete", "session"}, 1, "ZPQUEUEDELETE session: a session queue's name, which ZPQUEUEDELETE"},
        {{"queue", "pull", "JOBS", "--timeout", "0.2"}, 1, "ZPQUEUEPULLTIMED JOBS: no element arrived within 0.2 s"},
        {{"queue", "pull", "JOBS", "--timeout", "soon"}, 2, "--timeout needs a number of seconds"},
        {{"queue", "pull", "JOBS", "--timeout", "1", "--wait"}, 2, "--wait or --timeout, not both"},
        {{"macro", "change", "M"}, 2, "a name and a source file"},
        {{"macro", "change", "M", "f", "--position", "3"}, 2, "--position needs 1 or 2"},
        {{"queue", "pull", "JOBS", "--raw", "--count", "2"}, 2, "exactly one element"},
        {{"queue", "pull", "JOBS", "--count", "0"}, 2, "positive number"},
        {{"queue", "frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"--json", "queue", "query", "JOBS"}, 2, "--json is for status and list"},
        {{"list", "everything"}, 2, "unknown registry 'everything'"},
        {{}, 2, "a command is needed"},
        {{"macro", "drop", "absent"}, 1, "ZPMACRODROP absent: code 2 (no such macro"},
        {{"function", "query", "absent"}, 1, "ZPFUNCTIONQUERY absent: code 30 (no such function is registered)"},
        {{"function", "erase"}, 1, "code 30"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(zptest::Joined(c.args));
        const auto run = Ctl(c.args);
        EXPECT_EQ(run.status, c.status);
        // The message need only occur somewhere in standard error, so usage text around it does no
        // harm.
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// Follows entries through save, list, drop, erase and load, so each step depends on the macros
// left by the one before it.
TEST_F(QueueToolTest, MacroAndFunctionCommandsReachTheirExports) {
    zptest::Agent agent;
    const std::string source = Path("prog.zrp");
    Write(source, "say 'hi'\n");
    ASSERT_EQ(agent.Call("mchange One " + source + " 1"), "0");
    // Two is added at position 1 after One and is therefore expected ahead of it in the lists
    // below.
    ASSERT_EQ(agent.Call("mchange Two " + source + " 1"), "0");
    ASSERT_EQ(agent.Call("fn-register Calc functest CalcProc"), "0");
    EXPECT_EQ(Ctl({"macro", "save", Path("all.zms")}).status, 0);
    // With a file name, list reads the saved file; without one, as below, it shows the macros
    // currently loaded.
    EXPECT_EQ(Ctl({"macro", "list", Path("all.zms")}).out, "Two\nOne\n");
    // The lower-case name must find the macro registered as One.
    EXPECT_EQ(Ctl({"macro", "drop", "one"}).status, 0);
    EXPECT_EQ(Ctl({"macro", "list"}).out, "Two\n");
    // Emptying everything first makes the next list show what load brought in: just One, although
    // the file holds Two as well.
    EXPECT_EQ(Ctl({"macro", "erase"}).status, 0);
    EXPECT_EQ(Ctl({"macro", "load", Path("all.zms"), "One"}).status, 0);
    EXPECT_EQ(Ctl({"macro", "list"}).out, "One\n");
    // No position is given, and the query below expects 1 as the default.
    EXPECT_EQ(Ctl({"macro", "change", "Three", source}).status, 0);
    EXPECT_EQ(Ctl({"macro", "change", "Four", source, "--position", "2"}).status, 0);
    EXPECT_EQ(agent.Call("mquery Three"), "0 1");
    EXPECT_EQ(agent.Call("mquery Four"), "0 2");
    // The source file does not exist, so the change must fail with a code and name the macro it
    // was for.
    const auto missing = Ctl({"macro", "change", "Five", Path("missing.zrp")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("ZPMACROCHANGE Five: code 7"), std::string::npos) << missing.err;
    EXPECT_EQ(Ctl({"function", "query", "calc"}).status, 0);
    EXPECT_EQ(Ctl({"function", "drop", "CALC"}).status, 0);
    // The same query succeeded before the drop, so its failure now shows that the drop took
    // effect. All three commands spell the name in another case than it was registered in.
    EXPECT_EQ(Ctl({"function", "query", "calc"}).status, 1);
}

} // namespace

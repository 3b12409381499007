// Programs whose output cannot be written: into /dev/full, or with a standard stream closed.  The
// instance is never written instead, and the program exits 1 rather than report success.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/harness.h"
#include "tools/tools_support.h"

namespace {

using zptools::Ctl;
using zptools::Quoted;
using zptools::Shell;

// The two outputs that take nothing: a full device and a closed descriptor.
const struct { const char *name, *redirection; } LostOutputs[] = {{"full", "> /dev/full"}, {"closed", ">&-"}};

using LostOutputTest = zptools::JobsQueueTest;

TEST_F(LostOutputTest, AProgramWithItsStandardStreamsClosedLeavesTheInstanceIntact) {
    ASSERT_EQ(Ctl({"queue", "add", "JOBS", "kept"}).status, 0);
    for (const char *input : {"", "<&- "}) {
        SCOPED_TRACE(input);
        // The error message has nowhere to go; it must not go into the instance's files.
        const auto refused = Shell(std::string("zorpctl queue add NOSUCH x ") + input + ">&- 2>&-; echo status=$?");
        EXPECT_EQ(refused.out, "status=1\n");
        // Nor the element, which stays queued.
        const auto pulled = Shell(std::string("zorpctl queue pull JOBS ") + input + ">&-; echo status=$?");
        EXPECT_EQ(pulled.out, "status=1\n");
        EXPECT_NE(pulled.err.find("it is back at the front of JOBS"), std::string::npos) << pulled.err;
        const auto status = Ctl({"status"});
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_EQ(Count(), "1\n");
    }
    EXPECT_EQ(Ctl({"queue", "pull", "JOBS"}).out, "kept\n");
    EXPECT_EQ(kill(daemon_.LinuxPid(), 0), 0) << "zorpd runs on";
    EXPECT_EQ(daemon_.Stop(), 0) << daemon_.Output();
}

TEST_F(LostOutputTest, ACommandWhoseOutputIsLostExits1) {
    const char *const commands[] = {"status",           "--json status", "list queues --all",
                                    "queue query JOBS", "queue create",  "queue clear JOBS",
                                    "--help",           "--version"};
    for (const auto &output : LostOutputs)
        for (const char *command : commands) {
            SCOPED_TRACE(std::string(command) + " " + output.redirection);
            const auto run = Shell(std::string("zorpctl ") + command + " " + output.redirection);
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find("zorpctl: cannot write standard output: "), std::string::npos) << run.err;
        }
    // A command that writes nothing does not miss a closed standard output.
    const auto quiet = Shell("zorpctl queue add JOBS x >&-");
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

TEST_F(LostOutputTest, APullWhoseOutputIsLostLeavesTheElementQueued) {
    for (const auto &output : LostOutputs)
        for (const char *mode : {"", " --raw"}) {
            SCOPED_TRACE(std::string(output.redirection) + mode);
            ASSERT_EQ(Ctl({"queue", "add", "JOBS", "only"}).status, 0);
            const auto run = Shell(std::string("zorpctl queue pull JOBS") + mode + " " + output.redirection);
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find("it is back at the front of JOBS"), std::string::npos) << run.err;
            EXPECT_EQ(Ctl({"queue", "pull", "JOBS"}).out, "only\n");
        }
}

using LostProgramOutputTest = zptest::InstanceTest;

// zorpd serves the instance whatever becomes of its ready line, logs that it was lost and ends
// with status 1.
TEST_F(LostProgramOutputTest, ZorpdWhoseReadyLineIsLostLogsItAndStopsWith1) {
    zptest::ScratchDirectory scratch("zorpd-lost");
    for (const auto &output : LostOutputs) {
        SCOPED_TRACE(output.redirection);
        const std::string err = scratch.Path(output.name);
        const auto run = Shell(std::string("zorpd ") + output.redirection + " 2> " + Quoted(err) +
                               " & pid=$!; n=0; "
                               "until zorpctl status > /dev/null 2>&1; do "
                               "sleep 0.05; n=$((n+1)); [ $n -lt 400 ] || exit 9; done; "
                               "zorpctl queue create served; kill -TERM $pid; wait $pid; echo status=$?");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "SERVED\nstatus=1\n");
        std::ifstream in(err);
        std::stringstream log;
        log << in.rdbuf();
        EXPECT_NE(log.str().find("cannot write the ready line to standard output"), std::string::npos) << log.str();
        EXPECT_NE(log.str().find("stopped"), std::string::npos) << log.str();
    }
}

TEST_F(LostProgramOutputTest, HelpThatCannotBeWrittenExits1) {
    for (const std::string program : {"zorpd", "zpbridge"}) {
        if (!std::filesystem::exists(zptest::BuildPath("bin/" + program))) continue; // zpbridge is optional
        for (const auto &output : LostOutputs) {
            SCOPED_TRACE(program + " " + output.redirection);
            const auto run = Shell(program + " --help " + output.redirection);
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find(program + ": cannot write standard output: "), std::string::npos) << run.err;
        }
    }
}

} // namespace

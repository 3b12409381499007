// zorpd's options, event log and readiness message; every program's --help and --version; the
// host's ZORP_DEBUG diagnostics; the manual page.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>

#include "support/harness.h"
#include "tools/tools_support.h"

namespace {

using namespace std::chrono_literals;
using zptools::Quoted;
using zptools::Shell;

using ProgramTest = zptest::InstanceTest;

// Runs the built programs as child processes and judges them by exit status, standard output and
// standard error. The name in instance_ ties the tests to what they match, since it stands in the
// ready line and the log prefixes. Where the raw streams or the exit status matter, a shell script
// starts zorpd; elsewhere a Daemon object does, and its growing Output() is polled with Eventually
// because zorpd logs in its own time. Agents play the clients that exit or are killed. The manual
// page check at the end needs no instance.
TEST_F(ProgramTest, EveryProgramAnswersHelpAndVersionAndZorpdRefusesUnknownOptions) {
    for (const std::string program : {"zorpd", "zorpctl", "zpsubcom"}) {
        SCOPED_TRACE(program);
        const auto help = zptest::Run({zptest::BuildPath("bin/" + program), "--help"});
        EXPECT_EQ(help.status, 0);
        // With a start position of 0, rfind can match at the very beginning and nowhere else, so
        // the usage must open the output; find would also accept it after other text.
        EXPECT_EQ(help.out.rfind("Usage: " + program, 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
        const auto version = zptest::Run({zptest::BuildPath("bin/" + program), "--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out.rfind(program + " ", 0), 0u) << version.out;
    }
    const auto bad = zptest::Run({zptest::BuildPath("bin/zorpd"), "--frobnicate"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("unknown argument '--frobnicate'"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("Usage: zorpd"), std::string::npos);
    // The refusal must come before zorpd creates anything, so the instance has no files at this
    // point.
    EXPECT_EQ(zptest::InstanceFiles(instance_).size(), 0u) << "no daemon was started";
}

// Every benchmark mode prints its usage for --help and refuses an unknown option with status 2,
// without running; a mode's zorpd logs to a file of its own in TMPDIR, named once.
TEST_F(ProgramTest, BenchmarkModesCheckTheirOptionsAndLogZorpdToAFile) {
    const std::string bench = zptest::BuildPath("bin/zpbench");
    // GTEST_SKIP returns from the test, so nothing below runs without the benchmark program.
    if (access(bench.c_str(), X_OK) != 0) GTEST_SKIP() << "zpbench is not built (no Google Benchmark)";
    for (const std::string mode : {"alloc", "bridge", "call", "host", "queue", "registry"}) {
        SCOPED_TRACE(mode);
        const auto help = zptest::Run({bench, mode, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("usage: zpbench " + mode, 0), 0u) << help.out;
        const auto bogus = zptest::Run({bench, mode, "--bogus"});
        // Status 2 marks a usage error here, and an empty standard output shows that the option
        // was checked before any measuring began.
        EXPECT_EQ(bogus.status, 2);
        EXPECT_EQ(bogus.out, "") << "nothing was measured";
        EXPECT_NE(bogus.err.find("zpbench " + mode + ": unknown option '--bogus'"), std::string::npos) << bogus.err;
    }
    EXPECT_EQ(zptest::Run({bench, "queue", "--runs"}).status, 2) << "a value is missing";
    // The value is well formed here, unlike in the line above, so this refusal is not about a
    // missing value.
    EXPECT_EQ(zptest::Run({bench, "all", "--runs", "1"}).status, 2);

    zptest::ScratchDirectory scratch("zpbench-log");
    // Two messages and one run keep this short. TMPDIR points at the scratch directory so that the
    // place of the log can be checked below.
    const auto run = zptest::Run({bench, "queue", "--messages", "2", "--runs", "1"}, {"TMPDIR=" + scratch.Path()});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string named = "zpbench queue: zorpd logs to ";
    const size_t at = run.err.find(named);
    ASSERT_NE(at, std::string::npos) << run.err;
    // Searching again from at + 1 finds a second announcement if there is one.
    EXPECT_EQ(run.err.find(named, at + 1), std::string::npos) << "named once";
    EXPECT_EQ(run.err.find("zorpd["), std::string::npos) << "zorpd's log is not on the terminal: " << run.err;
    const size_t start = at + named.size();
    // The path is what stands between the announcement and the next line feed: "zpbench queue:
    // zorpd logs to /t/zpbench-queue-1" followed by a line feed yields "/t/zpbench-queue-1".
    const std::string path = run.err.substr(start, run.err.find('\n', start) - start);
    EXPECT_EQ(path.rfind(scratch.Path() + "/zpbench-queue-", 0), 0u) << path;
    std::ifstream log(path);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function called text instead of reading the file.
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("]: ready: the keeper runs"), std::string::npos) << path << ": " << text;
}

// The ready line carries the Linux process ID; the log has the start and the stop, and --quiet
// keeps them out.
TEST_F(ProgramTest, ZorpdLogsItsStartAndStopUnlessQuiet) {
    zptest::ScratchDirectory scratch("zorpd-log");
    // The option also serves as a file name suffix below, giving "out" and "err" for the first run
    // and "out--quiet" and "err--quiet" for the second.
    for (const std::string option : {"", "--quiet"}) {
        SCOPED_TRACE(option);
        // Files of their own for each run: the wait must never see an earlier run's ready line.
        const std::string out = scratch.Path("out" + option), err = scratch.Path("err" + option);
        // The script polls for the ready line up to 400 times at 0.05 s, about 20 s, and leaves
        // with 9 if it does not appear. Because the final echo succeeds, the script's own status
        // tells whether it got that far, while zorpd's exit status travels in the printed text.
        const auto run = Shell("zorpd " + option + " > " + Quoted(out) + " 2> " + Quoted(err) +
                               " & pid=$!; n=0; "
                               "until grep -q ^ready " +
                               Quoted(out) +
                               "; do "
                               "sleep 0.05; n=$((n+1)); [ $n -lt 400 ] || exit 9; done; "
                               "kill -TERM $pid; wait $pid; echo status=$? pid=$pid");
        ASSERT_EQ(run.status, 0) << run.err;
        // Cuts the digits after "pid=". For "status=0 pid=123" and a line feed, "pid=" is at 9 and
        // the line feed at 16, so 16 - 9 - 4 = 3 characters are taken from 13: "123".
        const std::string pid = run.out.substr(run.out.find("pid=") + 4, run.out.find('\n') - run.out.find("pid=") - 4);
        EXPECT_NE(run.out.find("status=0"), std::string::npos) << run.out;
        std::ifstream outFile(out), errFile(err);
        std::string ready, log((std::istreambuf_iterator<char>(errFile)), std::istreambuf_iterator<char>());
        std::getline(outFile, ready);
        // The whole line is compared, so any further field added to the ready line fails here.
        EXPECT_EQ(ready, "ready instance=" + instance_ + " pid=" + pid);
        if (option.empty()) {
            EXPECT_NE(log.find("zorpd[" + instance_ + "]: starting: Linux pid " + pid + "\n"), std::string::npos)
                << log;
            EXPECT_NE(log.find("]: stopping on SIGTERM\n"), std::string::npos) << log;
            EXPECT_NE(log.find("]: stopped\n"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

// Two deaths in one instance: first a client's, which the running zorpd must log, then zorpd's
// own, which its successor must log. The second part needs the process IDs of the first zorpd, so
// they are collected before it is killed.
TEST_F(ProgramTest, ZorpdLogsEachKilledProcessAndTheRecoveryFromAKilledZorpd) {
    auto first = std::make_unique<zptest::Daemon>();
    ASSERT_TRUE(first->Start()) << first->Output();
    {
        zptest::Agent victim;
        const std::string hostPid = std::to_string(victim.HostPid());
        // The first word of an agent's reply is the result code, "0" for success. The segment
        // gives the end of this process something to release, which the log line is then expected
        // to mention.
        ASSERT_EQ(zptest::Words(victim.Call("alloc 100 3"))[0], "0") << "a segment that only it holds";
        const std::string linuxPid = std::to_string(victim.LinuxPid());
        victim.Kill(SIGKILL);
        victim.Wait();
        const std::string line = "ended dead process " + linuxPid + " (host pid " + hostPid;
        ASSERT_TRUE(zptest::Eventually([&] { return first->Output().find(line) != std::string::npos; }))
            << first->Output();
        // One snapshot serves all the offsets below; Output() may grow between two calls.
        const std::string output = first->Output();
        // Narrows the text to the rest of this one line, so that ", killed): " in another
        // process's line cannot satisfy the checks.
        const std::string logged = output.substr(output.find(line),
                                                 output.find('\n', output.find(line)) - output.find(line));
        EXPECT_NE(logged.find(", killed): "), std::string::npos) << logged;
        EXPECT_NE(logged.find("segments released"), std::string::npos) << logged;
    }
    const pid_t killed = first->LinuxPid();
    const std::string ready = "ready: the keeper runs (host pid ", log = first->Output();
    ASSERT_NE(log.find(ready), std::string::npos) << log;
    // std::stoul stops at the first character that is not a digit, so whatever follows the number
    // in the log line drops away: "17, x" becomes 17 and then "17".
    const std::string killedHostPid = std::to_string(std::stoul(log.substr(log.find(ready) + ready.size())));
    first->Stop(SIGKILL);
    {
        // Ends the dead zorpd, wholly, before the next one starts. It is killed, not let exit: as
        // the instance's last process, an exit would remove the instance and the record with it.
        zptest::Agent newcomer;
        EXPECT_EQ(zptest::Words(newcomer.Call("waitended " + killedHostPid + " 10000"))[0], "0");
        newcomer.Kill(SIGKILL);
        newcomer.Wait();
    }
    // Started in the same instance after the newcomer is gone, so this zorpd finds what the killed
    // one left.
    zptest::Daemon second;
    ASSERT_TRUE(second.Start()) << second.Output();
    EXPECT_TRUE(zptest::Eventually([&] {
        return second.Output().find("recovered the instance: the previous zorpd (Linux pid " +
                                    std::to_string(killed)) != std::string::npos;
    })) << second.Output();
}

// Clients end all the time: one that exited is logged only with --verbose, whatever it released;
// a killed one always.
TEST_F(ProgramTest, ZorpdLogsAnExitedClientOnlyWhenVerbose) {
    // Both rounds do the same; what differs is the option and whether the exited client's line is
    // expected.
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "--verbose" : "by default");
        zptest::Daemon daemon({}, verbose ? std::vector<std::string>{"--verbose"} : std::vector<std::string>{});
        ASSERT_TRUE(daemon.Start()) << daemon.Output();
        // Both attach before either ends: a process that attaches ends the dead ones it finds
        // itself, and zorpd logs only the ends it makes.
        zptest::Agent clients[2];
        std::string lines[2];
        // The flag doubles as the index: clients[0] and lines[0] belong to the client that exits,
        // clients[1] and lines[1] to the one that is killed.
        for (const bool killed : {false, true}) {
            zptest::Agent &client = clients[killed];
            const uint16_t hostPid = client.HostPid();
            ASSERT_EQ(zptest::Words(client.Call("alloc 100 3"))[0], "0") << "it leaves a segment behind";
            // The text runs on to ", session " so that the host pid is matched whole: 12 does not
            // match a line about 123.
            lines[killed] = "ended dead process " + std::to_string(client.LinuxPid()) + " (host pid " +
                            std::to_string(hostPid) + ", session ";
        }
        // This order matters. With the killed client first, a missing line for the exited one
        // could merely mean that zorpd had not come to it yet.
        clients[0].Send("exit 0");
        clients[0].Wait();
        clients[1].Kill(SIGKILL);
        clients[1].Wait();
        // zorpd ends dead processes in the order it learns of their deaths: once the killed
        // client's line is there, the exited one has been ended too.
        ASSERT_TRUE(zptest::Eventually([&] { return daemon.Output().find(lines[1]) != std::string::npos; }))
            << daemon.Output();
        const std::string output = daemon.Output();
        const size_t killedLine = output.find(lines[1]);
        EXPECT_NE(output.substr(killedLine, output.find('\n', killedLine) - killedLine).find(", killed): "),
                  std::string::npos)
            << output;
        // Comparing with verbose checks both directions: the line must be there with the option
        // and must be absent without it.
        EXPECT_EQ(daemon.Output().find(lines[0]) != std::string::npos, verbose) << daemon.Output();
    }
}

// systemd's readiness protocol: one datagram "READY=1" to the socket that NOTIFY_SOCKET names.
TEST_F(ProgramTest, ReadinessReachesTheNotifySocket) {
    zptest::ScratchDirectory scratch("zorpd-notify");
    const std::string path = scratch.Path("notify");
    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array. The strict comparison leaves room for the terminating zero, which
    // the copy below includes through size() + 1.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The socket must be bound before zorpd starts: a datagram sent during the start then waits in
    // the socket's buffer until it is read below.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    zptest::Daemon daemon({"NOTIFY_SOCKET=" + path});
    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    pollfd wait{listener, POLLIN, 0};
    // Bounds the wait to 20 seconds; recv on its own would block for good if no message came.
    ASSERT_EQ(poll(&wait, 1, 20000), 1) << "no notify message";
    char message[256] = {};
    // One byte less than the zeroed buffer is read, so a zero remains at the end and the message
    // can be printed as a C string.
    const ssize_t length = recv(listener, message, sizeof message - 1, 0);
    ASSERT_GT(length, 0);
    EXPECT_NE(std::string(message, size_t(length)).find("READY=1"), std::string::npos) << message;
    close(listener);
}

// Walks through three failures that are silent by default: no zorpd, a module whose file does not
// exist, and a file that is there but is not a library. The calls without a keeper must come
// before the Daemon below starts.
TEST_F(ProgramTest, DebugSettingNamesAFailedModuleLoadAndAnAttachWithoutKeeper) {
    zptest::ScratchDirectory scratch("zorp-debug");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // program looks at it.
    std::ofstream(scratch.Path("libbroken.so")) << "not a library";
    const std::string libpath = "ZORP_LIBPATH=" + scratch.Path();
    const auto silent = zptest::Run({zptest::BuildPath("bin/zorpctl"), "list", "queues"});
    EXPECT_EQ(silent.err.find("zorp["), std::string::npos) << "silent without the setting: " << silent.err;
    const auto noKeeper = zptest::Run({zptest::BuildPath("bin/zorpctl"), "list", "queues"}, {"ZORP_DEBUG=1"});
    EXPECT_NE(noKeeper.err.find("zorp[" + instance_ + "]: no keeper serves the instance ("), std::string::npos)
        << noKeeper.err;

    zptest::Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    const std::string zpsubcom = zptest::BuildPath("bin/zpsubcom");
    // Registering succeeds for both names although neither module can be loaded; the failure
    // appears at LOAD.
    ASSERT_EQ(zptest::Run({zpsubcom, "REGISTER", "gone", "nosuchmodule", "proc"}).status, 0);
    ASSERT_EQ(zptest::Run({zpsubcom, "REGISTER", "bad", "broken", "proc"}).status, 0);
    // Without ZORP_DEBUG the exit status is the sole sign of the failure: it carries the result
    // code, and standard error stays empty.
    const auto quiet = zptest::Run({zpsubcom, "LOAD", "gone"}, {libpath});
    EXPECT_EQ(quiet.status, HandlerLoadFailed);
    EXPECT_EQ(quiet.err, "");

    const auto missing = zptest::Run({zpsubcom, "LOAD", "gone"}, {libpath, "ZORP_DEBUG=1"});
    EXPECT_EQ(missing.status, HandlerLoadFailed);
    // The expected text fixes the order of the search: the upper-cased name in the ZORP_LIBPATH
    // directory, the same with "lib" in front, then the build's own lib directory.
    EXPECT_NE(missing.err.find("cannot load module NOSUCHMODULE: looked in " + scratch.Path("NOSUCHMODULE.so") + ", " +
                               scratch.Path("libNOSUCHMODULE.so") + ", " + zptest::BuildPath("lib/NOSUCHMODULE.so")),
              std::string::npos)
        << missing.err;
    EXPECT_NE(missing.err.find(": no such file\n"), std::string::npos) << missing.err;
    EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << "one line per failed load";

    const auto broken = zptest::Run({zpsubcom, "LOAD", "bad"}, {libpath, "ZORP_DEBUG=1"});
    EXPECT_EQ(broken.status, HandlerLoadFailed);
    EXPECT_NE(broken.err.find("cannot load module BROKEN: looked in "), std::string::npos) << broken.err;
    // The module is reported as BROKEN, yet the file is libbroken.so, so this also requires the
    // search to try the lower-case name.
    EXPECT_NE(broken.err.find(scratch.Path("libbroken.so") + ": "), std::string::npos)
        << "the loader's own error names the file: " << broken.err;
}

// At the manual's level, warnings: below it, mandoc also reports every SEE ALSO page that the
// machine's manual path lacks, which an uninstalled tree always does.
TEST(ManualTest, ZorpctlPagePassesMandocLint) {
    const auto lint = zptest::Run(
        {"mandoc", "-T", "lint", "-W", "warning", std::string(ZORP_SOURCE_DIR) + "/man/zorpctl.1"});
    // Both streams are joined so that a complaint on either one fails the test and is shown.
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out + lint.err, "");
}

} // namespace

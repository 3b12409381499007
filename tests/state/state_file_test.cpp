// zorpd --state FILE across real processes: the instance's queues, registrations by module and
// macros written at a clean stop and loaded into the instance a later zorpd makes (the instance
// removed in between, as by a reboot); a write cut short; files refused; an instance of another
// build removed, or refused while a process of it is attached.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/crc32c.h"
#include "host/control.h"
#include "state/state_format.h"
#include "support/harness.h"

namespace {

using namespace zptest;
using namespace std::chrono_literals;

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// An agent that ends by itself, so that the instance goes with its last process.
void Leave(Agent &agent) {
    agent.Send("exit 0");
    agent.Wait();
}

// True once zorpd's log has the text (its log lines are written by a thread of their own).
bool Logged(Daemon &daemon, const std::string &text) {
    return Eventually([&] { return daemon.Output().find(text) != std::string::npos; }, std::chrono::seconds(5));
}

// The value of "word=VALUE" in a reply.
std::string Field(const std::string &reply, const std::string &word) {
    for (const std::string &w : Words(reply))
        if (w.rfind(word + "=", 0) == 0) return w.substr(word.size() + 1);
    return "";
}

// The columns of a zorpctl listing that do not name processes or sessions, which differ after a
// reboot: the first `columns` of each line.
std::string Listing(const std::string &what, size_t columns) {
    const RunResult run = zptest::Run({BuildPath("bin/zorpctl"), "list", what});
    std::istringstream lines(run.out);
    std::string line, kept;
    while (std::getline(lines, line)) {
        const auto words = Words(line);
        for (size_t i = 0; i < words.size() && i < columns; ++i) kept += words[i] + " ";
        kept += "\n";
    }
    return std::to_string(run.status) + "\n" + kept;
}

class StateFileTest : public InstanceTest {
protected:
    StateFileTest() : dir_("zorp-state") {}
    std::string StatePath() const { return dir_.Path("instance.state"); }
    std::vector<std::string> StateOption() const { return {"--state", StatePath()}; }
    // The instance's files are gone, as after a reboot (every process of it has ended).
    void WaitForNoInstance() {
        ASSERT_TRUE(Eventually([&] { return InstanceFiles(instance_).empty(); }))
            << "left: " << Joined(InstanceFiles(instance_));
    }
    // A small state written by a zorpd that stops: one queue "KEPT" of 50 elements.
    void WriteSmallState() {
        Daemon daemon({}, StateOption());
        ASSERT_TRUE(daemon.Start());
        {
            Agent client;
            ASSERT_EQ(Code(client.Call("qcreate KEPT 251")), "0");
            ASSERT_EQ(client.Call("stfill KEPT 50 0 3"), "0 50");
            Leave(client);
        }
        ASSERT_EQ(daemon.Stop(), 0);
        WaitForNoInstance();
    }
    ScratchDirectory dir_;
};

TEST(StateFormat, Crc32cIsTheCastagnoliChecksum) {
    EXPECT_EQ(zorp::Crc32c("123456789", 9), 0xE3069283u);
    // Continued over a second part, it is the checksum of both.
    EXPECT_EQ(zorp::Crc32c("56789", 5, zorp::Crc32c("1234", 4)), 0xE3069283u);
}

// Queues of each kind with 10,500 elements (some reserved by a client that is still attached at
// the stop), registrations by module of each kind beside address registrations, and macros in
// both positions: after the reboot every element comes back byte for byte, in order, with the
// stamp it was added with, and the registrations by module and the macros are as they were.
TEST_F(StateFileTest, RoundTripAcrossAReboot) {
    WriteFile(dir_.Path("one.zrp"), "say 'one'\n");
    WriteFile(dir_.Path("two.zrp"), "say 'two'\nsay 'more'\n");
    std::string reserved, generated, before;
    {
        Daemon daemon({}, StateOption());
        ASSERT_TRUE(daemon.Start());
        EXPECT_TRUE(Logged(daemon, "no state file " + StatePath() + " yet")) << daemon.Output();
        Agent client, reserver;
        ASSERT_EQ(Code(client.Call("qcreate FIFO 251")), "0");
        ASSERT_EQ(Code(client.Call("qcreate LIFO 251")), "0");
        const auto made = Words(client.Call("qcreate - 251"));
        ASSERT_EQ(made.size(), 3u);
        generated = made[1];
        ASSERT_EQ(client.Call("stfill FIFO 6000 0 1"), "0 6000");
        ASSERT_EQ(client.Call("stfill LIFO 4000 1 2"), "0 4000");
        ASSERT_EQ(client.Call("stfill " + generated + " 500 0 3"), "0 500");
        ASSERT_EQ(client.Call("qadd SESSION lost 0"), "0"); // a session queue: not kept
        reserved = reserver.Call("streserve FIFO 3");
        ASSERT_EQ(Words(reserved).size(), 4u) << reserved;
        ASSERT_EQ(client.Call("fn-register FIRSTFN MODULEA PROCA"), "0");
        ASSERT_EQ(client.Call("fn-register SECONDFN /opt/lib/libb.so ProcB"), "0");
        ASSERT_EQ(client.Call("fn-register-addr BYADDRESS"), "0");
        ASSERT_EQ(client.Call("hreg sub SUBA MODX PROCX 1 areaA"), "0");
        ASSERT_EQ(client.Call("hreg sub SUBB MODY PROCY 0 areaB"), "0");
        ASSERT_EQ(client.Call("hreg sub SUBADDR - - 1"), "0");
        ASSERT_EQ(client.Call("hreg exit EXITA MODZ PROCZ 2 areaE"), "0");
        ASSERT_EQ(client.Call("mchange ONE " + dir_.Path("one.zrp") + " 2"), "0");
        ASSERT_EQ(client.Call("mchange TWO " + dir_.Path("two.zrp") + " 1"), "0");
        ASSERT_EQ(Code(client.Call("mexec ONE " + dir_.Path("one.before"))), "0");
        ASSERT_EQ(Code(client.Call("mexec TWO " + dir_.Path("two.before"))), "0");
        before = Listing("functions", 4) + Listing("handlers", 4) + Listing("exits", 4) + Listing("macros", 3);
        ASSERT_NE(before.find("BYADDRESS address"), std::string::npos) << before;
        ASSERT_NE(before.find("SUBADDR - -"), std::string::npos) << before;
        ASSERT_EQ(daemon.Stop(), 0);
        Leave(client);
        Leave(reserver);
        EXPECT_TRUE(Logged(daemon, "wrote the state file " + StatePath() +
                                       ": 3 queues with 10500 elements, "
                                       "2 functions, 2 subcommand handlers, 1 exit handler, 2 macros"))
            << daemon.Output();
    }
    WaitForNoInstance();
    struct stat st {};
    ASSERT_EQ(stat(StatePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The loads' stamps would be of a later second than any element's.
    std::this_thread::sleep_for(1100ms);

    Daemon daemon({}, StateOption());
    ASSERT_TRUE(daemon.Start());
    EXPECT_TRUE(Logged(daemon, "loaded the state file " + StatePath() + ": 3 queues with 10500 elements"))
        << daemon.Output();
    Agent client;
    const std::string restart = Words(client.Call("stnow"))[1];
    // As before, in the same order, but for the registrations by address.
    const std::string kept =
        "0\nNAME KIND MODULE PROCEDURE \nSECONDFN module /opt/lib/libb.so PROCB \n"
        "FIRSTFN module MODULEA PROCA \n"
        "0\nNAME MODULE PROCEDURE DROP \nSUBB MODY PROCY any \nSUBA MODX PROCX owner \n"
        "0\nNAME MODULE PROCEDURE DROP \nEXITA MODZ PROCZ none \n"
        "0\nNAME SIZE POSITION \nTWO 33 1 \nONE 22 2 \n";
    EXPECT_EQ(Listing("functions", 4) + Listing("handlers", 4) + Listing("exits", 4) + Listing("macros", 3), kept);
    EXPECT_EQ(client.Call("hquery sub SUBA MODX"), "0 1 areaA");
    EXPECT_EQ(client.Call("hquery exit EXITA MODZ"), "0 1 areaE");
    EXPECT_EQ(client.Call("fn-query BYADDRESS"), "30");
    ASSERT_EQ(Code(client.Call("mexec ONE " + dir_.Path("one.after"))), "0");
    ASSERT_EQ(Code(client.Call("mexec TWO " + dir_.Path("two.after"))), "0");
    EXPECT_EQ(ReadFile(dir_.Path("one.after")), ReadFile(dir_.Path("one.before")));
    EXPECT_EQ(ReadFile(dir_.Path("two.after")), ReadFile(dir_.Path("two.before")));
    EXPECT_EQ(client.Call("qpull SESSION 0"), "8");

    struct Expected {
        std::string queue, count, order, seed;
    };
    for (const Expected &q : {Expected{"FIFO", "6000", "0", "1"}, Expected{"LIFO", "4000", "1", "2"},
                              Expected{generated, "500", "0", "3"}}) {
        SCOPED_TRACE(q.queue);
        const std::string drained = client.Call("stdrain " + q.queue + " " + q.count + " " + q.order + " " + q.seed);
        EXPECT_EQ(Field(drained, "pulled"), q.count) << drained;
        EXPECT_EQ(Field(drained, "wrong"), "0") << drained;
        EXPECT_EQ(Field(drained, "monotonic"), "1") << drained;
        EXPECT_LT(std::stoull(Field(drained, "latest")), std::stoull(restart)) << drained;
        // The reserved elements lead, with the stamps their reserver saw.
        if (q.queue == "FIFO") {
            const auto keys = Words(reserved);
            EXPECT_EQ(Field(drained, "first"), keys[1] + "," + keys[2] + "," + keys[3]);
        }
    }
}

// A client attached through a clean stop keeps the instance in memory, with nothing kept: the
// next zorpd loads the file all the same, or the stop after it would write an empty state over
// it.  A zorpd killed while it writes the file (half of it written) leaves the previous file
// whole, and the next zorpd loads it.
TEST_F(StateFileTest, AWriteCutShortLeavesThePreviousFile) {
    ASSERT_NO_FATAL_FAILURE(WriteSmallState());
    {
        Daemon first({}, StateOption());
        ASSERT_TRUE(first.Start());
        Agent holder;
        ASSERT_EQ(Code(holder.Call("pid")), "0");
        Daemon second({"ZORP_FAULTS=DosWrite:2:kill"}, StateOption());
        ASSERT_EQ(first.Stop(), 0);
        const std::string previous = ReadFile(StatePath());
        ASSERT_TRUE(second.Start());
        EXPECT_TRUE(Logged(second, "loaded the state file " + StatePath() + ": 1 queue with 50 elements"))
            << second.Output();
        // The second zorpd is killed at its second write of 32 KiB, in the middle of its file.
        ASSERT_EQ(Code(holder.Call("qcreate OTHER 251")), "0");
        ASSERT_EQ(holder.Call("stfill OTHER 2000 0 9"), "0 2000");
        const int status = second.Stop();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << "\n" << second.Output();
        EXPECT_EQ(ReadFile(StatePath()), previous);
        EXPECT_EQ(ReadFile(StatePath() + ".new").size(), 32768u); // the part written
        Leave(holder);
    }
    WaitForNoInstance();
    Daemon daemon({}, StateOption());
    ASSERT_TRUE(daemon.Start());
    EXPECT_TRUE(Logged(daemon, "loaded the state file " + StatePath() + ": 1 queue with 50 elements"))
        << daemon.Output();
    Agent client;
    EXPECT_EQ(Field(client.Call("stdrain KEPT 50 0 3"), "pulled"), "50");
    EXPECT_EQ(Code(client.Call("qquery OTHER")), "9");
}

// A kept instance that a zorpd takes up holds what is newer than the file: the file is not
// loaded over it (its queue would be made twice, its elements doubled).
TEST_F(StateFileTest, AKeptInstanceTakenUpIsNotLoadedOver) {
    ASSERT_NO_FATAL_FAILURE(WriteSmallState());
    {
        std::vector<std::string> keep = StateOption();
        keep.push_back("--keep");
        Daemon first({}, keep);
        ASSERT_TRUE(first.Start());
        ASSERT_EQ(first.Stop(), 0);
    }
    Daemon second({}, StateOption());
    ASSERT_TRUE(second.Start());
    EXPECT_TRUE(Logged(second, "the kept instance was taken up: the state file " + StatePath() + " is not loaded"))
        << second.Output();
    Agent client;
    EXPECT_EQ(client.Call("qquery KEPT"), "0 50");
}

// A file of another user (by its owner or by its header), of another format version, damaged in
// any checksummed part or truncated is refused by name: zorpd exits with status 1 before its
// ready line, having loaded nothing.
TEST_F(StateFileTest, RefusesFilesItCannotTrust) {
    ASSERT_NO_FATAL_FAILURE(WriteSmallState());
    const std::string good = ReadFile(StatePath());
    ASSERT_GT(good.size(), sizeof(zorp::StateFileHeader) + 100);
    // The header changed and its checksum made anew, so that only the change tells.
    auto withHeader = [&](size_t offset, uint32_t value) {
        std::string bytes = good;
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        const uint32_t crc = zorp::Crc32c(bytes.data(), offsetof(zorp::StateFileHeader, headerCrc));
        std::memcpy(bytes.data() + offsetof(zorp::StateFileHeader, headerCrc), &crc, sizeof crc);
        return bytes;
    };
    auto flipped = [&](size_t offset) {
        std::string bytes = good;
        bytes[offset] = char(bytes[offset] ^ 0x40);
        return bytes;
    };
    const size_t firstPayload = sizeof(zorp::StateFileHeader) + sizeof(zorp::SectionHeader);
    struct Case {
        const char *what;
        std::string bytes;
        bool foreignOwner;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"another owner", good, true, "it belongs to user 4242, not to user " + std::to_string(geteuid())},
        {"another user's state", withHeader(offsetof(zorp::StateFileHeader, uid), 4242), false,
         "it holds the state of user 4242"},
        {"another version", withHeader(offsetof(zorp::StateFileHeader, version), 2), false,
         "it has format version 2, this zorpd reads version 1"},
        {"header damaged", flipped(20), false, "it is damaged (the header's checksum does not match)"},
        {"element damaged", flipped(firstPayload + 40), false,
         "it is damaged (the checksum of the queues section does not match)"},
        {"section header damaged", flipped(sizeof(zorp::StateFileHeader) + 4), false,
         "it is damaged (the checksum of the queues section does not match)"},
        {"last section damaged", flipped(good.size() - 1), false,
         "it is damaged (the checksum of the macros section does not match)"},
        {"truncated", good.substr(0, good.size() - 9), false, "it is truncated"},
        {"only a header", good.substr(0, 30), false, "it is truncated"},
        {"not a state file", std::string(200, 'x'), false, "it is not a zorpd state file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_.Path("case.state");
        unlink(path.c_str());
        WriteFile(path, c.bytes);
        if (c.foreignOwner) {
            ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
        }
        const RunResult run = zptest::Run({BuildPath("bin/zorpd"), "--state", path});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out.find("ready"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("refusing the state file " + path + ": " + c.reason), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("loaded"), std::string::npos) << run.err;
        WaitForNoInstance();
    }
    // The good file still loads.
    Daemon daemon({}, StateOption());
    ASSERT_TRUE(daemon.Start());
    Agent client;
    EXPECT_EQ(client.Call("qquery KEPT"), "0 50");
}

// An instance made by another build (its control file's header says another layout version):
// refused while a process holds its liveness lock, removed once none does, and then the state
// file is loaded into the instance made afresh.
TEST_F(StateFileTest, ReplacesAnInstanceOfAnotherBuild) {
    ASSERT_NO_FATAL_FAILURE(WriteSmallState());
    const std::string prefix = SharedMemoryDirectory() + "/zorp-" + std::to_string(geteuid()) + "-" + instance_ + "-";
    struct {
        uint64_t magic;
        uint32_t layoutVersion, regionSize;
    } header{zphost::ControlMagic, zphost::LayoutVersion + 1000, uint32_t(sizeof(zphost::ControlRegion))};
    std::string control(sizeof(zphost::ControlRegion), '\0');
    std::memcpy(control.data(), &header, sizeof header);
    WriteFile(prefix + "control", control);
    chmod((prefix + "control").c_str(), 0600);
    const int lock = open((prefix + "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    struct flock live {};
    live.l_type = F_WRLCK;
    live.l_whence = SEEK_SET;
    live.l_start = zphost::SlotLockBase + 3;
    live.l_len = 1;
    ASSERT_EQ(fcntl(lock, F_OFD_SETLK, &live), 0);

    const std::string other = std::to_string(zphost::LayoutVersion + 1000);
    const RunResult refused = zptest::Run({BuildPath("bin/zorpd"), "--state", StatePath()});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("has layout version " + other), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("while processes of it are attached"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadFile(prefix + "control"), control);

    close(lock); // its last process is gone
    Daemon daemon({}, StateOption());
    ASSERT_TRUE(daemon.Start());
    EXPECT_TRUE(Logged(daemon, "removed the instance of another build (layout version " + other + ")"))
        << daemon.Output();
    EXPECT_TRUE(Logged(daemon, "loaded the state file " + StatePath() + ": 1 queue with 50 elements"))
        << daemon.Output();
    Agent client;
    const std::string drained = client.Call("stdrain KEPT 50 0 3");
    EXPECT_EQ(Field(drained, "pulled") + " " + Field(drained, "wrong"), "50 0") << drained;
}

} // namespace

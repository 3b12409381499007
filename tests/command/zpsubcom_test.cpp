// The zpsubcom program run against a real zorpd: exit statuses, the listing and its messages.
#include <string>
#include <vector>

#include "handlers/handler_fixture.h"

namespace zptest {
namespace {

// Only supplies an address to register; the tests here look at the registration and not at the
// return value.
uint16_t LocalHandler(void *, void *, void *) { return 1; }

// Each call is a process of its own, so what a later call finds was kept in the registry and not
// in the program.
RunResult Zpsubcom(std::vector<std::string> args) {
    args.insert(args.begin(), BuildPath("bin/zpsubcom"));
    return Run(args);
}

using ZpsubcomTest = HandlerTest;

TEST_F(ZpsubcomTest, RegisterThenQueryListsTheEntry) {
    const RunResult registered = Zpsubcom({"REGISTER", "edit", "editor", "editproc"});
    EXPECT_EQ(registered.status, 0) << registered.err;
    EXPECT_EQ(registered.out + registered.err, "");

    const std::vector<Listed> list = ListRegistry();
    ASSERT_EQ(list.size(), 1u);
    const Listed &entry = list[0];
    // The names were given in lower case and are listed in upper case.
    EXPECT_EQ(Names(list), std::vector<std::string>{"EDIT/EDITOR/EDITPROC"});
    EXPECT_EQ(entry.drop, 0);
    // Compares all eight bytes by count, because a plain C string would end at the first zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(entry.userArea), 8), std::string(8, '\0'));
    // The registering process has already exited here, so the entry outlives it.
    EXPECT_NE(entry.pid, Self().pid) << "registered by the zpsubcom process";

    const RunResult query = Zpsubcom({"QUERY"});
    EXPECT_EQ(query.status, 0);
    const std::string dots(50, '.');
    // Values in the left column are right-aligned to 12 characters: EDIT gets 8 spaces, and a
    // session number of 3 digits gets 9. Lines end in CR LF.
    EXPECT_EQ(query.out, dots +
                             "\r\n"
                             "name   :        EDIT          procaddr:0\r\n"
                             "dllname:      EDITOR          modhand :0\r\n"
                             "dllproc:    EDITPROC          drop    :0\r\n"
                             "Session:" +
                             std::string(12 - std::to_string(entry.session).size(), ' ') +
                             std::to_string(entry.session) + "          Pid     :" + std::to_string(entry.pid) +
                             "\r\n" + dots + "\r\n");
    EXPECT_EQ(query.err, "");
}

TEST_F(ZpsubcomTest, ExitStatusIsTheResultCode) {
    HandlerEntry mine = Block("MINE", nullptr, nullptr, 0, reinterpret_cast<void *>(&LocalHandler));
    ASSERT_EQ(ZPSUBCOMREGISTER(&mine), HandlerOk);
    struct Step {
        std::vector<std::string> args;
        int status;
    };
    // The steps build on each other, so their order matters. The same name and module again gives
    // 30 and adds nothing; the same name with another module gives 10 but is registered, which is
    // why LOAD edit then tries OTHER. The first DROP removes EDITOR, the next removes OTHER, and
    // the third finds nothing and gives 30.
    const Step steps[] = {
        {{"QUERY"}, 0}, // a listing also exits 0
        {{"register", "edit", "editor", "editproc"}, 0},
        {{"REGISTER", "Edit", "EDITOR", "otherproc"}, 30},
        {{"Register", "EDIT", "other", "editproc"}, 10},
        {{"Query", "edit"}, 0},
        {{"QUERY", "edit", "editor", "extra"}, 0},
        {{"QUERY", "nothere"}, 30},
        {{"query", "mine"}, 30}, // another process's registration by address
        {{"DROP", "mine"}, 40},
        {{"LOAD", "edit"}, 50}, // newest module registration: OTHER, not found
        {{"LOAD", "edit", "missing"}, 30},
        {{"REGISTER", "ft", "handlertest", "fortytwohandler"}, 0},
        {{"load", "FT"}, 0},
        {{"dRoP", "edit", "editor", "extra"}, 0},
        {{"DROP", "edit"}, 0},
        {{"DROP", "edit"}, 30},
        {{"QUERY", "edit"}, 30},
    };
    for (const Step &step : steps) {
        const RunResult run = Zpsubcom(step.args);
        std::string line;
        for (const std::string &arg : step.args) line += arg + " ";
        EXPECT_EQ(run.status, step.status) << line << run.err;
        // Failing result codes print nothing either; the status alone carries them.
        EXPECT_EQ(run.err, "") << line;
    }
    // MINE is still there because DROP was refused with 40 from another process.
    EXPECT_EQ(Names(ListRegistry()), (std::vector<std::string>{"FT/HANDLERTEST/FORTYTWOHANDLER", "MINE/-/-"}));
}

TEST_F(ZpsubcomTest, IncompleteOrUnknownCommandLinesShowTheirMessage) {
    struct Case {
        std::vector<std::string> args;
        const char *number; // which message (its texts differ: the number itself is not shown)
        const char *advice; // part of its text
    };
    // Keywords match in any case but only as a whole: QUER and QUERYX are unknown, while a bare
    // register or Load gets the advice for its own command.
    const Case cases[] = {
        {{}, "115", "65535 = 255"},
        {{"QUER"}, "115", "Type one of"},
        {{"QUERYX", "edit"}, "115", "Type one of"},
        {{"", "edit"}, "115", "Type one of"},
        {{"REGISTER", "edit", "editor"}, "116", "REGISTER needs"},
        {{"register"}, "116", "REGISTER needs"},
        {{"DROP"}, "117", "DROP needs"},
        {{"Load"}, "118", "LOAD needs"},
    };
    for (const Case &c : cases) {
        const RunResult run = Zpsubcom(c.args);
        // An exit status keeps only the low 8 bits, so 65535 arrives as 255.
        EXPECT_EQ(run.status, 255) << c.number;
        EXPECT_NE(run.err.find(c.advice), std::string::npos) << c.number << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.number;
    }
    EXPECT_TRUE(ListRegistry().empty()) << "nothing may be registered by an incomplete command";
}

// Without zorpd the library is unavailable: 1004 shows as 236, and a listing still exits 0.
TEST_F(InstanceTest, ZpsubcomWithoutKeeperExits236) {
    // 1004 is 3 * 256 + 236, and the mask keeps the 236 that the exit status can hold.
    EXPECT_EQ(Zpsubcom({"REGISTER", "edit", "editor", "editproc"}).status, HandlerApiUnavailable & 0xFF);
    EXPECT_EQ(Zpsubcom({"DROP", "edit"}).status, HandlerApiUnavailable & 0xFF);
    const RunResult listing = Zpsubcom({"QUERY"});
    // Status 0 does not show that a keeper answered, so the empty output is checked as well.
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(listing.out, "");
}

} // namespace
} // namespace zptest

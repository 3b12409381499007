// Queue names: the rules of ordinary names, and how session-form names are parsed and range-checked.
#include <cstring>

#include "queues/queue_fixture.h"
#include "queues/queue_names.h"

namespace {

using namespace zqtest;

// An empty `used` stands for a null result: the loops turn a null pointer into an empty string
// before they compare.
struct NameCase {
    std::string name;
    bool valid;
    std::string used; // the name the operation goes on with
};

using QueueNameRules = zptest::InstanceTest;

TEST_F(QueueNameRules, OrdinaryNames) {
    // Valid names come back in upper case, so "session" is used as "SESSION". The two long entries
    // fix the limit: 250 characters pass, 251 are refused.
    const NameCase cases[] = {
        {"myQueue.1", true, "MYQUEUE.1"},
        {"q?!_.9z", true, "Q?!_.9Z"},
        {"session", true, "SESSION"},
        {std::string(250, 'a'), true, std::string(250, 'A')},
        {std::string(251, 'a'), false, ""},
        {"", false, ""},
        {"my queue", false, ""},
        {"a\\b", false, ""},
        {"tab\there", false, ""},
        {"caf\xc3\xa9", false, ""},
    };
    for (const auto &c : cases) {
        char buffer[zorp::NameBufferSize];
        const char *used = nullptr;
        EXPECT_EQ(zorp::CheckQueueName(c.name.c_str(), buffer, &used), c.valid ? 1 : 0) << c.name;
        EXPECT_EQ(used ? std::string(used) : std::string(), c.used) << c.name;
    }
    char buffer[zorp::NameBufferSize];
    // Starting at `buffer` instead of null makes the last check meaningful: the pointer is null
    // afterwards only if the call itself stored null there.
    const char *used = buffer;
    EXPECT_EQ(zorp::CheckQueueName(nullptr, buffer, &used), 1) << "a null name is valid where allowed";
    EXPECT_EQ(used, nullptr);
}

TEST_F(QueueNameRules, AnyNameAcceptsTheSessionFormUnchanged) {
    // The prefix takes 17 characters, so 17 + 234 digits gives the 251 that are one too many. The
    // prefix must be in upper case and end in a backslash; otherwise its backslashes make it an
    // invalid ordinary name.
    const NameCase cases[] = {
        {"myQ", true, "MYQ"},
        {"\\ZPQUEUE\\SESSION\\3\\1", true, "\\ZPQUEUE\\SESSION\\3\\1"},
        {"\\ZPQUEUE\\SESSION\\junk", true, "\\ZPQUEUE\\SESSION\\junk"}, // the rest is checked later
        {"\\zpqueue\\session\\3", false, ""},
        {"\\ZPQUEUE\\SESSION", false, ""},
        {"\\ZPQUEUE\\SESSION\\" + std::string(234, '1'), false, ""}, // 251 characters
    };
    for (const auto &c : cases) {
        char buffer[zorp::NameBufferSize];
        const char *used = nullptr;
        EXPECT_EQ(zorp::CheckAnyQueueName(c.name.c_str(), buffer, &used), c.valid ? 1 : 0) << c.name;
        EXPECT_EQ(used ? std::string(used) : std::string(), c.used) << c.name;
    }
    char buffer[zorp::NameBufferSize];
    const char *used = buffer;
    // Unlike CheckQueueName, this check refuses a null name, yet it still sets `used` to null.
    EXPECT_EQ(zorp::CheckAnyQueueName(nullptr, buffer, &used), 0);
    EXPECT_EQ(used, nullptr);
}

using QueueSessionNames = QueueTest;

TEST_F(QueueSessionNames, SessionFormsAreParsedAndRangeChecked) {
    zptest::Agent agent;
    // QueueNotRegistered means that the name was parsed and its numbers were in range but no such
    // queue exists; QueueBadName means that it failed before that. The pairs 999/1000 and 3/4 sit
    // on either side of the two limits.
    const std::pair<std::string, std::string> cases[] = {
        {"\\ZPQUEUE\\SESSION\\3\\0", ReplyText(QueueOk)},
        {"\\ZPQUEUE\\SESSION\\3", ReplyText(QueueOk)}, // no queue number: the session queue
        {"\\ZPQUEUE\\SESSION\\", ReplyText(QueueOk)},  // the prefix alone: session 0
        {"\\ZPQUEUE\\SESSION\\0\\0", ReplyText(QueueOk)},
        {"\\ZPQUEUE\\SESSION\\3\\1", ReplyText(QueueNotRegistered)}, // never created
        {"\\ZPQUEUE\\SESSION\\3\\999", ReplyText(QueueNotRegistered)},
        {"\\ZPQUEUE\\SESSION\\3\\1000", ReplyText(QueueBadName)},
        {"\\ZPQUEUE\\SESSION\\4", ReplyText(QueueBadName)}, // above the 3 sessions
        {"\\ZPQUEUE\\SESSION\\3\\1\\", ReplyText(QueueBadName)},
        {"\\ZPQUEUE\\SESSION\\3x\\1", ReplyText(QueueBadName)},
        {"\\ZPQUEUE\\SESSION\\3\\1x", ReplyText(QueueBadName)},
        {"\\zpqueue\\session\\3", ReplyText(QueueBadName)},
        {"NOTCREATED", ReplyText(QueueNotRegistered)},
        {"bad\\name", ReplyText(QueueBadName)},
    };
    for (const auto &[name, code] : cases) EXPECT_EQ(Code(agent.Call("qquery " + name)), code) << name;
}

TEST_F(QueueSessionNames, SessionInAnyCaseIsTheCallersSessionQueue) {
    zptest::Agent agent;
    const std::string own = SessionQueue(SessionOf(agent));
    ASSERT_EQ(agent.Call("qadd session a 0"), "0");
    ASSERT_EQ(agent.Call("qadd Session b 0"), "0");
    EXPECT_EQ(agent.Call("qquery " + own), "0 2");
    EXPECT_EQ(agent.Call("qquery SESSION"), "0 2");
    // Pulling once by each name, in the order of the adds, shows that both names lead to one queue
    // and not to two queues with equal counts.
    EXPECT_EQ(Word(agent.Call("qpull " + own + " 0"), 1), "a");
    EXPECT_EQ(Word(agent.Call("qpull SESSION 0"), 1), "b");

    zptest::Agent other({}, true); // another session has a session queue of its own
    // The checks below prove nothing if both agents share a session, so the test stops here in
    // that case.
    ASSERT_NE(SessionOf(other), SessionOf(agent));
    ASSERT_EQ(other.Call("qadd SESSION c 0"), "0");
    EXPECT_EQ(agent.Call("qquery SESSION"), "0 0");
    // The element that SESSION did not show to `agent` is still within its reach through the full
    // name of the other session's queue.
    EXPECT_EQ(Word(agent.Call("qpull " + SessionQueue(SessionOf(other)) + " 0"), 1), "c");
}

} // namespace

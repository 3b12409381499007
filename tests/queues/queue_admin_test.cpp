// Creating, deleting and counting queues; the queue segment's limits.
#include "queues/queue_fixture.h"

namespace {

using namespace zqtest;
using QueueAdmin = QueueTest;

// Drives the queue calls from agent processes, because queue numbers belong to a session and
// blocking pulls need a second process. Each command returns a line of words that starts with the
// result code, and tests follow an operation with qquery, qheader or qspace to see what it left
// behind. Refused calls must leave no queue, name or number in use, which later creates reveal
// through the number they get. The last tests fill the queue segment and use up a session's
// numbers.
TEST_F(QueueAdmin, CreateGivesRequestedOrGeneratedNames) {
    zptest::Agent agent;
    const std::string s = SessionOf(agent);
    EXPECT_EQ(agent.Call("qcreate - 64"), "0 S" + s + "Q1 0");
    EXPECT_EQ(agent.Call("qcreate - 64"), "0 S" + s + "Q2 0");
    EXPECT_EQ(agent.Call("qcreate myq 64"), "0 MYQ 0");
    // Named queues use up numbers too: MYQ took number 3, so the generated name ends in Q4. The
    // last word of the reply is 1 when the requested name was taken.
    EXPECT_EQ(agent.Call("qcreate MyQ 64"), "0 S" + s + "Q4 1") << "a taken name gives a generated one";
    // The last case offers a 300-byte buffer for 251 characters, so it is the name that is refused
    // and not the buffer.
    const std::pair<std::string, std::string> refused[] = {
        {"qcreate session 64", ReplyText(QueueBadName) + " - 0"},
        {"qcreate SESSION 64", ReplyText(QueueBadName) + " - 0"},
        {"qcreate bad\\name 64", ReplyText(QueueBadName) + " - 0"},
        {"qcreate " + std::string(251, 'x') + " 300", ReplyText(QueueBadName) + " - 0"},
    };
    for (const auto &[command, reply] : refused) EXPECT_EQ(agent.Call(command), reply) << command;
    // Number 3 reaches MYQ although its name has no number in it. Number 5 must be unknown, since
    // none of the refused creates may use one up.
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(agent.Call("qquery " + SessionQueue(s, n)), "0 0");
    EXPECT_EQ(agent.Call("qquery " + SessionQueue(s, 5)), ReplyText(QueueNotRegistered) + " 0");
}

TEST_F(QueueAdmin, BufferMustHoldTheNameAndItsNul) {
    zptest::Agent agent;
    const std::string name = "S" + SessionOf(agent) + "Q1";
    // The buffer is one byte short, with room for the characters but not the NUL. In a session 5,
    // S5Q1 would need 5 bytes and be refused with 4.
    EXPECT_EQ(agent.Call("qcreate - " + std::to_string(name.size())), ReplyText(QueueBufferTooSmall) + " - 0");
    EXPECT_EQ(agent.Call("qquery " + name), ReplyText(QueueNotRegistered) + " 0") << "nothing was created";
    EXPECT_EQ(agent.Call("qcreate abc 3"), ReplyText(QueueBufferTooSmall) + " - 0");
    EXPECT_EQ(agent.Call("qquery ABC"), ReplyText(QueueNotRegistered) + " 0");
    // The name still ends in Q1, so neither failed create used up a number.
    EXPECT_EQ(agent.Call("qcreate - " + std::to_string(name.size() + 1)), "0 " + name + " 0");
}

TEST_F(QueueAdmin, DeletedNumberIsReusedInOrder) {
    zptest::Agent agent;
    const std::string s = SessionOf(agent);
    for (int n = 1; n <= 3; ++n) ASSERT_EQ(Code(agent.Call("qcreate - 64")), "0");
    ASSERT_EQ(agent.Call("qadd S" + s + "Q3 third 0"), "0");
    // The name is given in lower case, so deleting ignores case as well.
    ASSERT_EQ(agent.Call("qdelete s" + s + "q2"), "0");
    EXPECT_EQ(agent.Call("qquery " + SessionQueue(s, 2)), ReplyText(QueueNotRegistered) + " 0");
    // The lowest free number is taken first: 2 fills the gap, and the next create skips 3, still
    // in use, and gets 4.
    EXPECT_EQ(agent.Call("qcreate - 64"), "0 S" + s + "Q2 0");
    EXPECT_EQ(agent.Call("qcreate - 64"), "0 S" + s + "Q4 0");
    EXPECT_EQ(agent.Call("qquery " + SessionQueue(s, 3)), "0 1") << "queue 3 kept its element";
}

TEST_F(QueueAdmin, NameOfAnotherSessionBlocksAGeneratedName) {
    zptest::Agent agent, other({}, true);
    const std::string s = SessionOf(agent);
    ASSERT_NE(SessionOf(other), s);
    // The other session asks by name for exactly what this session would generate first. Names are
    // shared between sessions while numbers are not, so the create below fails instead of moving
    // on to Q2.
    ASSERT_EQ(other.Call("qcreate S" + s + "Q1 64"), "0 S" + s + "Q1 0");
    EXPECT_EQ(agent.Call("qcreate - 64"), ReplyText(QueueNameTaken) + " - 0");
    EXPECT_EQ(agent.Call("qquery " + SessionQueue(s, 1)), ReplyText(QueueNotRegistered) + " 0")
        << "the failed create left no queue";
    EXPECT_EQ(agent.Call("qcreate mine 64"), "0 MINE 0") << "and number 1 is free again";
}

TEST_F(QueueAdmin, DeleteRefusesWhatItCannotDelete) {
    zptest::Agent agent;
    const std::string s = SessionOf(agent);
    ASSERT_EQ(agent.Call("qcreate kept 64"), "0 KEPT 0");
    // KEPT is queue number 1 of this session, yet addressing it by session and number is not
    // accepted for deleting.
    const std::string cases[] = {"NEVER", "SESSION", "session", "-", SessionQueue(s, 1), "bad\\name"};
    for (const auto &name : cases) EXPECT_EQ(agent.Call("qdelete " + name), ReplyText(QueueBadName)) << name;
    EXPECT_EQ(agent.Call("qquery KEPT"), "0 0");
}

TEST_F(QueueAdmin, DeleteWhileAPullerWaitsGivesBusy) {
    zptest::Agent agent, puller;
    ASSERT_EQ(agent.Call("qcreate busy 64"), "0 BUSY 0");
    puller.Send("qpull BUSY 1");
    // Send does not wait for a reply, so the test waits until the header counts one waiting
    // puller. Without this the delete could arrive first and succeed.
    ASSERT_TRUE(zptest::Eventually([&] { return Word(agent.Call("qheader BUSY"), 1) == "1"; }));
    EXPECT_EQ(agent.Call("qdelete BUSY"), ReplyText(QueueBusy));
    EXPECT_EQ(agent.Call("qquery BUSY"), "0 0") << "queue and name stay";
    // The element ends the pull. Its reply is read before the second delete, so no puller is
    // waiting by then.
    ASSERT_EQ(agent.Call("qadd BUSY x 0"), "0");
    EXPECT_EQ(Word(puller.Reply(10s), 1), "x");
    EXPECT_EQ(agent.Call("qdelete BUSY"), "0");
    EXPECT_EQ(agent.Call("qquery BUSY"), ReplyText(QueueNotRegistered) + " 0");
}

TEST_F(QueueAdmin, DeleteReleasesEveryElementAndTheName) {
    zptest::Agent agent;
    ASSERT_EQ(agent.Call("qcreate full 64"), "0 FULL 0");
    for (const char *data : {"a", "b", "c"}) ASSERT_EQ(agent.Call(std::string("qadd FULL ") + data + " 0"), "0");
    auto header = zptest::Words(agent.Call("qheader FULL"));
    ASSERT_EQ(header.size(), 8u);
    EXPECT_EQ(header[2], "3");
    ASSERT_EQ(agent.Call("qdelete FULL"), "0");
    for (size_t i = 5; i < header.size(); ++i) EXPECT_EQ(agent.Call("qrecord " + header[i]), "0 free") << header[i];
    EXPECT_EQ(agent.Call("qcreate full 64"), "0 FULL 0");
}

// The queue segment grows in 2000-byte steps to 32 of them; a create that does not fit then gives
// 4 and leaves nothing behind, so the same number of queues fits again after deleting them.
TEST_F(QueueAdmin, QueueSegmentGrowsTo32StepsThenCreatesFail) {
    zptest::Agent agent;
    EXPECT_EQ(agent.Call("qquery SESSION"), "0 0");
    EXPECT_EQ(Word(agent.Call("qspace"), 3), "2000");
    // The agent creates queues until one fails and replies with that code and the number created.
    // Only a lower bound is checked here, and the number itself is compared with the refill at the
    // end.
    auto filled = zptest::Words(agent.Call("qfill", 60s));
    ASSERT_EQ(filled.size(), 2u);
    EXPECT_EQ(filled[0], ReplyText(QueueNoMemory));
    EXPECT_GT(std::stoi(filled[1]), 100);
    EXPECT_EQ(Word(agent.Call("qspace"), 3), "64000");
    EXPECT_EQ(agent.Call("qcreate - 64"), ReplyText(QueueNoMemory) + " - 0");
    EXPECT_EQ(Word(agent.Call("qspace"), 3), "64000") << "the segment keeps its size";

    ASSERT_EQ(agent.Call("qdeleteall " + filled[1], 60s), "0");
    EXPECT_EQ(agent.Call("qfill", 60s), ReplyText(QueueNoMemory) + " " + filled[1]);
}

TEST_F(QueueAdmin, SessionWithNumbers1To998TakenGives11) {
    zptest::Agent agent;
    EXPECT_EQ(agent.Call("qquery SESSION"), "0 0");
    // Numbers 1 to 997 are taken, so LAST gets 998, the highest. After that a requested name fails
    // like a generated one, because every queue needs a number.
    ASSERT_EQ(agent.Call("qtakenumbers 997"), "0");
    EXPECT_EQ(agent.Call("qcreate last 64"), "0 LAST 0");
    EXPECT_EQ(agent.Call("qquery " + SessionQueue(SessionOf(agent), 998)), "0 0");
    EXPECT_EQ(agent.Call("qcreate - 64"), ReplyText(QueueNumbersExhausted) + " - 0");
    EXPECT_EQ(agent.Call("qcreate another 64"), ReplyText(QueueNumbersExhausted) + " - 0");
    EXPECT_EQ(agent.Call("qquery ANOTHER"), ReplyText(QueueNotRegistered) + " 0");
}

} // namespace

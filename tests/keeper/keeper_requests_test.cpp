// The keeper's requests: freeing its hold on a segment (the selector in the length field for -2,
// or as the request itself), and stopping.
#include "support/harness.h"

namespace {

using ZorpdKeeperRequests = zptest::InstanceTest;

// An index past the end gives an empty string, so a short error reply fails the caller's
// comparison instead of reading out of range.
std::string Word(const std::string &reply, size_t index) {
    auto words = zptest::Words(reply);
    return index < words.size() ? words[index] : "";
}

TEST_F(ZorpdKeeperRequests, FreeRequestsReleaseTheKeepersHold) {
    zptest::Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    zptest::Agent agent;
    ASSERT_EQ(agent.Call("qquery SESSION"), "0 0");
    // Word 5 of the reply is the keeper's process, the target of give below; it is 0 when no
    // keeper serves.
    const std::string keeper = Word(agent.Call("qspace"), 5);
    ASSERT_NE(keeper, "0");
    // 65534 is -2 as an unsigned 16-bit number. With selector 7, say, the two requests become
    // "65534 7" and "7 0".
    for (const std::string form : {"65534 SEL", "SEL 0"}) {
        SCOPED_TRACE(form);
        const std::string selector = Word(agent.Call("alloc 100 3"), 1);
        ASSERT_EQ(Word(agent.Call("give " + selector + " " + keeper), 0), "0");
        // The agent drops its own hold first, so the count of 1 below can only be the hold given
        // to the keeper.
        ASSERT_EQ(agent.Call("free " + selector), "0");
        ASSERT_EQ(agent.Call("holders " + selector), "0 1") << "the keeper's process alone holds it";
        std::string request = form;
        request.replace(request.find("SEL"), 3, selector);
        EXPECT_EQ(agent.Call("qkeeper " + request), "1");
        // The reply 1 only shows that the request was posted; the keeper frees the segment in its
        // own time, hence the polling.
        EXPECT_TRUE(zptest::Eventually([&] { return agent.Call("holders " + selector) == "0 0"; }));
    }
}

TEST_F(ZorpdKeeperRequests, StopRequestEndsTheKeeperAndItsQueue) {
    zptest::Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    zptest::Agent agent;
    ASSERT_EQ(agent.Call("qquery SESSION"), "0 0");
    // 65535 is -1 in 16 bits, the stop request.
    EXPECT_EQ(agent.Call("qkeeper 65535 0"), "1");
    EXPECT_TRUE(zptest::Eventually([&] { return agent.Call("qkeeper 65534 1") == "0"; }))
        << "the keeper queue is gone, so requests fail";
    EXPECT_EQ(agent.Call("qquery SESSION"), "0 0") << "the queue space itself lives on";
}

} // namespace

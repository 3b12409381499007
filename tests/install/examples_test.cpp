// The programs of examples/ run as a user runs them: separate processes of one instance, with a
// real zorpd, so that the examples and their comments never go stale.
#include <future>
#include <string>

#include "support/harness.h"

namespace {

using namespace zptest;

class ExamplesTest : public InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        ASSERT_TRUE(daemon_.Start()) << daemon_.Output();
    }
    static std::string Example(const std::string &name) { return BuildPath("examples/" + name); }
    static std::string LibPath() { return "ZORP_LIBPATH=" + BuildPath("examples"); }
    Daemon daemon_;
};

TEST_F(ExamplesTest, FunctionRegisteredByOneProcessIsCalledByAnother) {
    // The registration names the module; the calling process finds it on its ZORP_LIBPATH.
    RunResult registered = zptest::Run({Example("function_client"), "register", "greet"});
    ASSERT_EQ(registered.status, 0) << registered.err;
    RunResult called = zptest::Run({Example("function_client"), "call", "world"}, {LibPath()});
    EXPECT_EQ(called.status, 0) << called.err;
    EXPECT_EQ(called.out, "Hello, world! (called as greet) (31 bytes)\n");
    EXPECT_EQ(zptest::Run({Example("function_client"), "deregister"}).status, 0);
    EXPECT_EQ(zptest::Run({Example("function_client"), "call", "world"}, {LibPath()}).status, FunctionNotRegistered);
}

TEST_F(ExamplesTest, HandlerRegisteredWithZpsubcomIsExecuted) {
    RunResult registered = zptest::Run({BuildPath("bin/zpsubcom"), "register", "edit", "edithandler", "editproc"});
    ASSERT_EQ(registered.status, 0) << registered.err;
    RunResult executed = zptest::Run({Example("subcom_execute"), "EDIT", "change all"}, {LibPath()});
    EXPECT_EQ(executed.status, 0) << executed.err;
    EXPECT_EQ(executed.out, "EDIT handler got: change all\nhandler returned 10\n");
    // Without the module on the search path the handler cannot be loaded.
    EXPECT_EQ(zptest::Run({Example("subcom_execute"), "EDIT", "x"}).status, HandlerLoadFailed);
}

TEST_F(ExamplesTest, ConsumerWaitsForTheProducersMessages) {
    auto consumer = std::async(std::launch::async, [] {
        return zptest::Run({Example("queue_consumer"), "JOBS", "3"});
    });
    // The producer fails with QueueBadName (no such queue) until the consumer has created it.
    ASSERT_TRUE(Eventually([] { return zptest::Run({Example("queue_producer"), "jobs", "first"}).status == 0; }));
    EXPECT_EQ(zptest::Run({Example("queue_producer"), "JOBS", "second", "third"}).status, 0);
    RunResult pulled = consumer.get();
    EXPECT_EQ(pulled.status, 0) << pulled.err;
    EXPECT_EQ(pulled.out.substr(0, 6), "ready\n");
    EXPECT_NE(pulled.out.find("\nfirst (added "), std::string::npos) << pulled.out;
    EXPECT_LT(pulled.out.find("\nfirst "), pulled.out.find("\nsecond ")) << pulled.out;
    EXPECT_LT(pulled.out.find("\nsecond "), pulled.out.find("\nthird ")) << pulled.out;
    EXPECT_EQ(zptest::Run({Example("queue_producer"), "JOBS", "late"}).status, QueueBadName); // the consumer deleted it
}

TEST_F(ExamplesTest, MacrospaceSurvivesSaveEraseAndLoad) {
    ScratchDirectory dir("zorp-example-macros");
    RunResult round = zptest::Run({Example("macro_roundtrip"), dir.Path()});
    EXPECT_EQ(round.status, 0) << round.err;
    // Loading puts the file's macros at the head as a chain, so the order turns round.
    EXPECT_EQ(round.out,
              "after erase, HELLO: 2\n"
              "macrospace:\nHELLO\nBYE\n"
              "file:\nBYE\nHELLO\n"
              "HELLO position 1\nBYE position 2\n");
}

} // namespace

// zpbridge between two instances through one real nats-server: what travels, and the faults the
// bridge survives (a server down at start, a dropped connection, a full stream, a missing queue).
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "bridge/nats_fixture.h"
#include "zorpapi.h"

namespace {

using namespace zbtest;

// Drives real bridge processes from end to end: a producer agent fills a queue on instance A, the
// out-bridge publishes its elements to a stream, and the in-bridge adds them to a queue on
// instance B, where the test pulls them. The fixture only constructs the server and both bridges;
// the tests start them, because several faults depend on which side is up first. Evidence comes
// from the pulled elements and from the bridge logs, whose exit counters can be read only after a
// bridge has stopped. The command-line test needs neither server nor instances.
constexpr int ElementLimit = 65472;

// Sizes at every boundary that matters: each of 0 to 300, around each power of two, and the limit.
std::vector<int> InterestingSizes() {
    std::vector<int> sizes;
    for (int size = 0; size <= 300; ++size) sizes.push_back(size);
    // Seven powers, 512 to 32768, give 21 sizes. With the 301 small ones and the three below that
    // makes 325, in ascending order and without repeats.
    for (int power = 512; power <= 32768; power *= 2)
        for (int size : {power - 1, power, power + 1}) sizes.push_back(size);
    for (int size : {65000, ElementLimit - 1, ElementLimit}) sizes.push_back(size);
    return sizes;
}

// "producer:sequence" elements, checked as distinct; the rest are duplicates.
struct Tally {
    // Shared by successive Add calls, so an element that comes again in a later batch still counts
    // as a repeat: received minus distinct.size() is the number of repeats so far.
    std::set<std::string> distinct;
    size_t received = 0;
    void Add(const std::vector<std::string> &elements) {
        for (const auto &e : elements) distinct.insert(e);
        received += elements.size();
    }
};

// The messages a stream holds now, or -1 when it cannot be read.
long long StreamMessages(NatsClient &client, const char *stream) {
    jsStreamInfo *info = nullptr;
    if (js_GetStreamInfo(&info, client.Js(), stream, nullptr, nullptr) != NATS_OK) return -1;
    const long long messages = static_cast<long long>(info->State.Msgs);
    jsStreamInfo_Destroy(info);
    return messages;
}

// Holds one server and one bridge for each direction. The server's port is chosen at construction,
// so its URL can be handed to the bridges before the server runs.
class BridgeRelay : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the lines below would go on with a half-built fixture.
        if (HasFatalFailure()) return;
        server_ = std::make_unique<NatsServer>(scratch_->Path(), "single", FreePort());
        out_ = std::make_unique<Bridge>(scratch_->Path("out.log"));
        in_ = std::make_unique<Bridge>(scratch_->Path("in.log"));
    }
    // Gives both bridges the same server, window of 64 and extra arguments. The mapping is written
    // source first: queue=subject for the out-bridge on A, subject=queue for the in-bridge on B.
    void StartBridges(const std::string &subject, std::vector<std::string> extra = {}) {
        std::vector<std::string> common = {"--server", server_->Url(), "--window", "64"};
        common.insert(common.end(), extra.begin(), extra.end());
        std::vector<std::string> outArgs = common, inArgs = common;
        outArgs.insert(outArgs.end(), {"--out", "OUT=" + subject});
        inArgs.insert(inArgs.end(), {"--in", subject + "=IN"});
        out_->Start(outArgs, instanceA_);
        in_->Start(inArgs, instance_);
    }
    std::string Logs() const { return "out:\n" + out_->Log() + "in:\n" + in_->Log(); }

    std::unique_ptr<NatsServer> server_;
    std::unique_ptr<Bridge> out_, in_;
};

TEST_F(BridgeRelay, EverySizeAndEveryByteValueArriveUnchangedAndOversizeIsSentOn) {
    ASSERT_TRUE(server_->Start());
    CreateQueueOnA("OUT");
    CreateQueueOnB("IN");
    StartBridges("zp.bytes");
    const std::vector<int> sizes = InterestingSizes();
    {
        zptest::Agent producer(OnA());
        for (int size : sizes) ASSERT_EQ(producer.Call("qaddn OUT " + std::to_string(size) + " 0"), "0");
    }
    const std::vector<std::string> got = PullFromB("IN", sizes.size());
    ASSERT_EQ(got.size(), sizes.size()) << Logs();
    for (size_t i = 0; i < sizes.size(); ++i) {
        ASSERT_EQ(got[i].size(), static_cast<size_t>(sizes[i])) << "element " << i << " (in order)";
        for (size_t b = 0; b < got[i].size(); ++b)
            ASSERT_EQ(static_cast<unsigned char>(got[i][b]), b % 256) << "element " << i << " byte " << b;
    }

    // One byte more than an element holds: sent on to SUBJECT.too-large and acked.
    NatsClient client(server_->Url());
    ASSERT_TRUE(client.Connected());
    const std::string big(ElementLimit + 1, 'x');
    jsErrCode code{};
    ASSERT_EQ(js_Publish(nullptr, client.Js(), "zp.bytes", big.data(), static_cast<int>(big.size()), nullptr, &code),
              NATS_OK);
    ASSERT_TRUE(in_->LogShows("larger than an element")) << Logs();
    natsMsg *copy = nullptr;
    ASSERT_EQ(js_GetLastMsg(&copy, client.Js(), "ZP_zp_bytes", "zp.bytes.too-large", nullptr, &code), NATS_OK);
    EXPECT_EQ(natsMsg_GetDataLength(copy), ElementLimit + 1);
    natsMsg_Destroy(copy);
    EXPECT_TRUE(zptest::Eventually([&] { return StreamMessages(client, "ZP_zp_bytes") == 1; }))
        << "the oversize message is acked (a work queue keeps only the copy)";
    uint32_t count = 9;
    EXPECT_EQ(ZPQUEUEQUERY("IN", &count), 0);
    EXPECT_EQ(count, 0u);

    EXPECT_EQ(out_->Stop(), 0);
    EXPECT_EQ(in_->Stop(), 0);
    const std::string n = std::to_string(sizes.size());
    EXPECT_NE(out_->Log().find("counters (at exit): out OUT -> zp.bytes relayed " + n), std::string::npos) << Logs();
    EXPECT_NE(in_->Log().find("relayed " + std::to_string(sizes.size() + 1)), std::string::npos) << Logs();
    EXPECT_NE(in_->Log().find("too-large 1"), std::string::npos) << Logs();
}

// An outside publisher and consumer, written against the C client alone, meet the bridges: what
// they publish with headers and message IDs arrives once, unchanged (empty and maximal elements
// too, an oversize one sent on to SUBJECT.too-large), and what the out-bridge publishes carries
// the element's bytes, its message ID and its time stamp header.
TEST_F(BridgeRelay, AnOutsideClientExchangesElementsWithTheBridges) {
    ASSERT_TRUE(server_->Start());
    CreateQueueOnA("OUT");
    CreateQueueOnB("IN");
    in_->Start({"--server", server_->Url(), "--in", "zp.to.zorp=IN"}, instance_);
    out_->Start({"--server", server_->Url(), "--out", "OUT=zp.from.zorp"}, instanceA_);
    ASSERT_TRUE(in_->LogShows("consumer zpbridge_ZP_zp_to_zorp created")) << Logs();
    NatsClient client(server_->Url());
    ASSERT_TRUE(client.Connected());

    const std::vector<std::string> sent = {"", std::string(ElementLimit, 'x'), "plain"};
    auto publish = [&](const std::string &subject, const std::string &data, const char *id) {
        natsMsg *message = nullptr;
        ASSERT_EQ(natsMsg_Create(&message, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size())),
                  NATS_OK);
        ASSERT_EQ(natsMsgHeader_Set(message, "X-Outside", "yes"), NATS_OK);
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MsgId = id;
        jsPubAck *ack = nullptr;
        EXPECT_EQ(js_PublishMsg(&ack, client.Js(), message, &options, nullptr), NATS_OK) << subject;
        jsPubAck_Destroy(ack);
        natsMsg_Destroy(message);
    };
    for (size_t i = 0; i < sent.size(); ++i) publish("zp.to.zorp", sent[i], ("outside-" + std::to_string(i)).c_str());
    publish("zp.to.zorp", "plain", "outside-2"); // a repeated ID: the stream keeps one
    publish("zp.to.zorp", std::string(ElementLimit + 1, 'y'), "outside-big");
    EXPECT_EQ(PullFromB("IN", sent.size()), sent) << Logs();
    ASSERT_TRUE(in_->LogShows("sent on to zp.to.zorp.too-large")) << Logs();
    uint32_t count = 9;
    EXPECT_EQ(ZPQUEUEQUERY("IN", &count), 0);
    EXPECT_EQ(count, 0u) << "the repeated ID was not delivered again";

    // From the instance to an outside pull consumer.
    {
        zptest::Agent producer(OnA());
        for (int size : {0, ElementLimit, 7}) ASSERT_EQ(producer.Call("qaddn OUT " + std::to_string(size) + " 0"), "0");
    }
    ASSERT_TRUE(zptest::Eventually([&] { return StreamMessages(client, "ZP_zp_from_zorp") == 3; })) << Logs();
    natsSubscription *subscription = nullptr;
    ASSERT_EQ(js_PullSubscribe(&subscription, client.Js(), "zp.from.zorp", "outside", nullptr, nullptr, nullptr),
              NATS_OK);
    natsMsgList list{};
    ASSERT_EQ(natsSubscription_Fetch(&list, subscription, 3, 5000, nullptr), NATS_OK);
    ASSERT_EQ(list.Count, 3);
    const int sizes[] = {0, ElementLimit, 7};
    for (int i = 0; i < list.Count; ++i) {
        natsMsg *message = list.Msgs[i];
        ASSERT_EQ(natsMsg_GetDataLength(message), sizes[i]) << "in the queue's order";
        for (int b = 0; b < sizes[i]; ++b) ASSERT_EQ(static_cast<unsigned char>(natsMsg_GetData(message)[b]), b % 256);
        const char *id = nullptr, *added = nullptr;
        ASSERT_EQ(natsMsgHeader_Get(message, "Nats-Msg-Id", &id), NATS_OK);
        EXPECT_EQ(std::string(id).rfind("zp-", 0), 0u) << id;
        EXPECT_EQ(std::strlen(id), 19u) << id;
        ASSERT_EQ(natsMsgHeader_Get(message, "Zp-Added", &added), NATS_OK);
        EXPECT_EQ(std::strlen(added), 28u) << "YYYY-MM-DDTHH:MM:SS.hh+HH:MM: " << added;
        natsMsg_Ack(message, nullptr);
    }
    natsMsgList_Destroy(&list);
    natsSubscription_Destroy(subscription);
}

// The server is down when the bridges start; later it is killed while elements flow, and comes
// back on the same port and store.  Nothing is lost; repeats stay within the window.
// Started with standard output and error closed, the bridge's log has nowhere to go: it must not go
// into the client's socket (which would break the connection), and it makes the status 1.
TEST_F(BridgeRelay, ABridgeWithItsStandardStreamsClosedRelaysAndStopsWith1) {
    ASSERT_TRUE(server_->Start());
    CreateQueueOnA("OUT");
    CreateQueueOnB("IN");
    in_->Start({"--server", server_->Url(), "--in", "zp.closed=IN"}, instance_);
    const pid_t out = zptest::StartProcess({"/bin/sh", "-c", "exec \"$0\" \"$@\" >&- 2>&-", BridgePath(), "--server",
                                            server_->Url(), "--out", "OUT=zp.closed"},
                                           OnA());
    ASSERT_GT(out, 0);
    {
        zptest::Agent producer(OnA());
        ASSERT_EQ(producer.Call("qadd OUT relayed 0"), "0");
    }
    EXPECT_EQ(PullFromB("IN", 1, 20s), std::vector<std::string>{"relayed"}) << in_->Log();
    kill(out, SIGTERM);
    int status = -1;
    ASSERT_EQ(waitpid(out, &status, 0), out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

// The server is down when the bridges start; later it is killed while elements flow, and comes
// back on the same port and store.  Nothing is lost; repeats stay within the window.
TEST_F(BridgeRelay, ServerDownAtStartAndConnectionLostMidRunAreSurvived) {
    CreateQueueOnA("OUT");
    CreateQueueOnB("IN");
    // Messages delivered when the server went away come again after the ack wait.
    StartBridges("zp.faults", {"--ack-wait", "4"});
    // The bridge must have met the missing server before it is started below, or the test would
    // show only an ordinary start.
    ASSERT_TRUE(out_->LogShows("server down")) << Logs();
    zptest::Agent producer(OnA());
    // These 300 are produced while no server runs, so they have to wait on A's side until the
    // bridge connects.
    ASSERT_EQ(producer.Call("qproduce OUT 1 300"), "0");
    ASSERT_TRUE(server_->Start());
    Tally tally;
    tally.Add(PullFromB("IN", 300));
    ASSERT_EQ(tally.distinct.size(), 300u) << Logs();

    // Send does not wait for the reply, which is collected after the restart, so production can
    // overlap the outage.
    producer.Send("qproduce OUT 2 3000");
    tally.Add(PullFromB("IN", 500));
    // A server that goes away (a SIGKILLed single server may lose its latest deletions and deliver
    // acked messages again; the cluster test kills one of three).
    server_->Kill(15);
    // Restarting before the bridge has noticed the loss could hide the outage from it.
    ASSERT_TRUE(out_->LogShows("connection lost")) << Logs();
    ASSERT_TRUE(server_->Start());
    ASSERT_EQ(producer.Reply(), "0");
    // Repeats use up part of what a pull asks for, so one pull may not be enough: if 10 of the
    // last 2500 elements are repeats, distinct stands at 3290 and the next round asks for 10. An
    // empty batch ends the loop, and the check below then reports the shortfall.
    while (tally.distinct.size() < 3300) {
        const auto more = PullFromB("IN", 3300 - tally.distinct.size(), 40s);
        if (more.empty()) break;
        tally.Add(more);
    }
    EXPECT_EQ(tally.distinct.size(), 3300u) << Logs();
    // The message is evaluated only on failure. Its comma expression then stops both bridges
    // first, so that the logs include their exit counters.
    EXPECT_LE(tally.received - tally.distinct.size(), 64u) << "at most the window repeats\n"
                                                           << (out_->Stop(), in_->Stop(), Logs());
    EXPECT_TRUE(out_->LogShows("reconnected")) << Logs();
}

// Without --wait-queue a missing queue ends the bridge with status 2 and a hint at the option;
// with it the bridge starts and holds messages back until the queue exists.
TEST_F(BridgeRelay, MissingLocalQueueIsRefusedOrWaitedFor) {
    ASSERT_TRUE(server_->Start());
    const zptest::RunResult refused = zptest::Run({BridgePath(), "--server", server_->Url(), "--out", "NOPE=zp.none"},
                                                  OnA());
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("has no queue NOPE"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--wait-queue"), std::string::npos) << refused.err;

    in_->Start({"--server", server_->Url(), "--in", "zp.later=LATER", "--wait-queue"}, instance_);
    ASSERT_TRUE(in_->LogShows("waiting for it")) << in_->Log();
    // By now the stream exists too; a JetStream publish to a subject that no stream covers would
    // fail.
    ASSERT_TRUE(in_->LogShows("consumer zpbridge_ZP_zp_later created")) << in_->Log();
    NatsClient client(server_->Url());
    for (const char *text : {"one", "two", "three"})
        ASSERT_EQ(js_Publish(nullptr, client.Js(), "zp.later", text, static_cast<int>(strlen(text)), nullptr, nullptr),
                  NATS_OK);
    std::this_thread::sleep_for(300ms); // the bridge now holds a message it cannot add
    CreateQueueOnB("LATER");
    // Comparing whole vectors checks the order as well: the held message may not be overtaken by
    // the later ones.
    EXPECT_EQ(PullFromB("LATER", 3), (std::vector<std::string>{"one", "two", "three"})) << in_->Log();
    EXPECT_TRUE(in_->LogShows("local queue takes elements again")) << in_->Log();
}

// A stream made beforehand with room for 5 messages: the out-bridge says it is full and keeps
// trying; once the in-bridge drains it, every element arrives.
TEST_F(BridgeRelay, FullStreamIsReportedAndWaitedOut) {
    ASSERT_TRUE(server_->Start());
    NatsClient client(server_->Url());
    const char *subjects[] = {"zp.full", "zp.full.too-large"};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = "ZP_zp_full";
    config.Subjects = subjects;
    config.SubjectsLen = 2;
    config.Retention = js_WorkQueuePolicy;
    config.MaxMsgs = 5;
    config.Discard = js_DiscardNew;
    ASSERT_EQ(js_AddStream(nullptr, client.Js(), &config, nullptr, nullptr), NATS_OK);
    CreateQueueOnA("OUT");
    CreateQueueOnB("IN");
    out_->Start({"--server", server_->Url(), "--out", "OUT=zp.full"}, instanceA_);
    zptest::Agent producer(OnA());
    ASSERT_EQ(producer.Call("qproduce OUT 1 20"), "0");
    ASSERT_TRUE(out_->LogShows("stream ZP_zp_full is full")) << out_->Log();
    in_->Start({"--server", server_->Url(), "--in", "zp.full=IN"}, instance_);
    Tally tally;
    tally.Add(PullFromB("IN", 20));
    EXPECT_EQ(tally.distinct.size(), 20u) << Logs();
    EXPECT_EQ(out_->Stop(), 0);
    EXPECT_NE(out_->Log().find("relayed 20 retried"), std::string::npos) << out_->Log();
    EXPECT_EQ(out_->Log().find("retried 0 "), std::string::npos) << "the refusals are counted as retries";
    EXPECT_EQ(out_->Log().find("connection lost"), std::string::npos) << "a clean stop loses no connection";
}

// Adds a stream of the test's own for `subject` in advance, with the settings `adjust` makes.
void AddStream(NatsClient &client, const std::string &name, const std::string &subject,
               const std::function<void(jsStreamConfig &)> &adjust) {
    const char *subjects[] = {subject.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = name.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    adjust(config);
    ASSERT_EQ(js_AddStream(nullptr, client.Js(), &config, nullptr, nullptr), NATS_OK) << name;
}

// A stream that may drop a message before a consumer has it is refused, naming the setting, unless
// --accept-loss is given; one that becomes such a stream while the bridge is away is refused when
// the bridge reconnects.
TEST_F(BridgeRelay, StreamsThatMayDropAreRefusedUnlessLossIsAccepted) {
    ASSERT_TRUE(server_->Start());
    NatsClient client(server_->Url());
    CreateQueueOnA("OUT");
    struct Case {
        const char *name;
        std::function<void(jsStreamConfig &)> adjust;
        const char *named;
    };
    const std::vector<Case> cases = {
        {"old_msgs", [](jsStreamConfig &c) { c.Discard = js_DiscardOld, c.MaxMsgs = 2000; }, "max_msgs 2000"},
        {"old_bytes", [](jsStreamConfig &c) { c.Discard = js_DiscardOld, c.MaxBytes = 1 << 20; }, "max_bytes"},
        {"per_subject", [](jsStreamConfig &c) { c.Discard = js_DiscardNew, c.MaxMsgsPerSubject = 10; },
         "per-subject limit without discard-new-per-subject"},
        {"age", [](jsStreamConfig &c) { c.MaxAge = 3600LL * 1000000000; }, "maximum age"},
        {"interest", [](jsStreamConfig &c) { c.Retention = js_InterestPolicy; }, "interest retention"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string subject = std::string("zp.loss.") + c.name;
        AddStream(client, std::string("LOSS_") + c.name, subject, c.adjust);
        Bridge refused(scratch_->Path(std::string("refused-") + c.name + ".log"));
        refused.Start({"--server", server_->Url(), "--out", "OUT=" + subject}, instanceA_);
        EXPECT_EQ(refused.Stop(0), 1) << refused.Log();
        EXPECT_NE(refused.Log().find("may drop messages before a consumer has them: "), std::string::npos)
            << refused.Log();
        EXPECT_NE(refused.Log().find(c.named), std::string::npos) << refused.Log();
    }
    // What the engine keeps by itself passes: discard new with limits, a work queue, per-subject
    // limits that refuse new messages.
    AddStream(client, "KEEPS", "zp.keeps", [](jsStreamConfig &c) {
        c.Retention = js_WorkQueuePolicy, c.Discard = js_DiscardNew, c.MaxMsgs = 100, c.MaxMsgsPerSubject = 100,
        c.DiscardNewPerSubject = true;
    });
    out_->Start({"--server", server_->Url(), "--out", "OUT=zp.keeps"}, instanceA_);
    zptest::Agent producer(OnA());
    ASSERT_EQ(producer.Call("qproduce OUT 1 3"), "0");
    ASSERT_TRUE(zptest::Eventually([&] { return StreamMessages(client, "KEEPS") == 3; })) << out_->Log();

    // While the bridge is away, the stream is made to drop: the reconnected bridge refuses it.
    jsStreamConfig changed;
    jsStreamConfig_Init(&changed);
    const char *subjects[] = {"zp.keeps"};
    changed.Name = "KEEPS";
    changed.Subjects = subjects;
    changed.SubjectsLen = 1;
    changed.Retention = js_WorkQueuePolicy;
    changed.Discard = js_DiscardOld;
    changed.MaxMsgs = 2000;
    ASSERT_EQ(js_UpdateStream(nullptr, client.Js(), &changed, nullptr, nullptr), NATS_OK);
    server_->Kill(15);
    ASSERT_TRUE(server_->Start());
    EXPECT_TRUE(out_->LogShows("reconnected to")) << out_->Log();
    EXPECT_TRUE(out_->LogShows("(max_msgs 2000); refused")) << out_->Log();
    EXPECT_EQ(out_->Stop(0), 1) << out_->Log();

    Bridge accepting(scratch_->Path("accepting.log"));
    accepting.Start({"--server", server_->Url(), "--out", "OUT=zp.loss.age", "--accept-loss"}, instanceA_);
    EXPECT_TRUE(accepting.LogShows("relaying through it as --accept-loss asks")) << accepting.Log();
    EXPECT_EQ(accepting.Stop(), 0) << accepting.Log();
}

// A stream that takes messages of at most 1,024 bytes: a larger element goes, bytes unchanged, to
// OUT.DEAD (made by the bridge), logged once with its ID and the engine's reason, and the
// elements behind it are relayed.
TEST_F(BridgeRelay, AnElementRefusedForGoodIsSetAsideAndTheRelayGoesOn) {
    ASSERT_TRUE(server_->Start());
    NatsClient client(server_->Url());
    AddStream(client, "SMALL", "zp.small", [](jsStreamConfig &c) {
        c.Retention = js_WorkQueuePolicy;
        c.MaxMsgSize = 1024;
    });
    CreateQueueOnB("OUT");
    std::string large(2000, 0);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 256);
    for (const std::string &element : {std::string("before"), large, std::string("after")})
        ASSERT_EQ(ZPQUEUEADD("OUT", element.data(), static_cast<uint16_t>(element.size()), 0), 0);
    out_->Start({"--server", server_->Url(), "--out", "OUT=zp.small"}, instance_);
    ASSERT_TRUE(zptest::Eventually([] {
        uint32_t count = 0;
        return ZPQUEUEQUERY("OUT.DEAD", &count) == 0 && count == 1;
    })) << out_->Log();
    const std::vector<std::string> aside = PullFromB("OUT.DEAD", 1);
    ASSERT_EQ(aside.size(), 1u) << out_->Log();
    EXPECT_TRUE(aside[0] == large) << "the element is set aside unchanged";
    ASSERT_TRUE(zptest::Eventually([&] { return StreamMessages(client, "SMALL") == 2; })) << out_->Log();
    EXPECT_EQ(out_->Stop(), 0);
    const std::string log = out_->Log();
    const size_t line = log.find("refused for good by the engine: ");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.find("refused for good", line + 1), std::string::npos) << "logged once: " << log;
    const std::string text = log.substr(line - 60, log.find('\n', line) - line + 60);
    EXPECT_NE(text.find("element zp-"), std::string::npos) << text;
    EXPECT_NE(text.find("message size exceeds maximum allowed"), std::string::npos) << text;
    EXPECT_NE(text.find("dead-letter queue OUT.DEAD"), std::string::npos) << text;
    EXPECT_EQ(log.find("is full"), std::string::npos) << "a size refusal is no full stream: " << log;
    EXPECT_NE(log.find("relayed 2 retried 0 duplicates-dropped 0 dead-lettered 1"), std::string::npos) << log;
}

// Two in-bridges share a consumer with a long ack wait; one has fetched messages that its missing
// local queue does not take.  Stopped, it gives them back, and the other adds them at once.
TEST_F(BridgeRelay, AStoppedInBridgeGivesBackWhatItFetched) {
    ASSERT_TRUE(server_->Start());
    NatsClient client(server_->Url());
    AddStream(client, "ZP_zp_shared", "zp.shared", [](jsStreamConfig &c) { c.Retention = js_WorkQueuePolicy; });
    for (int i = 0; i < 20; ++i) {
        const std::string text = "m" + std::to_string(i);
        ASSERT_EQ(
            js_Publish(nullptr, client.Js(), "zp.shared", text.data(), static_cast<int>(text.size()), nullptr, nullptr),
            NATS_OK);
    }
    const std::vector<std::string> shared = {"--server", server_->Url(), "--ack-wait", "120", "--window", "64"};
    std::vector<std::string> stuckArgs = shared, takerArgs = shared;
    stuckArgs.insert(stuckArgs.end(), {"--in", "zp.shared=NOWHERE", "--wait-queue"});
    Bridge stuck(scratch_->Path("stuck.log"));
    stuck.Start(stuckArgs, instance_);
    ASSERT_TRUE(stuck.LogShows("local queue does not exist; waiting for it")) << stuck.Log();
    CreateQueueOnB("IN");
    takerArgs.insert(takerArgs.end(), {"--in", "zp.shared=IN"});
    in_->Start(takerArgs, instance_);
    EXPECT_EQ(stuck.Stop(), 0);
    EXPECT_NE(stuck.Log().find("gave back 20 fetched messages that were not added"), std::string::npos) << stuck.Log();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PullFromB("IN", 20, 20s).size(), 20u) << in_->Log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "well within the ack wait of 120 s";
}

TEST_F(BridgeRelay, CredentialsComeFromAFileAndNeverShow) {
    // Replaces the fixture's server, which was never started, before any bridge is given a URL.
    server_ = std::make_unique<NatsServer>(scratch_->Path(), "auth", FreePort(),
                                           std::vector<std::string>{"--user", "zpuser", "--pass", "s3cret-pw"});
    ASSERT_TRUE(server_->Start());
    CreateQueueOnA("OUT");
    CreateQueueOnB("IN");
    {
        // The inner block closes the file, so its text is written out before the bridge reads it.
        std::ofstream file(scratch_->Path("bridge.auth"));
        file << "# bridge account\nuser=zpuser\npassword=s3cret-pw\n";
    }
    StartBridges("zp.auth", {"--auth-file", scratch_->Path("bridge.auth")});
    zptest::Agent producer(OnA());
    ASSERT_EQ(producer.Call("qproduce OUT 1 5"), "0");
    EXPECT_EQ(PullFromB("IN", 5).size(), 5u) << Logs();
    EXPECT_EQ(Logs().find("s3cret"), std::string::npos);

    // A bad line is named by its number only: it may hold a secret.
    {
        std::ofstream file(scratch_->Path("bad"));
        file << "user=zpuser\npasswd s3cret-pw\n";
    }
    const auto bad = zptest::Run(
        {BridgePath(), "--server", server_->Url(), "--auth-file", scratch_->Path("bad"), "--out", "OUT=x"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("line 2 of the auth file"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find("s3cret"), std::string::npos) << bad.err;

    // A refused login ends the bridge with a clear message instead of trying for ever.
    Bridge wrong(scratch_->Path("wrong.log"));
    // The credentials come from the environment this time, and the password is wrong. Status 1
    // below sets this failure at run time apart from the 2 of refused arguments.
    wrong.Start({"--server", server_->Url(), "--out", "OUT=zp.auth"}, instanceA_,
                {"ZPBRIDGE_USER=zpuser", "ZPBRIDGE_PASSWORD=not-it"});
    EXPECT_TRUE(wrong.LogShows("connection closed for good")) << wrong.Log();
    EXPECT_EQ(wrong.Stop(0), 1);
    EXPECT_EQ(wrong.Log().find("not-it"), std::string::npos);
}

TEST(BridgeCommandLine, HelpVersionAndRefusals) {
    const std::string bridge = zptest::BuildPath("bin/zpbridge");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *shows;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: zpbridge"},
        {{"--version"}, 0, "zpbridge 1."},
        {{}, 2, "--server is required"},
        {{"--server", "nats://127.0.0.1:1"}, 2, "nothing to relay"},
        {{"--server", "nats://zp:pw@127.0.0.1:1", "--out", "Q=s"}, 2, "may not carry credentials"},
        {{"--server", "nats://127.0.0.1:1", "--out", "Q=a.*"}, 2, "not a literal subject"},
        {{"--server", "nats://127.0.0.1:1", "--out", "bad name=s"}, 2, "not a queue name"},
        {{"--server", "nats://127.0.0.1:1", "--in", "s=Q", "--window", "8", "--batch", "9"},
         2,
         "--batch may not exceed"},
        {{"--server", "nats://127.0.0.1:1", "--in", "s=Q", "--window", "0"}, 2, "--window wants"},
        {{"--bogus"}, 2, "unknown argument"},
        {{"--server", "nats://127.0.0.1:1", "--out", std::string(246, 'Q') + "=s"}, 2, "give --dead-letter"},
        {{"--server", "nats://127.0.0.1:1", "--out", "Q=s", "--dead-letter", "bad name"}, 2, "not a queue name"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {bridge};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const zptest::RunResult r = zptest::Run(argv);
        SCOPED_TRACE(zptest::Joined(argv));
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE((r.out + r.err).find(c.shows), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.err.find("pw@"), std::string::npos) << "a refused URL is not echoed";
    }
}

} // namespace

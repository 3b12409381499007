// Inbound relay: a JetStream stream to a local queue, through a durable pull consumer.
//
// A message is acked only after ZPQUEUEADD returned 0, so a killed bridge loses nothing: the
// engine delivers again what was not acked.  The consumer lets at most --window messages be
// delivered and unacked, which bounds the duplicates a kill can give (added, not yet acked).
// Messages larger than an element are sent on to SUBJECT.too-large and acked.  A bridge that
// stops gives back (naks) what it fetched but did not add, so that the bridges that share its
// consumer get those messages at once, not after the ack wait.
#include <string>

#include "bridge/engine.h"
#include "bridge/relay.h"
#include "zorpapi.h"

namespace zpbridge {

namespace {

using namespace std::chrono_literals;

class InboundRelay : public Relay {
public:
    InboundRelay(Mapping &mapping, const Options &options, Counters &counters)
        : mapping_(mapping), options_(options), counters_(counters),
          context_("in " + mapping.subject + " -> " + mapping.queue) {}

    ~InboundRelay() override {
        natsSubscription_Destroy(subscription_);
        jsCtx_Destroy(js_);
    }
    bool Run(natsConnection *connection) override;

private:
    bool Subscribe();
    void Deliver(natsMsg *message);
    void GiveBack(natsMsg *message);
    void SendOnTooLarge(natsMsg *message);

    Mapping &mapping_;
    const Options &options_;
    Counters &counters_;
    const std::string context_;
    natsConnection *connection_ = nullptr;
    jsCtx *js_ = nullptr;
    natsSubscription *subscription_ = nullptr;
    FaultState engineFault_, consumerFault_, queueFault_;
    Backoff backoff_;
    StreamWatch watch_;
    unsigned givenBack_ = 0;
};

// The durable consumer is made apart from the subscription and bound to, so that no bridge that
// stops ever deletes it under the others that share it.  A subscription held before is dropped
// first, with the messages it still holds (the engine delivers them again after the ack wait).
bool InboundRelay::Subscribe() {
    natsSubscription_Destroy(subscription_);
    subscription_ = nullptr;
    Backoff backoff;
    while (!g_stopping.load()) {
        jsConsumerInfo *info = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        natsStatus s = js_GetConsumerInfo(&info, js_, mapping_.stream.c_str(), mapping_.durable.c_str(), nullptr,
                                          &code);
        if (s == NATS_NOT_FOUND || code == JSConsumerNotFoundErr) {
            jsConsumerConfig config;
            jsConsumerConfig_Init(&config);
            config.Durable = mapping_.durable.c_str();
            config.AckPolicy = js_AckExplicit;
            config.AckWait = static_cast<int64_t>(options_.ackWaitSeconds) * 1000000000;
            config.MaxAckPending = options_.window;
            config.FilterSubject = mapping_.subject.c_str();
            code = static_cast<jsErrCode>(0);
            s = js_AddConsumer(&info, js_, mapping_.stream.c_str(), &config, nullptr, &code);
            if (s == NATS_OK) Log("%s: consumer %s created", context_.c_str(), mapping_.durable.c_str());
        }
        jsConsumerInfo_Destroy(info);
        if (s == NATS_OK) {
            jsSubOptions sub;
            jsSubOptions_Init(&sub);
            sub.Stream = mapping_.stream.c_str();
            sub.Consumer = mapping_.durable.c_str();
            code = static_cast<jsErrCode>(0);
            s = js_PullSubscribe(&subscription_, js_, mapping_.subject.c_str(), mapping_.durable.c_str(), nullptr, &sub,
                                 &code);
        }
        if (s == NATS_OK) {
            consumerFault_.Clear(context_, "consumer ready");
            return true;
        }
        consumerFault_.Enter(context_, "cannot reach or make the consumer " + mapping_.durable + ": " +
                                           Reason(s, code) + "; trying again with backoff");
        backoff.Wait();
    }
    return false;
}

void InboundRelay::SendOnTooLarge(natsMsg *message) {
    const std::string target = TooLargeSubject(mapping_.subject);
    const int length = natsMsg_GetDataLength(message);
    jsPubOptions publish;
    jsPubOptions_Init(&publish);
    // A redelivered message is sent on under the same ID, so the stream keeps one copy.
    jsMsgMetaData *meta = nullptr;
    std::string id;
    if (natsMsg_GetMetaData(&meta, message) == NATS_OK) {
        id = "zp-too-large-" + std::string(meta->Stream) + "-" + std::to_string(meta->Sequence.Stream);
        jsMsgMetaData_Destroy(meta);
        publish.MsgId = id.c_str();
    }
    jsPubAck *ack = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_Publish(&ack, js_, target.c_str(), natsMsg_GetData(message), length, &publish, &code);
    jsPubAck_Destroy(ack);
    if (s != NATS_OK) {
        // No stream holds the subject: the message goes out on it all the same, for whoever listens.
        s = natsConnection_Publish(connection_, target.c_str(), natsMsg_GetData(message), length);
    }
    Log("%s: a message of %d bytes is larger than an element (%d bytes): %s %s", context_.c_str(), length,
        MaxElementBytes, s == NATS_OK ? "sent on to" : "could not be sent on to", target.c_str());
    ++counters_.tooLarge;
}

void InboundRelay::GiveBack(natsMsg *message) {
    natsMsg_Nak(message, nullptr);
    ++givenBack_;
}

void InboundRelay::Deliver(natsMsg *message) {
    if (g_stopping.load()) return GiveBack(message);
    const int length = natsMsg_GetDataLength(message);
    if (length > MaxElementBytes) {
        SendOnTooLarge(message);
    } else {
        Backoff localBackoff;
        for (;;) {
            const uint16_t rc = ZPQUEUEADD(mapping_.queue.c_str(), natsMsg_GetData(message),
                                           static_cast<uint16_t>(length), 0);
            if (rc == QueueOk) break;
            if (!WaitForMissingQueue(rc, queueFault_, context_)) {
                queueFault_.Enter(context_,
                                  "local queue refuses the add with code " + std::to_string(rc) + "; trying again");
                ++counters_.retried;
                localBackoff.Wait();
            }
            if (g_stopping.load()) return GiveBack(message); // not added: for the others at once
        }
        queueFault_.Clear(context_, "local queue takes elements again");
    }
    jsMsgMetaData *meta = nullptr;
    if (natsMsg_GetMetaData(&meta, message) == NATS_OK) {
        if (meta->NumDelivered > 1) ++counters_.duplicates;
        jsMsgMetaData_Destroy(meta);
    }
    // An ack lost on the way means one more delivery, never a loss.
    natsMsg_Ack(message, nullptr);
    ++counters_.relayed;
}

bool InboundRelay::Run(natsConnection *connection) {
    connection_ = connection;
    jsOptions jsOpts;
    jsOptions_Init(&jsOpts);
    jsOpts.Wait = 5000;
    if (natsStatus s = natsConnection_JetStream(&js_, connection, &jsOpts); s != NATS_OK) {
        Log("%s: no JetStream context: %s", context_.c_str(), Reason(s, static_cast<jsErrCode>(0)).c_str());
        return false;
    }
    bool ready = EnsureStream(connection, js_, mapping_, options_) && Subscribe();
    while (ready && !g_stopping.load()) {
        if (!(ready = watch_.StillKeepsEverything(js_, mapping_, options_))) break;
        natsMsgList list{};
        jsErrCode code = static_cast<jsErrCode>(0);
        const int batch = static_cast<int>(options_.batch);
        const natsStatus s = natsSubscription_Fetch(&list, subscription_, batch, 1000, &code);
        const int fetched = list.Count;
        if (s == NATS_OK) {
            engineFault_.Clear(context_, "pulling again");
            backoff_.Reset();
            for (int i = 0; i < list.Count; ++i) Deliver(list.Msgs[i]);
            natsMsgList_Destroy(&list);
        } else if (s != NATS_TIMEOUT) {
            engineFault_.Enter(context_, "cannot pull: " + Reason(s, code) + "; trying again with backoff");
            ++counters_.retried;
            backoff_.Wait();
        }
        // A pull that ends short of its batch (it expired, an error cut it off, or a late status of an
        // earlier pull ended it, for all pulls share the subscription's inbox) may leave its request
        // open on the engine, and what the engine sends for it then waits in the subscription.  The
        // client (libnats 3.4) starts its next fetch with those messages, asks for the rest of the
        // batch, and with more than half a batch in hand counts past the batch, writing beyond its
        // message array.  So every pull but a full one is followed by a new subscription.
        if (fetched < batch) ready = Subscribe();
    }
    if (givenBack_ != 0) {
        natsConnection_FlushTimeout(connection, 1000);
        Log("%s: gave back %u fetched message%s that were not added", context_.c_str(), givenBack_,
            givenBack_ == 1 ? "" : "s");
    }
    return ready || g_stopping.load();
}

} // namespace

std::unique_ptr<Relay> MakeInbound(Mapping &mapping, const Options &options, Counters &counters) {
    return std::make_unique<InboundRelay>(mapping, options, counters);
}

} // namespace zpbridge

// Outbound relay: a local queue to a JetStream stream, losing nothing.
//
// Elements are taken with ZPQUEUERESERVE, so they stay in the instance until the engine has
// stored them: a killed bridge's elements go back to the queue's front, and the next bridge
// publishes them again under the same message ID (their reservation ID), which the stream's
// duplicate window drops if the first publish got through.  Up to --window publishes are in
// flight; they are asynchronous and their acks come back on the client's thread, which hands them
// to the relay's loop.  The local steps run beside the publishing, on a thread of their own: it
// acknowledges what the engine stored, in the order of the engine's acks, and reserves ahead,
// making each element's message (a reserve makes the element's copy and an acknowledgement frees
// it: each costs about as much as a publish, and the two on one thread do not contend for the
// queue).  Elements reserved and not yet acknowledged locally are at most the window and a
// quarter.
// A failed publish is tried again, in reservation order, after a backoff; an element the engine
// refuses for good (RefusedForGood, or a subject the stream does not take) is added, bytes
// unchanged, to the mapping's dead-letter queue instead and acknowledged, so that the relay goes
// on.  A bridge killed between the two steps sets the element aside twice.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridge/engine.h"
#include "bridge/relay.h"
#include "zorpapi.h"

namespace zpbridge {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char *MessageIdHeader = "Nats-Msg-Id";
constexpr const char *AddedHeader = "Zp-Added"; // the element's time stamp, for information

struct Completion {
    uint64_t id = 0;
    bool stored = false, duplicate = false;
    natsStatus status = NATS_OK;
    jsErrCode code = static_cast<jsErrCode>(0);
    std::string text;
};

// The texts of the two headers are written by hand: a formatted print of each would cost the relay
// as much as the publish itself.

// "zp-" and the ID in 16 hexadecimal digits.
struct MessageIdText {
    char text[20];
};

MessageIdText MessageIdOf(uint64_t id) {
    MessageIdText m{{'z', 'p', '-'}};
    for (int i = 18; i >= 3; --i, id >>= 4) m.text[i] = "0123456789abcdef"[id & 0xF];
    m.text[19] = 0;
    return m;
}

std::string MessageId(uint64_t id) { return MessageIdOf(id).text; }

uint64_t IdOf(const char *messageId) {
    return messageId && std::strlen(messageId) > 3 ? std::strtoull(messageId + 3, nullptr, 16) : 0;
}

// The stamp as YYYY-MM-DDTHH:MM:SS.hh+HH:MM (the local time and its offset from UTC).
struct StampText {
    char text[29];
};

StampText StampTextOf(const QueueTimestamp &t) {
    StampText s{};
    char *at = s.text;
    const auto digits = [&at](unsigned value, int count, char after) {
        for (int i = count - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
        at += count;
        if (after != 0) *at++ = after;
    };
    const int zone = t.timezone;
    const unsigned offset = static_cast<unsigned>(std::abs(zone));
    digits(t.year, 4, '-');
    digits(t.month, 2, '-');
    digits(t.day, 2, 'T');
    digits(t.hours, 2, ':');
    digits(t.minutes, 2, ':');
    digits(t.seconds, 2, '.');
    digits(t.hundredths, 2, zone < 0 ? '-' : '+');
    digits(offset / 60, 2, ':');
    digits(offset % 60, 2, 0);
    return s;
}

class OutboundRelay : public Relay {
public:
    OutboundRelay(Mapping &mapping, const Options &options, Counters &counters)
        : mapping_(mapping), options_(options), counters_(counters),
          context_("out " + mapping.queue + " -> " + mapping.subject),
          holdLimit_(options.window + (options.window + 3) / 4) {
        reserved_.reserve(holdLimit_);
    }

    ~OutboundRelay() override {
        for (auto &[id, element] : reserved_) natsMsg_Destroy(element.message); // never published
        for (auto &[id, element] : reservedAhead_) natsMsg_Destroy(element.message);
        jsCtx_Destroy(js_);
    }
    bool Run(natsConnection *connection) override;

private:
    static void OnAck(jsCtx *, natsMsg *message, jsPubAck *ack, jsPubAckErr *failure, void *closure);
    void LocalSteps();
    void PublishPending();
    bool Unpublished() const { return !again_.empty() || !fresh_.empty(); }
    bool Publish(uint64_t id);
    void Settle(const Completion &completion);
    bool SetAside(uint64_t id, const std::string &reason);
    void Acknowledge(uint64_t id);
    void HandOverSettled();
    void WaitForCompletions(Clock::duration timeout);
    void Drain();

    struct Element {
        ZpFarPtr data;
        uint16_t length;
        QueueTimestamp stamp;
        natsMsg *message; // made by the local thread for the first publish, null after it
    };
    natsMsg *MessageOf(uint64_t id, const Element &element) const;
    Mapping &mapping_;
    const Options &options_;
    Counters &counters_;
    const std::string context_;
    // The window's publishes in flight and a quarter of it ready behind them, so that an answer of
    // the engine is followed by the next publish at once, not by the local steps' turn.
    const size_t holdLimit_;
    jsCtx *js_ = nullptr;
    StreamWatch watch_;

    // The relay's loop alone.
    std::unordered_map<uint64_t, Element> reserved_; // taken over from the local thread, not yet settled
    std::deque<uint64_t> fresh_;                     // never published yet, in reservation order
    std::set<uint64_t> again_;                       // to publish again (first), in the order of their IDs
    size_t outstanding_ = 0;                         // published, the engine's answer not yet settled
    std::vector<uint64_t> settled_;                  // to hand over for acknowledgement
    Clock::time_point retryAt_{};
    Backoff publishBackoff_;
    FaultState engineFault_;
    // The local thread alone.
    Backoff queueBackoff_;
    FaultState queueFault_;

    // Shared by the relay's loop, the client's thread (completions) and the local thread.
    std::mutex lock_;
    std::condition_variable arrived_, room_; // the relay's loop waits, the local thread waits
    std::deque<Completion> completions_;
    std::vector<std::pair<uint64_t, Element>> reservedAhead_; // in reservation order
    std::vector<uint64_t> toAcknowledge_;                     // in the order of the engine's acks
    size_t held_ = 0;        // reserved and not yet acknowledged locally: at most holdLimit_
    bool localEnds_ = false; // set once the relay's loop hands nothing more over
    std::thread local_;
};

void OutboundRelay::OnAck(jsCtx *, natsMsg *message, jsPubAck *ack, jsPubAckErr *failure, void *closure) {
    auto *self = static_cast<OutboundRelay *>(closure);
    Completion c;
    const char *id = nullptr;
    natsMsgHeader_Get(message, MessageIdHeader, &id);
    c.id = IdOf(id);
    c.stored = ack != nullptr && failure == nullptr;
    c.duplicate = ack != nullptr && ack->Duplicate;
    if (failure != nullptr) {
        c.status = failure->Err;
        c.code = failure->ErrCode;
        c.text = failure->ErrText ? failure->ErrText : "";
    }
    natsMsg_Destroy(message);
    std::lock_guard<std::mutex> hold(self->lock_);
    // The loop takes all that came: only the first of them needs to wake it.
    if (self->completions_.empty()) self->arrived_.notify_one();
    self->completions_.push_back(std::move(c));
}

// The local thread: acknowledges what is handed over, reserves what then fits under holdLimit_ and
// hands it to the relay's loop (a quarter of the window at a time, so that the publishes begin
// while it goes on reserving), until the relay ends and everything handed over is
// acknowledged.  An empty queue is polled, more slowly the longer it stays empty (from 100 us to
// 10 ms).
void OutboundRelay::LocalSteps() {
    std::chrono::microseconds idle{0};
    std::vector<std::pair<uint64_t, Element>> batch;
    std::vector<uint64_t> acknowledge;
    const size_t chunk = holdLimit_ - options_.window;
    const auto handOver = [&] { // lock_ held
        held_ += batch.size();
        reservedAhead_.insert(reservedAhead_.end(), batch.begin(), batch.end());
        batch.clear();
        arrived_.notify_one();
    };
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        if (idle.count() != 0) room_.wait_for(hold, idle, [&] { return !toAcknowledge_.empty() || localEnds_; });
        room_.wait(hold,
                   [&] { return !toAcknowledge_.empty() || localEnds_ || (held_ < holdLimit_ && !g_stopping.load()); });
        if (localEnds_ && toAcknowledge_.empty()) return;
        acknowledge.swap(toAcknowledge_);
        size_t room = localEnds_ || g_stopping.load() ? 0 : holdLimit_ - held_ + acknowledge.size();
        hold.unlock();
        for (const uint64_t id : acknowledge)
            if (const uint16_t rc = ZPQUEUEACKNOWLEDGE(mapping_.queue.c_str(), id, 0); rc != QueueOk)
                Log("%s: local acknowledgement of %s gave code %u", context_.c_str(), MessageId(id).c_str(), rc);
        uint16_t rc = QueueOk;
        for (; room != 0 && rc == QueueOk; --room) {
            Element element{};
            uint64_t id = 0;
            rc = ZPQUEUERESERVE(mapping_.queue.c_str(), &element.data, &element.length, &element.stamp, 0, &id);
            if (rc != QueueOk) break;
            element.message = MessageOf(id, element);
            batch.emplace_back(id, element);
            if (batch.size() == chunk && room != 1) {
                hold.lock();
                handOver();
                hold.unlock();
            }
        }
        if (rc == QueueOk) idle = 0us;
        if (rc == QueueEmpty) {
            queueFault_.Clear(context_, "local queue is back");
            queueBackoff_.Reset();
            idle = std::min<std::chrono::microseconds>(10ms, std::max<std::chrono::microseconds>(100us, idle * 2));
        } else if (rc != QueueOk && !WaitForMissingQueue(rc, queueFault_, context_)) {
            queueFault_.Enter(context_, "local queue fails with code " + std::to_string(rc) + "; trying again");
            ++counters_.retried;
            queueBackoff_.Wait();
        }
        hold.lock();
        held_ -= acknowledge.size();
        acknowledge.clear();
        if (!batch.empty()) handOver();
    }
}

// The element's message, with its message ID and time stamp in the headers; null when the client
// cannot make it.
natsMsg *OutboundRelay::MessageOf(uint64_t id, const Element &element) const {
    natsMsg *message = nullptr;
    const MessageIdText messageId = MessageIdOf(id);
    const StampText added = StampTextOf(element.stamp);
    natsStatus s = natsMsg_Create(&message, mapping_.subject.c_str(), nullptr,
                                  static_cast<const char *>(ZpFarToPointer(element.data)), element.length);
    if (s == NATS_OK) s = natsMsgHeader_Set(message, MessageIdHeader, messageId.text);
    if (s == NATS_OK) s = natsMsgHeader_Set(message, AddedHeader, added.text);
    if (s == NATS_OK) return message;
    natsMsg_Destroy(message);
    return nullptr;
}

bool OutboundRelay::Publish(uint64_t id) {
    Element &element = reserved_.at(id);
    natsMsg *message = element.message ? element.message : MessageOf(id, element);
    element.message = nullptr;
    jsPubOptions publish;
    jsPubOptions_Init(&publish);
    publish.MaxWait = 5000; // an ack lost with a connection comes back as a failure, and is retried
    const natsStatus s = message ? js_PublishMsgAsync(js_, &message, &publish) : NATS_NO_MEMORY;
    if (s == NATS_OK) return true;
    natsMsg_Destroy(message);
    engineFault_.Enter(context_,
                       "cannot publish: " + Reason(s, static_cast<jsErrCode>(0)) + "; trying again with backoff");
    return false;
}

void OutboundRelay::PublishPending() {
    if (Clock::now() < retryAt_) return;
    while (Unpublished() && outstanding_ < options_.window && !g_stopping.load()) {
        const bool again = !again_.empty();
        const uint64_t id = again ? *again_.begin() : fresh_.front();
        if (!Publish(id)) {
            ++counters_.retried;
            retryAt_ = Clock::now() + publishBackoff_.Next();
            return;
        }
        if (again)
            again_.erase(again_.begin());
        else
            fresh_.pop_front();
        ++outstanding_;
    }
}

// Adds the element to the dead-letter queue (made when missing) and acknowledges it: false, with
// the fault logged, when the dead-letter queue does not take it (it is then published again).
bool OutboundRelay::SetAside(uint64_t id, const std::string &reason) {
    const Element &element = reserved_.at(id);
    const char *deadLetter = mapping_.deadLetter.c_str();
    uint16_t rc = ZPQUEUEADD(deadLetter, ZpFarToPointer(element.data), element.length, 0);
    if (rc == QueueBadName) { // not registered
        char made[256] = {};
        uint16_t duplicate = 0;
        if (ZPQUEUECREATE(made, sizeof made, deadLetter, &duplicate) == QueueOk) {
            if (duplicate)
                ZPQUEUEDELETE(made); // another process made it meanwhile
            else
                Log("%s: dead-letter queue %s created", context_.c_str(), deadLetter);
        }
        rc = ZPQUEUEADD(deadLetter, ZpFarToPointer(element.data), element.length, 0);
    }
    if (rc != QueueOk) {
        engineFault_.Enter(context_, "the engine refuses " + MessageId(id) + " for good (" + reason +
                                         ") and the dead-letter queue " + mapping_.deadLetter +
                                         " refuses it with code " + std::to_string(rc) + "; trying again");
        return false;
    }
    Log("%s: element %s (%u bytes) refused for good by the engine: %s; set aside in the dead-letter queue %s",
        context_.c_str(), MessageId(id).c_str(), unsigned(element.length), reason.c_str(), deadLetter);
    Acknowledge(id);
    ++counters_.deadLettered;
    return true;
}

// The element is settled with the engine (stored, or set aside): it goes to the local thread with
// the others that the same answers settled (HandOverSettled), and its copy is not read
// again.
void OutboundRelay::Acknowledge(uint64_t id) {
    reserved_.erase(id);
    again_.erase(id);
    settled_.push_back(id);
}

void OutboundRelay::HandOverSettled() {
    if (settled_.empty()) return;
    std::lock_guard<std::mutex> hold(lock_);
    toAcknowledge_.insert(toAcknowledge_.end(), settled_.begin(), settled_.end());
    settled_.clear();
    room_.notify_one();
}

void OutboundRelay::Settle(const Completion &c) {
    if (outstanding_ != 0) --outstanding_;
    if (reserved_.count(c.id) == 0) return; // an answer to a publish settled already
    if (!c.stored && RefusedForGood(c.code) && SetAside(c.id, Reason(c.status, c.code, c.text.c_str()))) return;
    if (!c.stored && c.status == NATS_NO_RESPONDERS && StreamRefusesSubject(js_, mapping_) &&
        SetAside(c.id, "the stream " + mapping_.stream + " does not take the subject " + mapping_.subject))
        return;
    if (!c.stored) {
        std::string what;
        if (StreamFull(c.code, c.text.c_str()))
            what = "stream " + mapping_.stream + " is full: " + Reason(c.status, c.code, c.text.c_str());
        else if (c.status == NATS_TIMEOUT)
            what = "no ack from the engine in time (connection lost or server down)";
        else if (c.status == NATS_NO_RESPONDERS)
            what = "no stream holds the subject (no responders)";
        else
            what = "the engine refused a message: " + Reason(c.status, c.code, c.text.c_str());
        engineFault_.Enter(context_, what + "; trying again with backoff");
        ++counters_.retried;
        again_.insert(c.id);
        // The answers to one fault arrive together: they wait out one step of the backoff.
        if (retryAt_ <= Clock::now()) retryAt_ = Clock::now() + publishBackoff_.Next();
        return;
    }
    engineFault_.Clear(context_, "publishing again");
    publishBackoff_.Reset();
    Acknowledge(c.id);
    ++counters_.relayed;
    if (c.duplicate) ++counters_.duplicates;
}

// Takes over the elements reserved meanwhile and settles the engine's answers: what came within
// `timeout`.
void OutboundRelay::WaitForCompletions(Clock::duration timeout) {
    std::deque<Completion> ready;
    std::vector<std::pair<uint64_t, Element>> reserved;
    {
        std::unique_lock<std::mutex> hold(lock_);
        arrived_.wait_for(hold, timeout,
                          [&] { return !completions_.empty() || !reservedAhead_.empty() || g_stopping.load(); });
        ready.swap(completions_);
        reserved.swap(reservedAhead_);
    }
    for (const auto &[id, element] : reserved) {
        reserved_.emplace(id, element);
        fresh_.push_back(id);
    }
    for (const Completion &c : ready) Settle(c);
    HandOverSettled();
}

// On the way out: the answers to what is in flight are awaited (each comes within the publish's
// 5 s wait) and what they settled is acknowledged; whatever is still reserved then goes back to
// the queue when the process ends.
void OutboundRelay::Drain() {
    const Clock::time_point end = Clock::now() + 7s;
    while (outstanding_ != 0 && Clock::now() < end) WaitForCompletions(100ms);
    {
        std::lock_guard<std::mutex> hold(lock_);
        localEnds_ = true;
        room_.notify_one();
    }
    if (local_.joinable()) local_.join();
}

bool OutboundRelay::Run(natsConnection *connection) {
    jsOptions jsOpts;
    jsOptions_Init(&jsOpts);
    jsOpts.Wait = 5000;
    jsOpts.PublishAsync.MaxPending = options_.window;
    jsOpts.PublishAsync.AckHandler = OnAck;
    jsOpts.PublishAsync.AckHandlerClosure = this;
    if (natsStatus s = natsConnection_JetStream(&js_, connection, &jsOpts); s != NATS_OK) {
        Log("%s: no JetStream context: %s", context_.c_str(), Reason(s, static_cast<jsErrCode>(0)).c_str());
        return false;
    }
    bool ready = EnsureStream(connection, js_, mapping_, options_);
    if (ready) local_ = std::thread([this] { LocalSteps(); }); // once the stream is there
    while (ready && !g_stopping.load()) {
        if (!(ready = watch_.StillKeepsEverything(js_, mapping_, options_))) break;
        PublishPending();
        // Reserved elements and answers of the engine wake the loop at once; the end of a backoff
        // does too.
        Clock::duration timeout = 100ms;
        if (const Clock::time_point now = Clock::now(); Unpublished() && retryAt_ > now)
            timeout = std::min<Clock::duration>(timeout, retryAt_ - now);
        WaitForCompletions(timeout);
    }
    Drain();
    return ready || g_stopping.load();
}

} // namespace

std::unique_ptr<Relay> MakeOutbound(Mapping &mapping, const Options &options, Counters &counters) {
    return std::make_unique<OutboundRelay>(mapping, options, counters);
}

} // namespace zpbridge

// The bridge's side of the engine: the connection to the NATS servers, the streams it relays
// through, and how their faults read.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include <nats/nats.h>

#include "bridge/options.h"

namespace zpbridge {

// Set by SIGINT and SIGTERM: every loop of the bridge ends soon after.
extern std::atomic<bool> g_stopping;
// Set when the client has given the connection up for good; the bridge then ends with status 1.
extern std::atomic<bool> g_connectionLost;
// Raised at each reconnection, so that the relays read their stream's settings again.
extern std::atomic<uint64_t> g_reconnections;

// Sets `g_stopping` and wakes every Pause.
void Stop();
// Sleeps for `duration`, or less when the bridge stops.
void Pause(std::chrono::milliseconds duration);

// Doubles from 100 ms to 5 s between tries, back to the start after a success.
class Backoff {
public:
    std::chrono::milliseconds Next();
    void Wait() { Pause(Next()); }
    void Reset() { delay_ = std::chrono::milliseconds(0); }

private:
    std::chrono::milliseconds delay_{0};
};

// Connects to the servers.  When none answers, the client goes on trying in the background (with
// backoff) and the connection is returned all the same; null, with a reason, only for options the
// client refuses.  Connection events are logged.
natsConnection *Connect(const Options &options, std::string &error);

// A readable reason for a failed call of the client (JetStream's error code and text included).
std::string Reason(natsStatus status, jsErrCode code, const char *text = nullptr);
// A store that refuses messages because it reached its limits (a temporary refusal).
bool StreamFull(jsErrCode code, const char *text);
// A refusal that no retry changes: the message is larger than the stream takes.
bool RefusedForGood(jsErrCode code);
// True when the stream exists and does not take the mapping's subject (a publish to it finds no
// responders for good); false when it takes it or cannot be read now.
bool StreamRefusesSubject(jsCtx *js, const Mapping &mapping);

// What makes a stream drop a message before a consumer has it, or "" when nothing does: discard
// old with a message, byte or per-subject limit, a per-subject limit without
// discard-new-per-subject, a maximum age, interest retention.
std::string LossySetting(const jsStreamConfig &config);

// Finds the stream named for the mapping or creates it (work-queue retention, file storage, as
// many replicas as the cluster has servers, up to 3, the duplicate window of the options), trying
// again with backoff while the engine cannot answer.  False, with the reason logged, when the
// stream exists but does not hold the subject, when it may drop messages (LossySetting) and
// --accept-loss was not given, or when the bridge stops.  A subject that another stream already
// holds is relayed through that stream (its name is stored in the mapping).
bool EnsureStream(natsConnection *connection, jsCtx *js, Mapping &mapping, const Options &options);

// Reads the stream's settings again after each reconnection (they may have changed while the
// bridge was away): false, logged, once the stream may drop messages and loss is not accepted.
class StreamWatch {
public:
    StreamWatch() : seen_(g_reconnections.load()) {}
    bool StillKeepsEverything(jsCtx *js, const Mapping &mapping, const Options &options);

private:
    uint64_t seen_;
};

// The subject on which an inbound message too large for an element is sent on.
inline std::string TooLargeSubject(const std::string &subject) { return subject + ".too-large"; }

} // namespace zpbridge

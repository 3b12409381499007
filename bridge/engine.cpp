/*
 * Opens the bridge's connection to the NATS servers, finds or makes the streams it relays through,
 * and judges whether a stream could drop messages. Connect hangs logging callbacks on the
 * connection; the client runs them on its own threads, so they reach the rest of the bridge only
 * through the atomics below. EnsureStream then settles which stream a mapping uses, and may
 * rewrite the mapping's stream name. After that, StreamWatch repeats the loss check whenever the
 * reconnection counter has moved. Stop ends the retry loops: it sets the flag they test and wakes
 * those that sleep in Pause.
 */
#include "bridge/engine.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "bridge/log.h"

namespace zpbridge {

std::atomic<bool> g_stopping{false};
std::atomic<bool> g_connectionLost{false};
std::atomic<uint64_t> g_reconnections{0};

namespace {

// Orders the change of g_stopping against the waits in Pause. The flag is atomic as well, because
// loops and callbacks read it without this lock.
std::mutex g_pauseLock;
std::condition_variable g_pauseWake;

std::string ConnectedUrl(natsConnection *connection) {
    char url[256] = "";
    // A URL that does not fit the buffer makes the call fail, and the log then says "a server".
    if (natsConnection_GetConnectedUrl(connection, url, sizeof url) != NATS_OK || url[0] == 0) return "a server";
    return url;
}

// A bridge that stops closes the connection itself: that is no loss to report.
void OnDisconnected(natsConnection *, void *) {
    if (!g_stopping.load()) Log("connection lost; reconnecting with backoff");
}
void OnReconnected(natsConnection *connection, void *) {
    Log("reconnected to %s", ConnectedUrl(connection).c_str());
    // Tells each StreamWatch that its last reading of the settings is out of date. The first
    // connection, reported by OnConnected, does not count.
    ++g_reconnections;
}
void OnConnected(natsConnection *connection, void *) { Log("connected to %s", ConnectedUrl(connection).c_str()); }
// The client gives a connection up only for good (a refused login, say): the bridge ends.
void OnClosed(natsConnection *connection, void *) {
    if (g_stopping.load()) return;
    const char *text = nullptr;
    const natsStatus status = natsConnection_GetLastError(connection, &text);
    Log("connection closed for good: %s", text && *text ? text : natsStatus_GetText(status));
    // Set before the signal, so that whatever ends the bridge on SIGTERM already finds the loss
    // recorded.
    g_connectionLost = true;
    kill(getpid(), SIGTERM);
}
void OnError(natsConnection *, natsSubscription *, natsStatus status, void *) {
    Log("engine reports: %s", natsStatus_GetText(status));
}

// Between two passes over every known server: 100 ms, doubling to 5 s.
int64_t ReconnectDelay(natsConnection *, int attempts, void *) {
    // The shift is capped because attempts grow without end under unlimited reconnects: 5 gives
    // 3200 ms, while 6 and above give 6400, cut to 5000.
    return std::min<int64_t>(5000, int64_t{100} << std::min(attempts, 6));
}

// NATS subject matching with '*' (one token) and '>' (the rest).
bool SubjectMatches(const std::string &pattern, const std::string &subject) {
    // Compares token by token; p and s are the starts of the current tokens. A last token has no
    // dot after it, so find gives npos and min turns that into the end of the string.
    size_t p = 0, s = 0;
    while (p < pattern.size() && s < subject.size()) {
        const size_t pe = std::min(pattern.find('.', p), pattern.size());
        const size_t se = std::min(subject.find('.', s), subject.size());
        const std::string token = pattern.substr(p, pe - p);
        // Reached only while the subject still has a token, so "a.>" matches "a.b" and "a.b.c" but
        // not "a".
        if (token == ">") return true;
        if (token != "*" && token != subject.substr(s, se - s)) return false;
        p = pe + 1;
        s = se + 1;
    }
    // Both must run out together: "a.*" does not match "a.b.c", which has a token left over.
    return p >= pattern.size() && s >= subject.size();
}

bool HoldsSubject(const jsStreamConfig *config, const std::string &subject) {
    // A null config holds nothing.
    for (int i = 0; config && i < config->SubjectsLen; ++i)
        if (SubjectMatches(config->Subjects[i], subject)) return true;
    return false;
}

// How many servers the cluster has, as far as the client knows (given and discovered), up to 3.
int64_t ClusterReplicas(natsConnection *connection) {
    char **servers = nullptr;
    int count = 0;
    if (natsConnection_GetServers(connection, &servers, &count) != NATS_OK) return 1;
    // The set drops repeated URLs. Five distinct ones still give 3, and a failed query above gives
    // 1.
    std::set<std::string> distinct(servers, servers + count);
    // The client hands over both the strings and the array, so each is freed here.
    for (int i = 0; i < count; ++i) free(servers[i]);
    free(servers);
    return std::clamp<int64_t>(static_cast<int64_t>(distinct.size()), 1, 3);
}

// Logs what LossySetting found: false when the stream is refused for it.
bool AcceptsLoss(const std::string &context, const std::string &setting, const Options &options) {
    if (setting.empty()) return true;
    Log("%s may drop messages before a consumer has them: %s; %s", context.c_str(), setting.c_str(),
        options.acceptLoss ? "relaying through it as --accept-loss asks"
                           : "refused (--accept-loss takes it all the same)");
    return options.acceptLoss;
}

// The name of another stream that holds the subject, or "".
std::string StreamHolding(jsCtx *js, const std::string &subject) {
    jsStreamInfoList *list = nullptr;
    if (js_Streams(&list, js, nullptr, nullptr) != NATS_OK) return "";
    std::string found;
    for (int i = 0; i < list->Count && found.empty(); ++i)
        if (HoldsSubject(list->List[i]->Config, subject)) found = list->List[i]->Config->Name;
    jsStreamInfoList_Destroy(list);
    return found;
}

} // namespace

void Stop() {
    {
        std::lock_guard<std::mutex> hold(g_pauseLock);
        // Changed under the lock so that a Pause that has just tested the flag, but does not sleep
        // yet, cannot miss the wake-up and sleep its full time.
        g_stopping = true;
    }
    g_pauseWake.notify_all();
}

void Pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> hold(g_pauseLock);
    // The predicate makes Pause return at once when the bridge is already stopping, and sleep on
    // after a spurious wake-up.
    g_pauseWake.wait_for(hold, duration, [] { return g_stopping.load(); });
}

std::chrono::milliseconds Backoff::Next() {
    // Zero marks a fresh start. The delays run 100, 200, 400, 800, 1600, 3200 and then 5000 ms, as
    // 6400 is over the cap.
    delay_ = delay_.count() == 0 ? std::chrono::milliseconds(100)
                                 : std::min(delay_ * 2, std::chrono::milliseconds(5000));
    return delay_;
}

std::string Reason(natsStatus status, jsErrCode code, const char *text) {
    std::string reason = text && *text ? text : natsStatus_GetText(status);
    if (code != 0) reason += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
    // The client keeps this text per thread, so Reason must run on the thread whose call failed,
    // before another client call replaces it. It is added only when the caller gave no text and
    // the reason does not contain it yet.
    const char *last = nats_GetLastError(nullptr);
    if (!(text && *text) && last && *last && reason.find(last) == std::string::npos) reason += ": " + std::string(last);
    return reason;
}

bool StreamFull(jsErrCode code, const char *text) {
    // Tested first: a refusal for good whose text contains "maximum" would otherwise pass for a
    // full stream and be retried without end.
    if (RefusedForGood(code)) return false;
    return code == JSStreamStoreFailedErr || code == JSStorageResourcesExceededErr ||
           code == JSMemoryResourcesExceededErr || (text && std::strstr(text, "maximum") != nullptr);
}

bool RefusedForGood(jsErrCode code) { return code == JSStreamMessageExceedsMaximumErr; }

bool StreamRefusesSubject(jsCtx *js, const Mapping &mapping) {
    jsStreamInfo *info = nullptr;
    // An unreadable stream counts as not refusing, so true is returned only on settings actually
    // read.
    if (js_GetStreamInfo(&info, js, mapping.stream.c_str(), nullptr, nullptr) != NATS_OK) return false;
    const bool refuses = !HoldsSubject(info->Config, mapping.subject);
    jsStreamInfo_Destroy(info);
    return refuses;
}

// Reports the first setting that applies, not all of them. A limit of zero or below means no
// limit. With discard new, message and byte limits refuse the new message instead of dropping an
// old one, so they are not reported.
std::string LossySetting(const jsStreamConfig &config) {
    const auto limit = [](const char *what, const char *name, int64_t value) {
        return std::string(what) + " (" + name + " " + std::to_string(value) + ")";
    };
    if (config.Retention == js_InterestPolicy) return "interest retention (retention interest)";
    if (config.MaxAge > 0) return limit("a maximum age", "max_age ns", config.MaxAge);
    if (config.Discard == js_DiscardOld) {
        if (config.MaxMsgs > 0) return limit("discard old with a message limit", "max_msgs", config.MaxMsgs);
        if (config.MaxBytes > 0) return limit("discard old with a byte limit", "max_bytes", config.MaxBytes);
        if (config.MaxMsgsPerSubject > 0)
            return limit("discard old with a per-subject limit", "max_msgs_per_subject", config.MaxMsgsPerSubject);
    } else if (config.MaxMsgsPerSubject > 0 && !config.DiscardNewPerSubject) {
        return limit("a per-subject limit without discard-new-per-subject", "max_msgs_per_subject",
                     config.MaxMsgsPerSubject);
    }
    return "";
}

natsConnection *Connect(const Options &options, std::string &error) {
    natsOptions *opts = nullptr;
    std::vector<const char *> urls;
    // These pointers borrow from options.servers, which outlives the calls below.
    for (const std::string &url : options.servers) urls.push_back(url.c_str());
    const Credentials &c = options.credentials;
    // Each step runs only if the ones before it succeeded, so s holds the first failure.
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetName(opts, "zpbridge");
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(opts, ReconnectDelay, nullptr);
    // With a callback given, a failed first connect returns NATS_NOT_YET_CONNECTED and goes on in
    // the background instead of blocking here.
    if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts, true, OnConnected, nullptr);
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
    // Pings every 2 s with at most 2 unanswered let a link that died silently be noticed within
    // seconds.
    if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, 2000);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, OnDisconnected, nullptr);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, OnReconnected, nullptr);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, OnClosed, nullptr);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, OnError, nullptr);
    if (s == NATS_OK && !c.credsFile.empty())
        s = natsOptions_SetUserCredentialsFromFiles(opts, c.credsFile.c_str(), nullptr);
    if (s == NATS_OK && !c.user.empty()) s = natsOptions_SetUserInfo(opts, c.user.c_str(), c.password.c_str());
    if (s == NATS_OK && !c.token.empty()) s = natsOptions_SetToken(opts, c.token.c_str());
    if (s != NATS_OK) {
        error = Reason(s, static_cast<jsErrCode>(0));
        natsOptions_Destroy(opts);
        return nullptr;
    }
    natsConnection *connection = nullptr;
    s = natsConnection_Connect(&connection, opts);
    natsOptions_Destroy(opts);
    // Not an error: the connection is valid and is returned, and OnConnected logs when a server
    // answers.
    if (s == NATS_NOT_YET_CONNECTED) {
        std::string list;
        for (const std::string &url : options.servers) list += (list.empty() ? "" : ",") + url;
        Log("server down: no server answers at %s; trying again with backoff", list.c_str());
    } else if (s == NATS_OK) {
        Log("connected to %s", ConnectedUrl(connection).c_str());
    } else {
        error = Reason(s, static_cast<jsErrCode>(0));
        return nullptr;
    }
    return connection;
}

// Each pass looks the stream up first and creates it only when it is not found. A pass ends in a
// verdict, in an immediate new pass after a correction, or in a backoff.
bool EnsureStream(natsConnection *connection, jsCtx *js, Mapping &mapping, const Options &options) {
    std::string context = "stream " + mapping.stream;
    FaultState fault;
    Backoff backoff;
    int64_t replicas = 0;
    while (!g_stopping.load()) {
        jsStreamInfo *info = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        natsStatus s = js_GetStreamInfo(&info, js, mapping.stream.c_str(), nullptr, &code);
        if (s == NATS_OK) {
            const bool holds = HoldsSubject(info->Config, mapping.subject);
            const std::string loss = LossySetting(*info->Config);
            // Only the two results computed above are used from here on; the config goes with
            // info.
            jsStreamInfo_Destroy(info);
            if (!holds) Log("%s exists but does not hold the subject %s", context.c_str(), mapping.subject.c_str());
            return holds && AcceptsLoss(context, loss, options);
        }
        if (s == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
            // Zero means not yet asked. The number is kept across passes, so the fallback to 1
            // below is not overwritten.
            if (replicas == 0) replicas = ClusterReplicas(connection);
            const std::string tooLarge = TooLargeSubject(mapping.subject);
            // The second subject lets the stream also keep oversized messages: "orders" comes with
            // "orders.too-large".
            const char *subjects[] = {mapping.subject.c_str(), tooLarge.c_str()};
            jsStreamConfig config;
            jsStreamConfig_Init(&config);
            config.Name = mapping.stream.c_str();
            config.Subjects = subjects;
            config.SubjectsLen = 2;
            config.Retention = js_WorkQueuePolicy;
            config.Storage = js_FileStorage;
            config.Replicas = replicas;
            // In nanoseconds, widened before the multiplication: 120 s gives 120000000000.
            config.Duplicates = static_cast<int64_t>(options.duplicateWindowSeconds) * 1000000000;
            // Clears the not-found code of the lookup, which Reason would otherwise report for a
            // failed creation.
            code = static_cast<jsErrCode>(0);
            s = js_AddStream(&info, js, &config, nullptr, &code);
            if (s == NATS_OK) {
                jsStreamInfo_Destroy(info);
                Log("%s created for %s (work queue, file storage, %lld replica%s)", context.c_str(),
                    mapping.subject.c_str(), static_cast<long long>(replicas), replicas == 1 ? "" : "s");
                return true;
            }
            if (replicas > 1 && code == JSStreamReplicasNotSupportedErr) {
                replicas = 1; // a single server that the client took for a cluster
                continue;
            }
            if (code == JSStreamSubjectOverlapErr) {
                // Empty when only the too-large subject overlaps or the list cannot be read; the
                // pass then ends in the backoff below.
                const std::string other = StreamHolding(js, mapping.subject);
                if (!other.empty()) {
                    Log("%s: the subject %s is held by the stream %s; relaying through it", context.c_str(),
                        mapping.subject.c_str(), other.c_str());
                    mapping.stream = other;
                    context = "stream " + other;
                    continue; // read its settings as those of any existing stream
                }
            }
        }
        fault.Enter(context, "cannot be reached or made: " + Reason(s, code) + "; trying again with backoff");
        backoff.Wait();
    }
    return false;
}

bool StreamWatch::StillKeepsEverything(jsCtx *js, const Mapping &mapping, const Options &options) {
    const uint64_t now = g_reconnections.load();
    if (now == seen_) return true;
    jsStreamInfo *info = nullptr;
    // seen_ stays as it was, so the next call tries the read again.
    if (js_GetStreamInfo(&info, js, mapping.stream.c_str(), nullptr, nullptr) != NATS_OK) return true; // next time
    // Takes the count loaded before the read, so a reconnection during the read causes one more
    // check.
    seen_ = now;
    const std::string loss = LossySetting(*info->Config);
    jsStreamInfo_Destroy(info);
    return AcceptsLoss("stream " + mapping.stream, loss, options);
}

} // namespace zpbridge

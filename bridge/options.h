// zpbridge's command line and credentials.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zpbridge {

// One relay: QUEUE=SUBJECT (out, local queue to the engine) or SUBJECT=QUEUE (in).
struct Mapping {
    bool outbound = false;
    std::string queue, subject;
    std::string stream;     // the JetStream stream that holds the subject
    std::string durable;    // inbound: the durable pull consumer
    std::string deadLetter; // outbound: the local queue of elements the engine refuses for good
};

// How the bridge proves itself to the servers: never taken from the command line.
struct Credentials {
    std::string credsFile;      // NATS credentials file (JWT and NKey seed)
    std::string user, password; // user and password
    std::string token;          // or a token
};

struct Options {
    std::vector<std::string> servers;
    std::vector<Mapping> mappings;
    Credentials credentials;
    unsigned window = 256;                 // unacknowledged messages per relay (publishes or deliveries)
    unsigned batch = 64;                   // messages per pull request of an inbound relay
    unsigned ackWaitSeconds = 30;          // inbound: the engine redelivers what is not acked in this time
    unsigned duplicateWindowSeconds = 120; // a stream the bridge creates drops repeated IDs this long
    bool waitForQueue = false;             // a missing local queue is waited for instead of refused at start
    bool acceptLoss = false;               // relay through a stream that may drop messages
    std::string streamOverride;            // --stream: the name of the stream for every mapping
    std::string durableOverride;           // --durable
    std::string deadLetterOverride;        // --dead-letter
};

// What the command line asked for.
enum class Parsed { Run, Help, Version, Error };

// Parses argv; on Error, `error` says why.  Credentials come from --creds-file / --auth-file or
// the environment (ZPBRIDGE_CREDS, ZPBRIDGE_USER, ZPBRIDGE_PASSWORD, ZPBRIDGE_TOKEN).
Parsed ParseOptions(int argc, char **argv, Options &options, std::string &error);

extern const char *const UsageText;
extern const char *const VersionText;

} // namespace zpbridge

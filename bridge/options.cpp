// zpbridge's command line.  Secrets never come from it: a URL with a user part is refused, and
// credentials are read from a file or the environment.
#include "bridge/options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace zpbridge {

// Turns the argument vector into the Options that the rest of the bridge works from. ParseOptions
// looks each option with a value up in a table of handlers, which check and store it, and stops at
// the first refusal. Rules that span options, such as batch against window, wait until the whole
// line is read, so the order of those options does not matter. Names not given are then derived
// for each mapping, and credentials are gathered last, from files or the environment.
const char *const VersionText = "zpbridge " ZORP_VERSION_TEXT "\n";

// Printed on standard output for --help, and after the message for a bad command line. Its limits
// and defaults are plain text, to be changed together with the handlers' ranges, the initial
// values in Options and DeadLetterSuffix.
const char *const UsageText =
    "usage: zpbridge --server URL[,URL...] [--out QUEUE=SUBJECT]... [--in SUBJECT=QUEUE]... [options]\n"
    "Relays the named queues of this instance (ZORP_INSTANCE) to NATS JetStream and back.\n"
    "  --server URL[,URL...]   NATS servers (nats://host:port); the cluster's other servers are learnt\n"
    "  --out QUEUE=SUBJECT     publish every element added to QUEUE to the stream that holds SUBJECT\n"
    "  --in SUBJECT=QUEUE      add every message of SUBJECT to QUEUE (a durable pull consumer)\n"
    "  --stream NAME           the stream's name (default ZP_ and the subject, '.' as '_')\n"
    "  --durable NAME          the inbound consumer's name, shared by bridges that share a subject\n"
    "                          (default zpbridge_ and the stream's name)\n"
    "  --window N              unacknowledged messages per relay, 1 to 65535 (default 256): a killed\n"
    "                          inbound bridge gives at most N duplicates\n"
    "  --batch N               messages per inbound pull request (default 64, at most the window)\n"
    "  --ack-wait SECONDS      inbound: redelivery of unacknowledged messages after (default 30); also\n"
    "                          how long a killed bridge's fetched messages wait for the others\n"
    "  --duplicate-window SECONDS  of a stream the bridge creates (default 120)\n"
    "  --wait-queue            wait for a local queue that does not exist (default: refuse at start)\n"
    "  --dead-letter QUEUE     outbound: where an element the engine refuses for good goes, bytes\n"
    "                          unchanged (default: the queue's name and .DEAD; made when missing)\n"
    "  --accept-loss           relay through a stream that may drop messages before they are consumed\n"
    "                          (default: such a stream is refused, naming the setting)\n"
    "  --creds-file FILE       NATS credentials file (JWT and NKey seed)\n"
    "  --auth-file FILE        lines user=NAME and password=SECRET, or token=SECRET\n"
    "  --help, --version\n"
    "Credentials may also come from the environment: ZPBRIDGE_CREDS (a credentials file),\n"
    "ZPBRIDGE_USER and ZPBRIDGE_PASSWORD, or ZPBRIDGE_TOKEN; never from the command line.\n"
    "Exit status: 0 after SIGINT or SIGTERM, 1 when the bridge cannot go on, 2 for a bad command line\n"
    "or a local queue that does not exist.\n";

namespace {

constexpr const char *DeadLetterSuffix = ".DEAD";

bool ParseCount(const std::string &text, unsigned low, unsigned high, unsigned &out) {
    // At most nine digits keep the value below 1,000,000,000, so strtoul cannot overflow and the
    // cast loses nothing. Signs and spaces, which strtoul would accept, are refused; leading zeros
    // pass, so 0064 is 64. On failure out keeps its value.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value < low || value > high) return false;
    out = static_cast<unsigned>(value);
    return true;
}

// A literal subject: tokens of printable characters without wildcards, joined by single dots.
bool ValidSubject(const std::string &subject) {
    if (subject.empty() || subject.front() == '.' || subject.back() == '.' || subject.find("..") != std::string::npos)
        return false;
    for (unsigned char c : subject)
        if (c <= ' ' || c >= 127 || c == '*' || c == '>') return false;
    return true;
}

// The characters of an ordinary queue name (letters of either case), or a session-form name.
bool ValidQueueName(const std::string &name) {
    if (name.empty() || name.size() > 250) return false;
    // rfind at position 0 tests for a prefix. It comes before the character test because the
    // backslashes would fail there; of a session-form name only the prefix and the length are
    // checked.
    if (name.rfind("\\ZPQUEUE\\SESSION\\", 0) == 0) return true;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '?' && c != '!' && c != '_') return false;
    return true;
}

// Stream and consumer names: letters, digits, '_' and '-' (the subject's other characters as '_').
std::string NameFromSubject(const std::string &subject) {
    std::string name;
    // Each byte gives exactly one character, so the length stays the same: orders.eu-1 becomes
    // orders_eu-1.
    for (unsigned char c : subject) name += std::isalnum(c) || c == '-' || c == '_' ? static_cast<char>(c) : '_';
    return name;
}

bool ValidName(const std::string &name) {
    if (name.empty() || name.size() > 200) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

bool HasUserInfo(const std::string &url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = url.find('/', start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start).find('@') != std::string::npos;
}

bool ReadAuthFile(const std::string &path, Credentials &credentials, std::string &error) {
    std::error_code ignored;
    std::ifstream file(path);
    if (!std::filesystem::is_regular_file(path, ignored) || !file) {
        error = "cannot read the auth file " + path +
                (file ? ": not a file" : ": " + std::string(std::strerror(errno)));
        return false;
    }
    std::string line;
    for (unsigned number = 1; std::getline(file, line); ++number) {
        // getline leaves the carriage return of a CRLF line, which would otherwise become part of
        // a password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t equals = line.find('=');
        // The first '=' separates, so password=a=b gives a=b. Nothing is trimmed: a space before
        // '=' makes the key unknown, and one after it belongs to the value. Without '=' the whole
        // line is the key, which is why equals is tested again below.
        const std::string key = line.substr(0, equals),
                          value = equals == std::string::npos ? "" : line.substr(equals + 1);
        std::string *field = key == "user"       ? &credentials.user
                             : key == "password" ? &credentials.password
                             : key == "token"    ? &credentials.token
                                                 : nullptr;
        // The line itself may hold a secret: only its number is shown.
        if (field == nullptr || equals == std::string::npos) {
            error = "line " + std::to_string(number) + " of the auth file " + path +
                    " is not user=NAME, password=SECRET or token=SECRET";
            return false;
        }
        *field = value;
    }
    return true;
}

std::string Environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

bool Split(const std::string &text, std::string &left, std::string &right) {
    // Later '=' signs stay on the right: --out Q=a=b names the subject a=b, while --in a=b=Q is
    // refused, since b=Q is not a queue name.
    const size_t equals = text.find('=');
    if (equals == std::string::npos) return false;
    left = text.substr(0, equals);
    right = text.substr(equals + 1);
    return true;
}

// Each option with a value: its handler returns why the value is refused, or "".
using Handler = std::function<std::string(const std::string &)>;

// The text in what is the whole message returned on refusal, so the range it names must match low
// and high.
std::string CountOption(const std::string &value, unsigned low, unsigned high, unsigned &out, const char *what) {
    return ParseCount(value, low, high, out) ? "" : std::string(what);
}

} // namespace

Parsed ParseOptions(int argc, char **argv, Options &options, std::string &error) {
    std::string authFile, credsFile;
    bool batchGiven = false;
    // Both directions share this code; they differ in which side of '=' is the queue. Each use
    // appends a mapping, so --out and --in can be repeated; stream, durable and deadLetter stay
    // empty until the whole line is read.
    auto mapping = [&](bool outbound, const std::string &text) -> std::string {
        Mapping m;
        m.outbound = outbound;
        std::string left, right;
        if (!Split(text, left, right)) return outbound ? "--out wants QUEUE=SUBJECT" : "--in wants SUBJECT=QUEUE";
        m.queue = outbound ? left : right;
        m.subject = outbound ? right : left;
        if (!ValidQueueName(m.queue)) return "not a queue name: " + m.queue;
        if (!ValidSubject(m.subject)) return "not a literal subject: " + m.subject;
        options.mappings.push_back(m);
        return "";
    };
    auto servers = [&](const std::string &v) -> std::string {
        // Testing <= rather than < lets a trailing comma yield one more, empty piece, which is
        // refused, as is an empty value. For "a,b" start goes 0, 2, 4, and 4 exceeds the length 3,
        // which ends the loop.
        for (size_t start = 0; start <= v.size();) {
            const size_t comma = std::min(v.find(',', start), v.size());
            const std::string url = v.substr(start, comma - start);
            if (url.empty()) return "empty server URL";
            if (HasUserInfo(url))
                return "a server URL may not carry credentials; use --auth-file, --creds-file or the environment";
            options.servers.push_back(url);
            start = comma + 1;
        }
        return "";
    };
    auto name = [](std::string &out, const char *what) {
        return [&out, what](const std::string &v) -> std::string {
            out = v;
            return ValidName(v) ? "" : std::string("not a ") + what + " name: " + v;
        };
    };
    auto text = [](std::string &out) {
        return [&out](const std::string &v) -> std::string {
            out = v;
            return "";
        };
    };
    const std::map<std::string, Handler> withValue = {
        {"--server", servers},
        {"--out", [&](const std::string &v) { return mapping(true, v); }},
        {"--in", [&](const std::string &v) { return mapping(false, v); }},
        {"--stream", name(options.streamOverride, "stream")},
        {"--durable", name(options.durableOverride, "consumer")},
        {"--dead-letter",
         [&](const std::string &v) -> std::string {
             options.deadLetterOverride = v;
             return ValidQueueName(v) ? "" : "not a queue name: " + v;
         }},
        {"--window",
         [&](const std::string &v) { return CountOption(v, 1, 65535, options.window, "--window wants 1 to 65535"); }},
        {"--batch",
         [&](const std::string &v) {
             batchGiven = true;
             return CountOption(v, 1, 65535, options.batch, "--batch wants 1 to 65535");
         }},
        {"--ack-wait",
         [&](const std::string &v) {
             return CountOption(v, 1, 86400, options.ackWaitSeconds, "--ack-wait wants 1 to 86400 seconds");
         }},
        {"--duplicate-window",
         [&](const std::string &v) {
             return CountOption(v, 1, 86400, options.duplicateWindowSeconds,
                                "--duplicate-window wants 1 to 86400 seconds");
         }},
        {"--creds-file", text(credsFile)},
        {"--auth-file", text(authFile)},
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], value;
        // Help and version return at once, ahead of the checks after the loop, so --help works
        // without --server. An argument refused earlier on the line still wins.
        if (arg == "--help" || arg == "-h") return Parsed::Help;
        if (arg == "--version") return Parsed::Version;
        // The flags take no value: --wait-queue=1 does not match here and is reported as unknown,
        // since the table does not list it.
        if (arg == "--wait-queue" || arg == "--accept-loss") {
            (arg == "--wait-queue" ? options.waitForQueue : options.acceptLoss) = true;
            continue;
        }
        const size_t equals = arg.find('=');
        // Arguments that begin with -- are split at the first '=': --out=Q=S gives the option
        // --out and the value Q=S, which mapping splits again.
        const bool inlineValue = arg.rfind("--", 0) == 0 && equals != std::string::npos;
        if (inlineValue) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
        }
        const auto option = withValue.find(arg);
        if (option == withValue.end()) {
            // An inline value has been cut off by now, so the message does not show it.
            error = "unknown argument: " + arg;
            return Parsed::Error;
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                error = arg + " wants a value";
                return Parsed::Error;
            }
            value = argv[++i];
        }
        error = option->second(value);
        if (!error.empty()) return Parsed::Error;
    }
    if (options.servers.empty())
        error = "--server is required";
    else if (options.mappings.empty())
        error = "nothing to relay: give --out or --in";
    if (!error.empty()) return Parsed::Error;
    // A batch that was asked for is refused when it exceeds the window, but the default gives way:
    // --window 10 alone turns the batch of 64 into 10.
    if (batchGiven && options.batch > options.window) {
        error = "--batch may not exceed --window";
        return Parsed::Error;
    }
    if (!batchGiven && options.batch > options.window) options.batch = options.window;

    for (Mapping &m : options.mappings) {
        m.stream = options.streamOverride.empty() ? "ZP_" + NameFromSubject(m.subject) : options.streamOverride;
        // Built from the stream's final name, so it must follow the line above: --in a.b=Q gives
        // ZP_a_b and zpbridge_ZP_a_b, and adding --stream S makes the latter zpbridge_S.
        m.durable = options.durableOverride.empty() ? "zpbridge_" + m.stream : options.durableOverride;
        if (!m.outbound) continue;
        m.deadLetter = options.deadLetterOverride.empty() ? m.queue + DeadLetterSuffix : options.deadLetterOverride;
        // An override was checked by its handler, so only a derived name can fail here: a queue
        // name of 246 characters passes alone but has 251 with the suffix, over the limit of 250.
        if (!ValidQueueName(m.deadLetter)) {
            error = "the dead-letter queue of " + m.queue + " would be named " + m.deadLetter +
                    ", which is not a queue name: give --dead-letter";
            return Parsed::Error;
        }
    }

    Credentials &c = options.credentials;
    c.credsFile = credsFile.empty() ? Environment("ZPBRIDGE_CREDS") : credsFile;
    if (!authFile.empty() && !ReadAuthFile(authFile, c, error)) return Parsed::Error;
    // An auth file replaces all three variables, so a user from the file is never paired with a
    // password from the environment.
    if (authFile.empty()) {
        c.user = Environment("ZPBRIDGE_USER");
        c.password = Environment("ZPBRIDGE_PASSWORD");
        c.token = Environment("ZPBRIDGE_TOKEN");
    }
    // Having none of the three is accepted. A token with a password but no user passes the first
    // test and is refused by the second.
    if (!c.token.empty() && !c.user.empty())
        error = "give either a user and password or a token, not both";
    else if (c.user.empty() != c.password.empty())
        error = "a user needs a password, and a password a user";
    return error.empty() ? Parsed::Run : Parsed::Error;
}

} // namespace zpbridge

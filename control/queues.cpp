// zorpctl queue: create, delete, query, add, pull and clear external data queues from a shell.
//
// Line mode adds each line of standard input (or each argument) as one element, without its line
// feed, and writes each pulled element followed by one.  --raw moves exactly one element: all of
// standard input, or one pulled element's bytes as they are.  A pulled element that cannot be
// written (the reader went away) is put back at the front of its queue, so none is lost.  When
// standard output is a pipe, the next element is pulled only once the reader has taken every byte
// of the previous one, so that a reader that goes away leaves at most the element in hand unread,
// and that one goes back; an element the reader took only in part goes back whole.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/zorpctl.h"

namespace zorpctl {

namespace {

constexpr size_t MaxElement = 65472;
constexpr uint16_t Fifo = 0, Lifo = 1;
constexpr const char SessionPrefix[] = "\\ZPQUEUE\\SESSION\\";

// True for the characters and length of a queue name (ordinary or session-form), whether or not
// a queue has it: the queue family's code 5 means either, and the message tells which.
bool LooksLikeQueueName(const std::string &name) {
    if (name.empty() || name.size() > 250) return false;
    if (name.rfind(SessionPrefix, 0) == 0) return true;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '?' && c != '!' && c != '_') return false;
    return true;
}

// "SESSION" or a session-form name, which ZPQUEUECREATE and ZPQUEUEDELETE refuse with 5.
bool IsSessionQueueName(const std::string &name) {
    std::string upper = name;
    for (char &c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    return upper == "SESSION" || name.rfind(SessionPrefix, 0) == 0;
}

// Reports a failed queue call on `queue`: a name that no queue has apart from a name that is
// none or a session queue's that the call does not take, and every other code as it is.
int QueueError(const std::string &call, const std::string &queue, uint16_t code) {
    const bool takesSessionQueues = call != "ZPQUEUECREATE" && call != "ZPQUEUEDELETE";
    if (code == QueueBadName && !takesSessionQueues && IsSessionQueueName(queue))
        Complain(call + " " + queue + ": a session queue's name, which " + call + " does not take (code 5)");
    else if (code == QueueNotRegistered || (code == QueueBadName && LooksLikeQueueName(queue)))
        Complain(call + " " + queue + ": there is no queue " + queue + " (code " + std::to_string(code) + ")");
    else if (code == QueueBadName)
        Complain(call + ": '" + queue + "' is not a queue name (1 to 250 letters, digits and . ? ! _, " +
                 "or a session-form name) (code 5)");
    else
        return CallError(call + " " + queue, ZpFamilyQueues, code);
    return CallFailed;
}

// queue create [NAME] [--exist-ok]: with --exist-ok, a taken name is no failure; the queue made
// under a generated name instead is deleted at once, so that a script run again leaks nothing.
int Create(const Args &args) {
    bool existOk = false;
    Args names;
    for (const std::string &arg : args) {
        if (arg == "--exist-ok")
            existOk = true;
        else
            names.push_back(arg);
    }
    if (names.size() > 1) return Usage("queue create takes at most a name");
    if (existOk && names.empty()) return Usage("queue create --exist-ok needs a name");
    char name[256] = {};
    uint16_t duplicate = 0;
    const char *requested = names.empty() ? nullptr : names[0].c_str();
    if (uint16_t code = ZPQUEUECREATE(name, sizeof name, requested, &duplicate))
        return requested != nullptr && code == QueueBadName ? QueueError("ZPQUEUECREATE", names[0], code)
                                                            : CallError("ZPQUEUECREATE", ZpFamilyQueues, code);
    if (duplicate && existOk) {
        if (uint16_t code = ZPQUEUEDELETE(name)) return QueueError("ZPQUEUEDELETE", name, code);
        std::string existing = names[0]; // as the queue is registered: upper-cased
        for (char &c : existing) c = char(std::toupper(static_cast<unsigned char>(c)));
        std::printf("%s\n", existing.c_str());
        return Done;
    }
    if (duplicate) Complain(names[0] + " is taken; created " + name + " instead");
    std::printf("%s\n", name);
    return Done;
}

int Delete(const Args &args) {
    if (args.size() != 1) return Usage("queue delete needs a queue name");
    if (uint16_t code = ZPQUEUEDELETE(args[0].c_str())) return QueueError("ZPQUEUEDELETE", args[0], code);
    return Done;
}

int Query(const Args &args) {
    if (args.size() != 1) return Usage("queue query needs a queue name");
    uint32_t count = 0;
    if (uint16_t code = ZPQUEUEQUERY(args[0].c_str(), &count)) return QueueError("ZPQUEUEQUERY", args[0], code);
    std::printf("%u\n", unsigned(count));
    return Done;
}

int AddOne(const std::string &queue, const char *data, size_t length, uint16_t order) {
    if (length > MaxElement) {
        Complain("an element of " + std::to_string(length) + " bytes is longer than the limit of 65472");
        return CallFailed;
    }
    if (uint16_t code = ZPQUEUEADD(queue.c_str(), data, uint16_t(length), order))
        return QueueError("ZPQUEUEADD", queue, code);
    return Done;
}

// All of standard input; false when reading failed.
bool ReadAll(std::string *data) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        data->append(buffer, size_t(n));
    }
}

// Each line of standard input as one element, in order; a final line without a line feed counts.
int AddLines(const std::string &queue, uint16_t order) {
    std::string pending;
    char buffer[65536];
    unsigned long line = 0;
    for (bool end = false; !end;) {
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Complain(std::string("cannot read standard input: ") + std::strerror(errno));
            return CallFailed;
        }
        end = n == 0;
        pending.append(buffer, size_t(n));
        size_t start = 0;
        for (size_t feed; (feed = pending.find('\n', start)) != std::string::npos || (end && start < pending.size());) {
            if (feed == std::string::npos) feed = pending.size();
            ++line;
            if (feed - start > MaxElement) {
                Complain("line " + std::to_string(line) + " is longer than the element limit of 65472 bytes; " +
                         "the lines before it were added");
                return CallFailed;
            }
            if (int status = AddOne(queue, pending.data() + start, feed - start, order)) return status;
            start = feed + 1;
        }
        pending.erase(0, std::min(start, pending.size()));
        if (pending.size() > MaxElement) {
            Complain("line " + std::to_string(line + 1) + " is longer than the element limit of 65472 bytes; " +
                     "the lines before it were added");
            return CallFailed;
        }
    }
    return Done;
}

int Add(const Args &args) {
    std::string queue;
    uint16_t order = Fifo;
    bool raw = false;
    std::vector<std::string> data;
    bool options = true; // "--" ends them: what follows is data, whatever it looks like
    for (const auto &arg : args) {
        if (options && arg == "--")
            options = false;
        else if (options && arg == "--lifo")
            order = Lifo;
        else if (options && arg == "--raw")
            raw = true;
        else if (queue.empty())
            queue = arg;
        else
            data.push_back(arg);
    }
    if (queue.empty()) return Usage("queue add needs a queue name");
    if (raw && !data.empty()) return Usage("queue add --raw takes its element from standard input only");
    for (const auto &element : data)
        if (int status = AddOne(queue, element.data(), element.size(), order)) return status;
    if (!data.empty()) return Done;
    if (!raw) return AddLines(queue, order);
    std::string all;
    if (!ReadAll(&all)) {
        Complain(std::string("cannot read standard input: ") + std::strerror(errno));
        return CallFailed;
    }
    return AddOne(queue, all.data(), all.size(), order);
}

bool OutputIsPipe() {
    struct stat info;
    return fstat(1, &info) == 0 && S_ISFIFO(info.st_mode);
}

// While an element is in hand, the termination signals wait (blocked); one that arrives meanwhile
// makes the element go back to its queue before the signal ends the program.
class SignalsDeferred {
public:
    SignalsDeferred() {
        sigemptyset(&set_);
        for (int signal : Terminating) sigaddset(&set_, signal);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SignalsDeferred() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsDeferred(const SignalsDeferred &) = delete;
    SignalsDeferred &operator=(const SignalsDeferred &) = delete;
    bool Arrived() const {
        sigset_t pending;
        sigpending(&pending);
        for (int signal : Terminating)
            if (sigismember(&pending, signal)) return true;
        return false;
    }

private:
    static constexpr int Terminating[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    sigset_t set_, old_;
};

// Bytes not yet read from the pipe on standard output.
int Unread() {
    int unread = 0;
    return ioctl(1, FIONREAD, &unread) == 0 ? unread : 0;
}

// Waits (at most `ms`) until the pipe can take bytes or its reader is gone; false when it is gone.
bool AwaitRoom(int ms) {
    pollfd output{1, POLLOUT, 0};
    return !(poll(&output, 1, ms) > 0 && (output.revents & POLLERR));
}

// Writes all of `bytes` to standard output; false when the output failed, the reader went away or
// a termination signal arrived.  Into a pipe it writes no more than the pipe has room for, so that
// no write blocks while a signal waits.
bool WriteAll(const char *bytes, size_t length, bool pipe, const SignalsDeferred &signals) {
    const int capacity = pipe ? fcntl(1, F_GETPIPE_SZ) : 0;
    while (length > 0) {
        size_t chunk = length;
        if (pipe) {
            if (signals.Arrived() || !AwaitRoom(10)) return false;
            const int room = capacity > 0 ? capacity - Unread() : PIPE_BUF;
            if (room <= 0) continue;
            chunk = std::min(length, size_t(room));
        }
        const ssize_t n = write(1, bytes, chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

// For a pipe: waits until the reader has taken every byte in it; false when the reader closed
// its end first or a termination signal arrived.  Other outputs have taken what was written once
// the write returns.
bool ReaderTookAll(bool pipe, const SignalsDeferred &signals) {
    auto pause = std::chrono::microseconds(10);
    for (unsigned round = 0; pipe; ++round) {
        if (Unread() == 0) return true;
        if (signals.Arrived() || !AwaitRoom(0)) return false;
        // A reader that keeps up takes the bytes within a few yields; a slow one is waited for.
        if (round < 100) {
            std::this_thread::yield();
            continue;
        }
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(5)) pause *= 2;
    }
    return true;
}

// Writes a pulled element; when that fails, puts it back at the front of its queue.
int Deliver(const std::string &queue, ZpFarPtr element, uint16_t length, bool raw, bool pipe,
            const SignalsDeferred &signals) {
    const char *data = length != 0 ? static_cast<const char *>(ZpFarToPointer(element)) : "";
    std::string out(data, length);
    if (!raw) out += '\n';
    errno = 0;
    if (WriteAll(out.data(), out.size(), pipe, signals) && ReaderTookAll(pipe, signals)) return Done;
    const std::string why = signals.Arrived() ? "a termination signal arrived"
                            : errno != 0      ? std::strerror(errno)
                                              : "the reader went away";
    if (uint16_t code = ZPQUEUEADD(queue.c_str(), data, length, Lifo))
        return CallError("cannot write the element (" + why + "), nor put it back: ZPQUEUEADD " + queue, ZpFamilyQueues,
                         code);
    Complain("cannot write the element (" + why + "); it is back at the front of " + queue);
    return CallFailed;
}

// How a pull waits: not at all, for ever, or at most a time (ZPQUEUEPULLTIMED).
struct PullWait {
    bool forever = false;
    std::optional<uint32_t> milliseconds;
    std::string seconds; // as given, for the message when the time ran out
    bool Waits() const { return forever || milliseconds.value_or(0) != 0; }
};

// Pulls one element and writes it; Done with *empty set when the queue is empty and not waited on,
// or stayed empty for the time given.  Without waiting, the signals wait from before the pull on;
// a waiting pull stays interruptible until the element arrives.
int PullOne(const std::string &queue, const PullWait &wait, bool raw, bool pipe, bool *empty) {
    std::optional<SignalsDeferred> signals;
    if (!wait.Waits()) signals.emplace();
    ZpFarPtr element = 0;
    uint16_t length = 0;
    QueueTimestamp stamp{};
    const uint16_t code = wait.milliseconds
                              ? ZPQUEUEPULLTIMED(queue.c_str(), &element, &length, &stamp, *wait.milliseconds)
                              : ZPQUEUEPULL(queue.c_str(), &element, &length, &stamp, wait.forever ? 1 : 0);
    if (wait.Waits()) signals.emplace();
    if (code == QueueEmpty && !wait.forever) {
        *empty = true;
        return Done;
    }
    if (code != 0) return QueueError(wait.milliseconds ? "ZPQUEUEPULLTIMED" : "ZPQUEUEPULL", queue, code);
    const int status = Deliver(queue, element, length, raw, pipe, *signals);
    if (element != 0) DosFreeSeg(ZP_SELECTOROF(element));
    return status;
}

// SECONDS as milliseconds (a decimal fraction allowed, up to what ZPQUEUEPULLTIMED takes).
bool ParseSeconds(const std::string &text, uint32_t *milliseconds) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    char *end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (*end != 0 || !(seconds >= 0) || seconds * 1000 > 4294967295.0) return false;
    *milliseconds = uint32_t(seconds * 1000 + 0.5);
    return true;
}

int Pull(const Args &args) {
    std::string queue;
    PullWait wait;
    bool raw = false, counted = false;
    unsigned long count = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--wait")
            wait.forever = true;
        else if (args[i] == "--timeout") {
            uint32_t milliseconds = 0;
            if (i + 1 >= args.size() || !ParseSeconds(args[i + 1], &milliseconds))
                return Usage("queue pull --timeout needs a number of seconds");
            wait.milliseconds = milliseconds;
            wait.seconds = args[++i];
        } else if (args[i] == "--raw")
            raw = true;
        else if (args[i] == "--count") {
            if (i + 1 >= args.size() || !ParseNumber(args[i + 1], 0xFFFFFFFFul, &count) || count == 0)
                return Usage("queue pull --count needs a positive number");
            counted = true;
            ++i;
        } else if (queue.empty())
            queue = args[i];
        else
            return Usage("queue pull: unexpected argument '" + args[i] + "'");
    }
    if (queue.empty()) return Usage("queue pull needs a queue name");
    if (wait.forever && wait.milliseconds) return Usage("queue pull takes --wait or --timeout, not both");
    if (raw && counted && count != 1) return Usage("queue pull --raw moves exactly one element");
    if (raw) counted = true, count = 1;
    // A reader that goes away makes the write fail (EPIPE) instead of ending the program with the
    // element in hand.
    signal(SIGPIPE, SIG_IGN);
    const bool pipe = OutputIsPipe();
    unsigned long pulled = 0;
    for (; !counted || pulled < count; ++pulled) {
        bool empty = false;
        if (int status = PullOne(queue, wait, raw, pipe, &empty)) return status;
        if (empty) break;
    }
    if (pulled == 0 && wait.milliseconds && *wait.milliseconds != 0) {
        Complain("ZPQUEUEPULLTIMED " + queue + ": no element arrived within " + wait.seconds + " s (code 8)");
        return CallFailed;
    }
    if (pulled == 0 && !wait.forever) return CallError("ZPQUEUEPULL " + queue, ZpFamilyQueues, QueueEmpty);
    return Done;
}

int Clear(const Args &args) {
    if (args.size() == 2 && args[0] == "--session") {
        unsigned long session = 0;
        if (!ParseNumber(args[1], 0xFFFF, &session)) return Usage("queue clear --session needs a session number");
        if (uint16_t code = ZPQUEUECLEARSESSION(uint16_t(session)))
            return CallError("ZPQUEUECLEARSESSION " + args[1], ZpFamilyQueues, code);
        return Done;
    }
    if (args.size() != 1) return Usage("queue clear needs a queue name, or --session N");
    unsigned long removed = 0;
    for (;;) {
        ZpFarPtr element = 0;
        uint16_t length = 0;
        QueueTimestamp stamp{};
        const uint16_t code = ZPQUEUEPULL(args[0].c_str(), &element, &length, &stamp, 0);
        if (code == QueueEmpty) break;
        if (code != 0) return QueueError("ZPQUEUEPULL", args[0], code);
        if (element != 0) DosFreeSeg(ZP_SELECTOROF(element));
        ++removed;
    }
    std::printf("%lu\n", removed);
    return Done;
}

} // namespace

int Queue(const Args &args) {
    if (args.empty()) return Usage("queue needs one of: create delete query add pull clear");
    const Args rest(args.begin() + 1, args.end());
    const std::string &command = args[0];
    if (command == "create") return Create(rest);
    if (command == "delete") return Delete(rest);
    if (command == "query") return Query(rest);
    if (command == "add") return Add(rest);
    if (command == "pull") return Pull(rest);
    if (command == "clear") return Clear(rest);
    return Usage("queue: unknown command '" + command + "'");
}

} // namespace zorpctl

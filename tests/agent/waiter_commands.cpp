// Forked waiters: children of the agent that each wait in a pull of one queue, for the tests of
// what many waiting processes do when the keeper's process ends under them.
//
//   qforkwaiters NAME COUNT [retry] -> "0": COUNT children, the even ones waiting in ZPQUEUEPULL,
//       the odd ones in ZPQUEUERESERVE (wait flag 1, the reserved element acknowledged).  Each one
//       exits normally with the low 8 bits of its call's result; with "retry" it calls again
//       (20 ms later, for at most a minute) until it has received an element.
//   qwaitwaiters -> "0 RESULT1xCOUNT1 ...": waits for every child forked so and counts their exit
//       statuses ("12x40"; "k" for a child that did not exit)
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "support/reply_text.h"
#include "zorpapi.h"

namespace {

using zpagent::Args;

constexpr int RetryAttempts = 3000;
constexpr uint32_t RetryPauseMs = 20;

std::vector<pid_t> g_waiters;

uint16_t ReceiveOnce(const std::string &name, bool reserve) {
    ZpFarPtr data = 0;
    uint16_t length = 0;
    QueueTimestamp stamp{};
    uint64_t reservation = 0;
    if (!reserve) {
        const uint16_t code = ZPQUEUEPULL(name.c_str(), &data, &length, &stamp, 1);
        return code == 0 ? DosFreeSeg(ZP_SELECTOROF(data)) : code;
    }
    const uint16_t code = ZPQUEUERESERVE(name.c_str(), &data, &length, &stamp, 1, &reservation);
    return code == 0 ? ZPQUEUEACKNOWLEDGE(name.c_str(), reservation, 0) : code;
}

[[noreturn]] void Wait(const std::string &name, bool reserve, bool retry) {
    uint16_t code = ReceiveOnce(name, reserve);
    for (int attempt = 0; retry && code != 0 && attempt < RetryAttempts; ++attempt) {
        DosSleep(RetryPauseMs);
        code = ReceiveOnce(name, reserve);
    }
    std::exit(code & 0xFF);
}

ZP_AGENT_COMMAND("qforkwaiters", [](const Args &a) {
    const std::string name = a.at(0);
    const unsigned long count = zpagent::Number(a, 1);
    const bool retry = a.size() > 2 && a[2] == "retry";
    for (unsigned long i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child < 0) return "error fork " + std::to_string(errno);
        if (child == 0) Wait(name, i % 2 == 1, retry);
        g_waiters.push_back(child);
    }
    return zptest::ReplyText(0);
});

ZP_AGENT_COMMAND("qwaitwaiters", [](const Args &) {
    std::map<std::string, unsigned> results;
    for (pid_t child : g_waiters) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ++results[WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "k"];
    }
    g_waiters.clear();
    std::string reply = zptest::ReplyText(0);
    for (const auto &[result, count] : results) reply += " " + result + "x" + std::to_string(count);
    return reply;
});

} // namespace

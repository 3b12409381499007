// Commands of the external function family.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "agent/agent.h"
#include "support/reply_text.h"
#include "zorpapi.h"
#include "zphost.h"

namespace {

using zptest::ReplyText;

const std::string &Word(const zpagent::Args &a, size_t index) {
    if (index >= a.size()) throw std::invalid_argument("missing word");
    return a[index];
}

// The agent's own function, registered by address: it reports the agent's host process ID, so
// that a test sees whose entry a call reached.  Same buffer convention as RecordArgs of FUNCTEST.
uint16_t AgentFunction(const char *name, uint16_t arg1, void *arg2, void *arg4, void *arg3) {
    ZpPidInfo self{};
    DosGetPID(&self);
    std::snprintf(static_cast<char *>(arg2), 256, "agent%u %s %u %s %s", static_cast<unsigned>(self.pid), name,
                  static_cast<unsigned>(arg1), static_cast<const char *>(arg4), static_cast<const char *>(arg3));
    return static_cast<uint16_t>(arg1 + 1);
}

// "fn-register NAME MODULE PROCEDURE" -> rc
ZP_AGENT_COMMAND("fn-register", [](const zpagent::Args &a) {
    return ReplyText(ZPFUNCTIONREGISTER(Word(a, 0).c_str(), Word(a, 1).c_str(), Word(a, 2).c_str(), RegisterByModule));
});

uint16_t RegisterAgentFunction(const char *name, uint16_t kind) {
    return ZPFUNCTIONREGISTER(name, nullptr, reinterpret_cast<const void *>(&AgentFunction), kind);
}

// "fn-register-addr NAME [KIND]" -> rc: registers AgentFunction by address (or with KIND).
ZP_AGENT_COMMAND("fn-register-addr", [](const zpagent::Args &a) {
    const auto kind = static_cast<uint16_t>(a.size() > 1 ? zpagent::Number(a, 1)
                                                         : static_cast<unsigned long>(RegisterByAddress));
    return ReplyText(RegisterAgentFunction(Word(a, 0).c_str(), kind));
});

// One forked child, a host process of its own, registers `name` by address and exits; it is
// ended before this returns.  The registration's result, or 0xFFFF when the child failed.
uint16_t ChildRegistersAndExits(const char *name) {
    int fds[2];
    if (pipe(fds) != 0) return 0xFFFF;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        ZpPidInfo self{};
        const uint16_t words[2] = {RegisterAgentFunction(name, RegisterByAddress),
                                   static_cast<uint16_t>(DosGetPID(&self) == 0 ? self.pid : 0)};
        _exit(write(fds[1], words, sizeof words) == static_cast<ssize_t>(sizeof words) ? 0 : 1);
    }
    close(fds[1]);
    uint16_t words[2] = {0xFFFF, 0};
    ssize_t n = 0;
    while (child > 0 && (n = read(fds[0], words, sizeof words)) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof words) || words[1] == 0 || ZpHostWaitEnded(words[1], 20000) != 0)
        return 0xFFFF;
    return words[0];
}

// "fn-fork-register N NAME" -> "rc REGISTERED": N short-lived children in turn register NAME by
// address and exit; rc is the first result other than 0 (0 when none), REGISTERED how many gave 0.
ZP_AGENT_COMMAND("fn-fork-register", [](const zpagent::Args &a) {
    uint16_t firstFailure = 0;
    unsigned long registered = 0;
    for (unsigned long i = 0, n = zpagent::Number(a, 0); i < n; ++i) {
        const uint16_t rc = ChildRegistersAndExits(Word(a, 1).c_str());
        if (rc == 0)
            ++registered;
        else if (firstFailure == 0)
            firstFailure = rc;
    }
    return std::to_string(firstFailure) + " " + std::to_string(registered);
});

ZP_AGENT_COMMAND("fn-deregister",
                 [](const zpagent::Args &a) { return ReplyText(ZPFUNCTIONDEREGISTER(Word(a, 0).c_str())); });
ZP_AGENT_COMMAND("fn-query", [](const zpagent::Args &a) { return ReplyText(ZPFUNCTIONQUERY(Word(a, 0).c_str())); });
ZP_AGENT_COMMAND("fn-erase", [](const zpagent::Args &) { return ReplyText(ZPFUNCTIONTABLEERASE()); });

// "fn-list" -> "rc LIST" with each line feed of the list shown as "|" (the segment is freed).
ZP_AGENT_COMMAND("fn-list", [](const zpagent::Args &) {
    ZpSelector list = 0;
    const uint16_t rc = ZPFUNCTIONTABLELIST(&list, 0);
    if (rc != 0) return ReplyText(rc);
    std::string text = static_cast<const char *>(ZpFarToPointer(ZP_MAKEFAR(list, 0)));
    DosFreeSeg(list);
    for (char &c : text)
        if (c == '\n') c = '|';
    return "0 " + text;
});

// "fn-call NAME ARG1 [ARG3 [ARG4]]" -> "rc result text": arg2 is a buffer that the function
// fills, arg3 and arg4 are strings ("three" and "four" unless given).
ZP_AGENT_COMMAND("fn-call", [](const zpagent::Args &a) {
    char buffer[256] = "-";
    const std::string arg3 = a.size() > 2 ? a[2] : "three";
    const std::string arg4 = a.size() > 3 ? a[3] : "four";
    uint16_t result = 0;
    const uint16_t rc = ZPFUNCTIONCALL(Word(a, 0).c_str(), static_cast<uint16_t>(zpagent::Number(a, 1)), buffer,
                                       &result, const_cast<char *>(arg3.c_str()), const_cast<char *>(arg4.c_str()));
    if (rc != 0) return ReplyText(rc);
    return "0 " + std::to_string(result) + " " + buffer;
});

} // namespace

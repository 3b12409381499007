// Commands of the external function family.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "agent/agent.h"
#include "support/reply_text.h"
#include "zorpapi.h"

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

// "fn-register-addr NAME" -> rc: registers AgentFunction by address.
ZP_AGENT_COMMAND("fn-register-addr", [](const zpagent::Args &a) {
    return ReplyText(ZPFUNCTIONREGISTER(Word(a, 0).c_str(), nullptr, reinterpret_cast<const void *>(&AgentFunction),
                                        RegisterByAddress));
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

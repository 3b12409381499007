// Agent commands for the subcommand-handler and exit registries.  KIND is "sub" or "exit"; a
// MODULE of "-" registers the agent's own handler by address (it returns 9); USER is up to eight
// characters of user area.
//   hreg KIND NAME MODULE PROC DROP [USER]   -> rc
//   hdrop KIND NAME [MODULE]                 -> rc
//   hquery KIND NAME [MODULE]                -> rc flag user
//   hload NAME [MODULE]                      -> rc
//   hexec KIND NAME [MODULE]                 -> rc value (value: the handler's result)
#include <algorithm>
#include <cstring>
#include <string>

#include "agent/agent.h"
#include "zorpapi.h"

namespace {

uint16_t AgentSubcomHandler(void *, void *, void *) { return 9; }

uint16_t AgentExitHandler(void *, void *) { return 9; }

bool IsExit(const zpagent::Args &a) { return !a.empty() && a[0] == "exit"; }

const char *OptionalModule(const zpagent::Args &a, size_t index) { return a.size() > index ? a[index].c_str() : ""; }

ZP_AGENT_COMMAND("hreg", [](const zpagent::Args &a) {
    if (a.size() < 5) return std::string("error usage");
    HandlerEntry block{};
    block.name = a[1].c_str();
    if (a[2] == "-") {
        block.procaddr = IsExit(a) ? reinterpret_cast<void *>(&AgentExitHandler)
                                   : reinterpret_cast<void *>(&AgentSubcomHandler);
    } else {
        block.dllname = a[2].c_str();
        block.dllproc = a[3].c_str();
    }
    block.drop = static_cast<uint16_t>(zpagent::Number(a, 4));
    if (a.size() > 5) std::memcpy(block.userArea, a[5].c_str(), std::min<size_t>(a[5].size(), sizeof block.userArea));
    return std::to_string(IsExit(a) ? ZPEXITREGISTER(&block) : ZPSUBCOMREGISTER(&block));
});

ZP_AGENT_COMMAND("hdrop", [](const zpagent::Args &a) {
    if (a.size() < 2) return std::string("error usage");
    const char *module = OptionalModule(a, 2);
    return std::to_string(IsExit(a) ? ZPEXITDROP(a[1].c_str(), module) : ZPSUBCOMDROP(a[1].c_str(), module));
});

ZP_AGENT_COMMAND("hquery", [](const zpagent::Args &a) {
    if (a.size() < 2) return std::string("error usage");
    uint16_t flag = 0xEEEE;
    char user[9] = {};
    const char *module = OptionalModule(a, 2);
    auto *area = reinterpret_cast<unsigned char *>(user);
    const uint16_t rc = IsExit(a) ? ZPEXITQUERY(a[1].c_str(), module, &flag, area)
                                  : ZPSUBCOMQUERY(a[1].c_str(), module, &flag, area);
    return std::to_string(rc) + " " + std::to_string(flag) + " " + (user[0] ? user : "-");
});

ZP_AGENT_COMMAND("hload", [](const zpagent::Args &a) {
    if (a.empty()) return std::string("error usage");
    return std::to_string(ZPSUBCOMLOAD(a[0].c_str(), OptionalModule(a, 1)));
});

ZP_AGENT_COMMAND("hexec", [](const zpagent::Args &a) {
    if (a.size() < 2) return std::string("error usage");
    const char *module = OptionalModule(a, 2);
    if (IsExit(a)) return "0 " + std::to_string(ZPEXITEXECUTE(a[1].c_str(), module, nullptr, nullptr));
    uint16_t value = 0xEEEE;
    const uint16_t rc = ZPSUBCOMEXECUTE(a[1].c_str(), module, nullptr, nullptr, &value, nullptr);
    return std::to_string(rc) + " " + std::to_string(value);
});

} // namespace

// Agent commands for the host's system queues.
//   sysq-create NAME [ORDER]           -> "RC HANDLE"
//   sysq-open NAME                     -> "RC HANDLE OWNERPID"
//   sysq-write H REQ LEN [BUF [PRIO]]  -> "RC"
//   sysq-writen H FIRST COUNT          -> "RC WRITTEN": requests FIRST, FIRST+1, ... until one fails
//   sysq-read H WAIT                   -> "RC WRITERPID REQ LEN BUF PRIO"
//   sysq-close H                       -> "RC"
#include "agent/agent.h"

#include "zphost.h"

#include <stdexcept>
#include <string>

using zpagent::Args;
using zpagent::Number;

namespace {

uint16_t Word(const Args &a, size_t index) { return static_cast<uint16_t>(Number(a, index)); }

const char *Name(const Args &a) {
    if (a.empty()) throw std::invalid_argument("missing name");
    return a[0].c_str();
}

std::string Reply(std::initializer_list<unsigned long> values) {
    std::string line;
    for (unsigned long v : values) line += (line.empty() ? "" : " ") + std::to_string(v);
    return line;
}

} // namespace

ZP_AGENT_COMMAND("sysq-create", [](const Args &a) {
    uint16_t handle = 0;
    uint16_t rc = DosCreateQueue(&handle, a.size() > 1 ? Word(a, 1) : ZP_QUE_FIFO, Name(a));
    return Reply({rc, handle});
});

ZP_AGENT_COMMAND("sysq-open", [](const Args &a) {
    uint16_t handle = 0, owner = 0;
    uint16_t rc = DosOpenQueue(&owner, &handle, Name(a));
    return Reply({rc, handle, owner});
});

ZP_AGENT_COMMAND("sysq-write", [](const Args &a) {
    ZpFarPtr buffer = a.size() > 3 ? static_cast<ZpFarPtr>(Number(a, 3)) : 0;
    uint8_t priority = a.size() > 4 ? static_cast<uint8_t>(Number(a, 4)) : 0;
    return Reply({DosWriteQueue(Word(a, 0), Word(a, 1), Word(a, 2), buffer, priority)});
});

ZP_AGENT_COMMAND("sysq-writen", [](const Args &a) {
    const uint16_t handle = Word(a, 0), first = Word(a, 1);
    const unsigned long count = Number(a, 2);
    unsigned long written = 0;
    uint16_t rc = 0;
    while (written < count && (rc = DosWriteQueue(handle, static_cast<uint16_t>(first + written), 0, 0, 0)) == 0)
        ++written;
    return Reply({rc, written});
});

ZP_AGENT_COMMAND("sysq-read", [](const Args &a) {
    ZpQueueResult result{};
    uint16_t length = 0;
    ZpFarPtr buffer = 0;
    uint8_t priority = 0;
    uint16_t rc = DosReadQueue(Word(a, 0), &result, &length, &buffer, 0, static_cast<uint8_t>(Number(a, 1)), &priority,
                               0);
    return Reply({rc, result.pid, result.request, length, buffer, priority});
});

ZP_AGENT_COMMAND("sysq-close", [](const Args &a) { return Reply({DosCloseQueue(Word(a, 0))}); });

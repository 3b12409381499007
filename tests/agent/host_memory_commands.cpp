// Agent commands for segments, module data, exit lists, faults and process ends.
//   alloc SIZE FLAGS -> "RC SEL"          huge COUNT PARTIAL FLAGS -> "RC SEL"
//   give SEL PID -> "RC SEL"              get SEL / free SEL -> "RC"
//   realloc SEL SIZE -> "RC"              size SEL -> "RC BYTES"      holders SEL -> "RC N"
//   poke SEL OFF TEXT -> "0"              peek SEL OFF LEN -> "0 TEXT" ("null" when not mapped)
//   moddata NAME SIZE -> "RC SEL FIRST"   exitadd SYMBOL / exitremove SYMBOL -> "RC" (module EXITPROBE)
//   fault SERVICE NTH CODE -> "RC"        daemonlock -> "RC"          live -> "RC N"
//   reap -> "RC N"                        waitended PID MS -> "RC"
//   counts -> "RC PROCESSES SESSIONS INUSE FREE"
//   info -> "RC PID PARENT TID SESSION MAJOR MINOR FS WIN GFX SHIFT"
//   forkhold SEL -> "RC CHILDPID HOLDERS": a forked child attaches, reports the holders of SEL
//                   and exits normally
//   getfree SEL N -> "RC": N rounds of DosGetSeg + DosFreeSeg on SEL (the first failure's code)
//   churn N -> "RC CLASHES": N rounds of alloc, stamp, check, free; CLASHES counts segments whose
//                   stamp another process changed
#include "agent/agent.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "zphost.h"

using zpagent::Args;
using zpagent::Number;

namespace {

uint16_t Word(const Args &a, size_t i) { return static_cast<uint16_t>(Number(a, i)); }
std::string Text(const Args &a, size_t i) {
    if (a.size() <= i) throw std::invalid_argument("missing argument");
    return a[i];
}
std::string Line(std::initializer_list<unsigned long> values) {
    std::string line;
    for (unsigned long v : values) line += (line.empty() ? "" : " ") + std::to_string(v);
    return line;
}

ZP_AGENT_COMMAND("alloc", [](const Args &a) {
    ZpSelector sel = 0;
    uint16_t rc = DosAllocSeg(Word(a, 0), &sel, Word(a, 1));
    return Line({rc, sel});
});
ZP_AGENT_COMMAND("huge", [](const Args &a) {
    ZpSelector sel = 0;
    uint16_t rc = DosAllocHuge(Word(a, 0), Word(a, 1), &sel, 0, Word(a, 2));
    return Line({rc, sel});
});
ZP_AGENT_COMMAND("give", [](const Args &a) {
    ZpSelector to = 0;
    uint16_t rc = DosGiveSeg(Word(a, 0), Word(a, 1), &to);
    return Line({rc, to});
});
ZP_AGENT_COMMAND("get", [](const Args &a) { return Line({DosGetSeg(Word(a, 0))}); });
ZP_AGENT_COMMAND("free", [](const Args &a) { return Line({DosFreeSeg(Word(a, 0))}); });
ZP_AGENT_COMMAND("realloc", [](const Args &a) { return Line({DosReallocSeg(Word(a, 1), Word(a, 0))}); });
ZP_AGENT_COMMAND("size", [](const Args &a) {
    uint32_t size = 0;
    uint16_t rc = DosSizeSeg(Word(a, 0), &size);
    return Line({rc, size});
});
ZP_AGENT_COMMAND("holders", [](const Args &a) {
    uint16_t n = 0;
    uint16_t rc = ZpHostSegmentHolders(Word(a, 0), &n);
    return Line({rc, n});
});
ZP_AGENT_COMMAND("poke", [](const Args &a) {
    auto *p = static_cast<char *>(ZpFarToPointer(ZP_MAKEFAR(Word(a, 0), Word(a, 1))));
    if (!p) return std::string("null");
    std::string text = Text(a, 2);
    memcpy(p, text.data(), text.size());
    return std::string("0");
});
ZP_AGENT_COMMAND("peek", [](const Args &a) {
    auto *p = static_cast<const char *>(ZpFarToPointer(ZP_MAKEFAR(Word(a, 0), Word(a, 1))));
    if (!p) return std::string("null");
    return "0 " + std::string(p, Number(a, 2));
});
ZP_AGENT_COMMAND("moddata", [](const Args &a) {
    ZpSelector sel = 0;
    uint16_t first = 0;
    uint16_t rc = ZpHostModuleData(Text(a, 0).c_str(), Word(a, 1), nullptr, nullptr, &sel, &first);
    return Line({rc, sel, first});
});

uint16_t ExitListCall(uint16_t function, const std::string &symbol) {
    uint16_t module = 0;
    char fail[64];
    if (uint16_t rc = DosLoadModule(fail, sizeof fail, "EXITPROBE", &module)) return rc;
    void *routine = nullptr;
    if (uint16_t rc = DosGetProcAddr(module, symbol.c_str(), &routine)) return rc;
    return DosExitList(function, reinterpret_cast<ZpExitRoutine *>(routine));
}
ZP_AGENT_COMMAND("exitadd", [](const Args &a) { return Line({ExitListCall(ZP_EXLST_ADD, Text(a, 0))}); });
ZP_AGENT_COMMAND("exitremove", [](const Args &a) { return Line({ExitListCall(ZP_EXLST_REMOVE, Text(a, 0))}); });

ZP_AGENT_COMMAND("fault", [](const Args &a) {
    return Line({ZpHostInjectFault(Text(a, 0).c_str(), static_cast<uint32_t>(Number(a, 1)), Word(a, 2))});
});
ZP_AGENT_COMMAND("daemonlock", [](const Args &) { return Line({ZpHostDaemonLock()}); });
ZP_AGENT_COMMAND("live", [](const Args &) {
    uint16_t n = 0;
    uint16_t rc = ZpHostLiveProcesses(&n);
    return Line({rc, n});
});
ZP_AGENT_COMMAND("counts", [](const Args &) {
    ZpHostCounts n{};
    uint16_t rc = ZpHostQueryCounts(&n);
    return Line({rc, n.processes, n.sessions, n.segmentsInUse, n.segmentsFree});
});
ZP_AGENT_COMMAND("reap", [](const Args &) {
    uint16_t n = 0;
    uint16_t rc = ZpHostEndDeadProcesses(&n);
    return Line({rc, n});
});
ZP_AGENT_COMMAND("waitended",
                 [](const Args &a) { return Line({ZpHostWaitEnded(Word(a, 0), static_cast<int32_t>(Number(a, 1)))}); });
ZP_AGENT_COMMAND("info", [](const Args &) {
    ZpSelector global = 0, local = 0;
    if (uint16_t rc = DosGetInfoSeg(&global, &local)) return Line({rc});
    auto *g = static_cast<const ZpGlobalInfo *>(ZpFarToPointer(ZP_MAKEFAR(global, 0)));
    auto *l = static_cast<const ZpLocalInfo *>(ZpFarToPointer(ZP_MAKEFAR(local, 0)));
    if (!g || !l) return std::string("null");
    return Line({0, l->pid, l->parentPid, l->tid, l->session, g->majorVersion, g->minorVersion,
                 g->maxFullScreenSessions, g->maxWindowedSessions, g->maxGraphicalSessions, g->hugeShift});
});

ZP_AGENT_COMMAND("getfree", [](const Args &a) {
    ZpSelector sel = Word(a, 0);
    for (unsigned long i = 0, n = Number(a, 1); i < n; ++i) {
        if (uint16_t rc = DosGetSeg(sel)) return Line({rc});
        if (uint16_t rc = DosFreeSeg(sel)) return Line({rc});
    }
    return std::string("0");
});
ZP_AGENT_COMMAND("churn", [](const Args &a) {
    ZpPidInfo me{};
    DosGetPID(&me);
    unsigned long clashes = 0;
    for (unsigned long i = 0, n = Number(a, 0); i < n; ++i) {
        ZpSelector sel = 0;
        if (uint16_t rc = DosAllocSeg(16, &sel, 3)) return Line({rc, clashes});
        auto *p = static_cast<volatile uint32_t *>(ZpFarToPointer(ZP_MAKEFAR(sel, 0)));
        uint32_t stamp = (uint32_t(me.pid) << 16) | uint32_t(i & 0xFFFF);
        if (!p || *p != 0) ++clashes; // a fresh segment starts as zeros
        if (p) *p = stamp;
        for (int spin = 0; spin < 50; ++spin) {
        }
        if (p && *p != stamp) ++clashes;
        if (uint16_t rc = DosFreeSeg(sel)) return Line({rc, clashes});
    }
    return Line({0, clashes});
});

ZP_AGENT_COMMAND("forkhold", [](const Args &a) {
    ZpSelector sel = Word(a, 0);
    int fds[2];
    if (pipe(fds) != 0) return std::string("error pipe");
    pid_t child = fork();
    if (child < 0) return std::string("error fork");
    if (child == 0) {
        close(fds[0]);
        ZpPidInfo me{};
        uint16_t holders = 0;
        uint16_t rc = DosGetPID(&me);
        if (rc == 0) rc = ZpHostSegmentHolders(sel, &holders);
        std::string report = Line({rc, me.pid, holders});
        ssize_t n = write(fds[1], report.data(), report.size());
        close(fds[1]);
        std::exit(n > 0 ? 0 : 1);
    }
    close(fds[1]);
    char buffer[64] = {};
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer - 1)) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return n > 0 ? std::string(buffer, size_t(n)) : std::string("error child");
});

} // namespace

// A module with exported exit routines that record what they saw: one line per call, appended to
// the file named by ZORP_EXITPROBE_FILE in the process that runs them:
//   "<routine> pid=P tid=T session=S code=C infopid=P infotid=T"
// ProbeCrash records its line and then kills the process that runs it.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "zphost.h"

namespace {

void Record(const char *routine, uint16_t code) {
    const char *path = std::getenv("ZORP_EXITPROBE_FILE");
    if (!path) return;
    ZpPidInfo ids{};
    DosGetPID(&ids);
    ZpSelector global = 0, local = 0;
    const ZpLocalInfo *info = nullptr;
    if (DosGetInfoSeg(&global, &local) == 0)
        info = static_cast<const ZpLocalInfo *>(ZpFarToPointer(ZP_MAKEFAR(local, 0)));
    if (FILE *f = std::fopen(path, "a")) {
        std::fprintf(f, "%s pid=%u tid=%u session=%u code=%u infopid=%u infotid=%u\n", routine, ids.pid, ids.tid,
                     info ? info->session : 0u, code, info ? info->pid : 0u, info ? info->tid : 0u);
        std::fclose(f);
    }
    DosExitList(ZP_EXLST_EXIT, nullptr);
}

} // namespace

extern "C" __attribute__((visibility("default"))) void ProbeExit(uint16_t code) { Record("ProbeExit", code); }
extern "C" __attribute__((visibility("default"))) void ProbeExitSecond(uint16_t code) {
    Record("ProbeExitSecond", code);
}
extern "C" __attribute__((visibility("default"))) void ProbeCrash(uint16_t code) {
    Record("ProbeCrash", code);
    std::raise(SIGKILL);
}

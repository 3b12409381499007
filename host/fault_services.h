// The services whose calls fault injection counts, by the names that ZpHostInjectFault and
// ZORP_FAULTS take.  A name outside the table is refused there, and a fault check in the host
// that names a service missing from it does not compile.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

namespace zphost {

inline constexpr std::string_view FaultServices[] = {
    "DosAllocHuge",       "DosAllocSeg",     "DosChgFilePtr", "DosClose",         "DosCloseQueue",
    "DosCreateQueue",     "DosCreateThread", "DosDelete",     "DosExitList",      "DosFSRamSemClear",
    "DosFSRamSemRequest", "DosFreeModule",   "DosFreeSeg",    "DosGetDateTime",   "DosGetHugeShift",
    "DosGetInfoSeg",      "DosGetModHandle", "DosGetPID",     "DosGetProcAddr",   "DosGetSeg",
    "DosGiveSeg",         "DosHoldSignal",   "DosLoadModule", "DosOpen",          "DosOpenQueue",
    "DosPutMessage",      "DosQFileInfo",    "DosRead",       "DosReadQueue",     "DosReallocSeg",
    "DosSemClear",        "DosSemRequest",   "DosSemSet",     "DosSemWait",       "DosSizeSeg",
    "DosSleep",           "DosSubAlloc",     "DosSubFree",    "DosSubSet",        "DosTrueGetMessage",
    "DosWrite",           "DosWriteQueue",   "KillPoint",     "ZpHostModuleData", "ZpHostMoveHold"};

constexpr bool IsFaultService(std::string_view name) {
    return std::find(std::begin(FaultServices), std::end(FaultServices), name) != std::end(FaultServices);
}

// The service named at a fault check, checked against the table when the host is compiled.
struct FaultService {
    consteval FaultService(const char *service) : name(service) {
        if (!IsFaultService(service)) throw "a fault check names a service missing from FaultServices";
    }
    // A service whose calls fault injection does not count.
    static consteval FaultService Uncounted() { return FaultService(); }
    const char *name;

private:
    consteval FaultService() : name(nullptr) {}
};

} // namespace zphost

// The information blocks: the system-wide block is one segment of the instance; the per-process
// block is a small segment per thread, made on first use and freed when the thread ends, so that
// its thread ID (byte 6) is the calling thread's.
#include <cstring>

#include "host/control.h"
#include "host/info.h"
#include "host/memory.h"
#include "host/process.h"
#include "zphost.h"

namespace zphost {
namespace {

// The calling thread's block (read on every call), and what frees it when the thread ends (set
// up once per thread, when the block is made).
struct LocalInfo {
    ZpSelector selector;
    uint16_t holderSlot;
};
thread_local LocalInfo t_local ZP_FAST_TLS = {0, 0};
struct LocalInfoRelease {
    ~LocalInfoRelease() { InfoThreadEnded(); }
};
thread_local LocalInfoRelease t_localRelease;

static_assert(sizeof(ZpLocalInfo) == 16 && offsetof(ZpLocalInfo, tid) == 6 && offsetof(ZpLocalInfo, session) == 8);
static_assert(sizeof(ZpGlobalInfo) == 16);

uint16_t MakeLocalInfo() {
    const Identity &id = CurrentIdentity();
    ZpSelector s = 0;
    const uint32_t size = sizeof(ZpLocalInfo);
    if (uint16_t rc = AllocateObject(id.slot, {&size, 1}, 0, &s)) return rc;
    ZpLocalInfo info{};
    info.pid = id.pid;
    info.parentPid = ParentPidOf(id);
    info.tid = id.tid;
    info.session = id.session;
    memcpy(ArenaBase() + (size_t(s) << 16), &info, sizeof info);
    t_local.selector = s;
    t_local.holderSlot = id.slot;
    (void)&t_localRelease; // constructs it, so that its destructor runs at the thread's end
    return ZP_NO_ERROR;
}

void ForgetParentBlock() { t_local.selector = 0; } // the parent's block stays the parent's
const RegisterHook forkHook(AfterForkHooks(), &ForgetParentBlock);

} // namespace

void InfoThreadEnded() {
    if (t_local.selector && IsAttached()) RemoveHolder(t_local.selector, t_local.holderSlot);
    t_local.selector = 0;
}

} // namespace zphost

using namespace zphost;

extern "C" uint16_t DosGetInfoSeg(ZpSelector *globalSelector, ZpSelector *localSelector) {
    if (uint16_t rc = EnterService("DosGetInfoSeg")) return rc;
    if (!globalSelector || !localSelector) return ZP_ERROR_INVALID_PARAMETER;
    if (!t_local.selector || !SegmentIsLive(t_local.selector))
        if (uint16_t rc = MakeLocalInfo()) return rc;
    *globalSelector = Control().globalInfoSelector;
    *localSelector = t_local.selector;
    return ZP_NO_ERROR;
}

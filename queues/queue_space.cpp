// The queue segment and its blocks, the caller's identity, and the release of queued elements.
#include "queues/queue_space.h"

#include <atomic>
#include <cstring>

#include "core/keeper_channel.h"
#include "queues/element_store.h"
#include "core/shared_data.h"
#include "queues/queue_lock.h"
#include "queues/queue_ring.h"

namespace zorp {

namespace {

constexpr uint16_t GrowthStep = 2000;
constexpr uint16_t LargestBeforeLastStep = 63536; // 31 steps: one more makes 32
constexpr uint16_t GiveableGettable = ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE;

// Creates the queue segment at the first allocation (made by INITQUEUES in the keeper's process).
bool CreateQueueSegment() {
    SharedData &data = Shared();
    ZpSelector selector = 0;
    if (DosAllocSeg(GrowthStep, &selector, GiveableGettable) != 0) return false;
    if (DosSubSet(selector, 1, GrowthStep) != 0) {
        DosFreeSeg(selector);
        return false;
    }
    data.queueSegment = selector;
    data.queueSegmentSize = GrowthStep;
    return true;
}

// One growth step of 2000 bytes, while the segment has fewer than 32 of them.
bool GrowQueueSegment() {
    SharedData &data = Shared();
    if (data.queueSegmentSize > LargestBeforeLastStep) return false;
    const uint16_t newSize = static_cast<uint16_t>(data.queueSegmentSize + GrowthStep);
    if (DosReallocSeg(newSize, data.queueSegment) != 0) return false;
    data.queueSegmentSize = newSize;
    return DosSubSet(data.queueSegment, 0, newSize) == 0;
}

} // namespace

ZpLocalInfo CurrentInfoBlock() {
    ZpSelector globalSelector = 0, localSelector = 0;
    ZpLocalInfo info{};
    if (DosGetInfoSeg(&globalSelector, &localSelector) == 0)
        if (const void *block = ZpFarToPointer(ZP_MAKEFAR(localSelector, 0))) std::memcpy(&info, block, sizeof info);
    return info;
}

uint16_t QueueSpaceAlloc(uint16_t size, uint16_t *offset) {
    SharedData &data = Shared();
    if (DosGetSeg(data.queueSegment) != 0 && (data.queueSegment != 0 || !CreateQueueSegment())) return QueueNoMemory;
    uint16_t rc = DosSubAlloc(data.queueSegment, offset, size);
    if (rc == ZP_ERROR_DOSSUB_NOMEM && GrowQueueSegment()) rc = DosSubAlloc(data.queueSegment, offset, size);
    return rc == 0 ? QueueOk : QueueNoMemory;
}

void QueueSpaceFree(ZpFarPtr block, uint16_t size) { DosSubFree(ZP_SELECTOROF(block), ZP_OFFSETOF(block), size); }

ZpFarPtr QueueSpacePointer(uint16_t offset) { return ZP_MAKEFAR(Shared().queueSegment, offset); }

uint16_t NewQueueHeader(uint16_t number, ZpFarPtr *header, ZpSelector *lockSegment) {
    uint16_t offset = 0;
    if (QueueSpaceAlloc(sizeof(QueueHeader), &offset) != 0) return QueueNoMemory;
    *header = QueueSpacePointer(offset);
    QueueKillPoint(702);
    QueueHeader *record = At<QueueHeader>(*header);
    std::memset(record, 0, sizeof *record);
    record->number = number;
    if (NewQueueLock(*header, lockSegment) != 0) return QueueNoMemory;
    record->lockSegment = *lockSegment;
    return QueueOk;
}

uint16_t CurrentSession() { return CurrentInfoBlock().session; }
namespace {

// The process ID of the thread's queue call in progress (0: none), read once when the outermost
// call begins: a thread's identity does not change within a call.
struct CallIdentity {
    unsigned depth = 0;
    uint16_t pid = 0;
};
thread_local CallIdentity t_call __attribute__((tls_model("initial-exec")));

} // namespace

void NoteCallIdentity() {
    if (t_call.depth++ == 0) t_call.pid = CurrentInfoBlock().pid;
}
void ForgetCallIdentity() {
    if (t_call.depth != 0 && --t_call.depth == 0) t_call.pid = 0;
}

uint16_t CurrentPid() { return t_call.pid != 0 ? t_call.pid : CurrentInfoBlock().pid; }

uint16_t ReleasePendingChain(QueueLock &lock) {
    // Each record: taken in hand, the record moved on past it, then freed; a holder killed in
    // between leaves it in hand (freed by the end of its process) or still the first to free.
    while (lock.pendingElement != 0) {
        const RecordRef record = lock.pendingElement;
        ElementRecord &r = RecordAt(record);
        HoldRecord(record);
        r.state = RecordState(RecordHeld, CurrentPid());
        QueueKillPoint(721);
        lock.pendingElement = r.next;
        QueueKillPoint(722);
        FreeRecord(record);
        QueueKillPoint(723);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::atomic_ref<uint16_t>(lock.pendingStep).store(PendingNone, std::memory_order_release);
    return QueueOk;
}

uint16_t EmptyQueue(QueueHeader &queue) {
    // The ring's elements and the overflow list join the front list first (an add still in
    // progress stays: it ends after the clear).
    MoveRingToList(queue);
    ForgetClaims(LockOf(queue)); // what pulls claimed before it is not given back after it
    JoinOverflow(queue);
    if (queue.first == 0 && queue.count == 0) return QueueOk;
    BeginPending(queue, PendingClear, queue.first, 0);
    QueueKillPoint(720);
    queue.first = queue.last = 0;
    queue.count = 0;
    return ReleasePendingChain(LockOf(queue));
}

void ForEachQueue(const std::function<void(QueueHeader &)> &visit) {
    const SharedData &data = Shared();
    if (data.sessionTable == 0) return;
    const ZpFarPtr *table = At<ZpFarPtr>(data.sessionTable);
    for (unsigned session = 0; session <= data.sessionCount; ++session)
        for (ZpFarPtr header = table[session]; header != 0; header = At<QueueHeader>(header)->next)
            visit(*At<QueueHeader>(header));
}

} // namespace zorp

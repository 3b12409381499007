// The queue segment and its blocks, the caller's identity, and the release of queued elements.
#include "queues/queue_space.h"

#include <cstring>

#include "core/keeper_channel.h"
#include "core/shared_data.h"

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
        if (const void *block = ZpFarToPointer(ZP_MAKEFAR(localSelector, 0)))
            std::memcpy(&info, block, sizeof info);
    return info;
}

uint16_t QueueSpaceAlloc(uint16_t size, uint16_t *offset) {
    SharedData &data = Shared();
    if (DosGetSeg(data.queueSegment) != 0 && (data.queueSegment != 0 || !CreateQueueSegment()))
        return QueueNoMemory;
    uint16_t rc = DosSubAlloc(data.queueSegment, offset, size);
    if (rc == ZP_ERROR_DOSSUB_NOMEM && GrowQueueSegment()) rc = DosSubAlloc(data.queueSegment, offset, size);
    return rc == 0 ? QueueOk : QueueNoMemory;
}

void QueueSpaceFree(ZpFarPtr block, uint16_t size) {
    DosSubFree(ZP_SELECTOROF(block), ZP_OFFSETOF(block), size);
}

ZpFarPtr QueueSpacePointer(uint16_t offset) { return ZP_MAKEFAR(Shared().queueSegment, offset); }

uint16_t NewQueueHeader(uint16_t number, ZpFarPtr *header) {
    uint16_t offset = 0;
    if (QueueSpaceAlloc(sizeof(QueueHeader), &offset) != 0) return QueueNoMemory;
    *header = QueueSpacePointer(offset);
    QueueHeader *record = At<QueueHeader>(*header);
    std::memset(record, 0, sizeof *record);
    record->number = number;
    if (NewQueueLock(*header, &record->lockSegment) != 0) {
        QueueSpaceFree(*header, sizeof(QueueHeader));
        return QueueNoMemory;
    }
    return QueueOk;
}

void FreeQueueHeader(ZpFarPtr header) {
    RetireQueueLock(At<QueueHeader>(header)->lockSegment);
    QueueSpaceFree(header, sizeof(QueueHeader));
}

uint16_t CurrentSession() { return CurrentInfoBlock().session; }
uint16_t CurrentPid() { return CurrentInfoBlock().pid; }

ElementTrailer ReadTrailer(ZpFarPtr element) {
    ElementTrailer trailer;
    std::memcpy(&trailer, At<unsigned char>(element), sizeof trailer);
    return trailer;
}

void SetTrailerNext(ZpFarPtr element, ZpFarPtr next) {
    std::memcpy(At<unsigned char>(element) + offsetof(ElementTrailer, next), &next, sizeof next);
}

uint16_t FreeElement(uint16_t keeperQueue, ZpFarPtr element, ZpFarPtr *next) {
    *next = 0;
    if (element == 0) return QueueOk;
    const ZpSelector handle = ZP_SELECTOROF(element);
    ElementTrailer trailer;
    // The keeper's own process lets go of its hold itself: asking its keeper thread as well would
    // free the selector twice (by then, perhaps, another segment's).
    if (CurrentPid() == KeeperPid()) {
        const unsigned char *bytes = At<unsigned char>(element);
        if (bytes == nullptr) return QueueSystemFailure;
        std::memcpy(&trailer, bytes, sizeof trailer);
        if (DosFreeSeg(handle) != 0) return QueueSystemFailure;
        *next = trailer.next;
        return QueueOk;
    }
    if (DosGetSeg(handle) != 0) return QueueSystemFailure;
    if (WriteKeeperQueue(keeperQueue, handle, 0) == 0) {
        DosFreeSeg(handle); // the element stays with the keeper's process
        return QueueSystemFailure;
    }
    std::memcpy(&trailer, At<unsigned char>(element), sizeof trailer);
    if (DosFreeSeg(handle) != 0) return QueueSystemFailure;
    *next = trailer.next;
    return QueueOk;
}

uint16_t FreeElements(uint16_t keeperQueue, ZpFarPtr first) {
    for (ZpFarPtr element = first; element != 0;)
        if (FreeElement(keeperQueue, element, &element) != 0) return QueueSystemFailure;
    return QueueOk;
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

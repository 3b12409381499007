// ZPQUEUELIST: every queue with its elements and waiting pullers, and the queue space's figures,
// for status tools.  Runs under the queue-space lock (QueueEnter), which keeps the set of queues
// and their names still; each queue's figures are read under its own lock.
#include <cstring>

#include "core/formatter.h"
#include "core/keeper_channel.h"
#include "core/list_segment.h"
#include "core/shared_data.h"
#include "queues/element_store.h"
#include "queues/queue_lock.h"
#include "queues/queue_presence.h"
#include "queues/queue_ring.h"
#include "queues/queue_space.h"

namespace zorp {

namespace {

// A list record with a session-form name takes at most a few bytes more than the header and
// table slot of a session queue, and a created queue's record far less than its header, name
// entry and name block; the queue segment (at most 64,000 bytes) thus always has a list that
// fits the 65,536-byte list segment.
static_assert(sizeof(ZpQueueListEntry) <= sizeof(QueueHeader));

// The registered name of the created queue with that internal name; null when none.
const char *RegisteredName(const char *internalName) {
    for (ZpFarPtr at = Shared().queueNameHead; at != 0;) {
        const QueueNameEntry *entry = At<QueueNameEntry>(at);
        if (std::strncmp(entry->internalName, internalName, InternalNameSize) == 0) return At<char>(entry->name);
        at = entry->next;
    }
    return nullptr;
}

template <typename Visit>
void ForEachQueue(Visit visit) {
    SharedData &data = Shared();
    const ZpFarPtr *table = At<ZpFarPtr>(data.sessionTable);
    for (unsigned session = 0; session <= data.sessionCount; ++session)
        for (ZpFarPtr at = table[session]; at != 0; at = At<QueueHeader>(at)->next)
            visit(static_cast<uint16_t>(session), *At<QueueHeader>(at));
}

uint16_t ListQueues(uint16_t allocationFlags, ZpSelector *selectorOut, ZpQueueSpaceInfo *info) {
    SharedData &data = Shared();
    uint16_t count = 0, created = 0;
    ForEachQueue([&](uint16_t, QueueHeader &header) {
        ++count;
        if (header.number != 0) ++created;
    });
    if (info != nullptr) {
        StoreFigures store{};
        QueryElementStore(&store);
        *info = ZpQueueSpaceInfo{KeeperPid(),
                                 data.sessionCount,
                                 data.queueSegmentSize,
                                 created,
                                 uint32_t(store.bytesInUse >> 10),
                                 uint32_t(store.bytesLimit >> 10),
                                 uint16_t(store.full ? 1 : 0),
                                 0};
    }
    ListSegment list(allocationFlags, count, sizeof(ZpQueueListEntry));
    if (!list.Ok()) return QueueNoMemory; // the figures are there: a full instance still has a status
    uint16_t i = 0;
    ForEachQueue([&](uint16_t session, QueueHeader &header) {
        char internalName[InternalNameSize] = {};
        FormatToBuffer(internalName, data.sessionNameFormat, unsigned(session), unsigned(header.number));
        const char *name = header.number != 0 ? RegisteredName(internalName) : nullptr;
        ZpQueueListEntry record{};
        record.name = list.String(name != nullptr ? name : internalName);
        // A queue's elements and waiters change under its own lock, taken after the queue-space lock.
        LockQueue(header);
        record.count = ElementCount(header);
        record.waiters = header.waiters;
        UnlockQueue(header);
        record.session = session;
        record.number = header.number;
        PutRecord(list, i++, record);
    });
    *selectorOut = list.Selector();
    return QueueOk;
}

} // namespace

} // namespace zorp

extern "C" uint16_t ZPQUEUELIST(ZpSelector *selectorOut, uint16_t allocationFlags, ZpQueueSpaceInfo *info) {
    using namespace zorp;
    EnsureQueueSpace();
    if (selectorOut == nullptr) return QueueBadName;
    if (QueueState() != QueueSpaceBuilt || !QueueEnter()) return QueueSpaceUnavailable;
    const uint16_t code = ListQueues(allocationFlags, selectorOut, info);
    QueueLeave();
    return code;
}

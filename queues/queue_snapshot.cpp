// Reading the created queues for the state file.
#include "queues/queue_snapshot.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/keeper_channel.h"
#include "core/shared_data.h"
#include "queues/element_store.h"
#include "queues/queue_lock.h"
#include "queues/queue_names.h"
#include "queues/queue_presence.h"
#include "queues/queue_ring.h"

namespace zorp {

namespace {

// The queue's records in the order of a pull after its reservers' end (queue's lock held):
// reserved ones as the end of their reservers gives them back (oldest reservation first, at the
// front), then the queue's own.
std::vector<RecordRef> RecordsAsPulled(QueueHeader &queue) {
    std::vector<std::pair<uint64_t, RecordRef>> reserved;
    for (RecordRef record : ReservedRecords(queue)) reserved.emplace_back(RecordAt(record).reservation, record);
    std::sort(reserved.begin(), reserved.end());
    std::vector<RecordRef> records;
    for (const auto &[id, record] : reserved) records.push_back(record);
    const std::vector<RecordRef> queued = QueuedRecords(queue);
    records.insert(records.end(), queued.begin(), queued.end());
    return records;
}

} // namespace

uint16_t VisitCreatedQueues(const CreatedQueueVisitor &visitor) {
    EnsureQueueSpace();
    if (QueueState() != QueueSpaceBuilt || !QueueEnter()) return QueueSpaceUnavailable;
    for (ZpFarPtr at = Shared().queueNameHead; at != 0; at = At<QueueNameEntry>(at)->next) {
        const QueueNameEntry &entry = *At<QueueNameEntry>(at);
        ZpFarPtr header = 0, previous = 0;
        if (FindQueue(entry.internalName, &header, &previous) != 0) continue;
        visitor.queue(At<const char>(entry.name));
        QueueHeader &queue = *At<QueueHeader>(header);
        LockQueue(queue);
        for (RecordRef record : RecordsAsPulled(queue)) {
            const ElementRecord &r = RecordAt(record);
            visitor.element(r.stamp, RecordData(record), r.length);
        }
        UnlockQueue(queue);
    }
    QueueLeave();
    return QueueOk;
}

} // namespace zorp

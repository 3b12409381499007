// A test-only reader of the queue space as it lies in shared memory, for tests that compare every
// queue, element by element and byte by byte, with its state before and after an update.
//   queue-image -> "0 <image>": the name list (name = session-form name, in order), then per
//                  session every queue of its chain: number, highest number, count, and its
//                  elements in order (list, then ring) as hex (stamps left out: they differ from
//                  run to run), and whether `last` names the list's final element, then its
//                  reserved elements.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "core/shared_data.h"
#include "queues/element_store.h"
#include "queues/queue_lock.h"
#include "queues/queue_presence.h"
#include "queues/queue_ring.h"
#include "queues/queue_space.h"

namespace {

// The queue's reserved elements, in its ring's slots and on its reserved list, as hex in sorted
// order (a reservation that moves from its slot to the list stays the same element), each marked
// unless its record is reserved (queue's lock held).
std::string ReservedImage(zorp::QueueHeader &queue) {
    std::vector<std::string> reserved;
    for (zorp::RecordRef record : zorp::ReservedRecords(queue)) {
        const zorp::ElementRecord &r = zorp::RecordAt(record);
        reserved.push_back(zpagent::Hex(zorp::RecordData(record), r.length) +
                           (r.state >> 16 == zorp::RecordReserved ? "" : "!state" + std::to_string(r.state)));
    }
    std::sort(reserved.begin(), reserved.end());
    std::string text;
    for (const std::string &element : reserved) text += " " + element;
    return reserved.empty() ? "" : " reserved [" + text + " ]";
}

// One queue, read under its own lock (whose take repairs a change its holder did not finish).
std::string QueueImage(zorp::QueueHeader &queue) {
    zorp::LockQueue(queue);
    std::string text = " q" + std::to_string(queue.number) + " h" + std::to_string(queue.highestNumber) + " n" +
                       std::to_string(zorp::ElementCount(queue)) + " [";
    zorp::RecordRef last = 0; // the list's final record, which `last` must name
    unsigned guard = 0;
    for (zorp::RecordRef record = queue.first; record != 0 && guard < 100000; ++guard)
        record = zorp::RecordAt(last = record).next;
    for (zorp::RecordRef record : zorp::QueuedRecords(queue)) {
        const zorp::ElementRecord &r = zorp::RecordAt(record);
        text += " " + zpagent::Hex(zorp::RecordData(record), r.length) +
                (r.state == zorp::RecordState(zorp::RecordQueued) ? "" : "!state" + std::to_string(r.state));
    }
    text += std::string(" ]") + (last == queue.last ? "" : " last-wrong") + ReservedImage(queue);
    zorp::UnlockQueue(queue);
    return text;
}

// Under the queue-space lock, as every queue call reads the queue space; its take repairs an
// update whose holder died.
ZP_AGENT_COMMAND("queue-image", [](const zpagent::Args &) {
    if (!zorp::QueueEnter()) return std::string("1000");
    zorp::SharedData &data = zorp::Shared();
    std::string text = "names:";
    for (ZpFarPtr entry = data.queueNameHead; entry != 0;) {
        const auto *record = zorp::At<zorp::QueueNameEntry>(entry);
        text += std::string(" ") + zorp::At<const char>(record->name) + "=" + record->internalName;
        entry = record->next;
    }
    const ZpFarPtr *table = zorp::At<ZpFarPtr>(data.sessionTable);
    for (unsigned session = 0; session <= data.sessionCount; ++session) {
        text += " | s" + std::to_string(session) + ":";
        for (ZpFarPtr header = table[session]; header != 0; header = zorp::At<zorp::QueueHeader>(header)->next)
            text += QueueImage(*zorp::At<zorp::QueueHeader>(header));
    }
    zorp::QueueLeave();
    return "0 " + text;
});

} // namespace

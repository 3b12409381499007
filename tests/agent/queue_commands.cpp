// Agent commands of the queue family.  Names given as "-" stand for a null pointer, data given as
// "-" for no bytes.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/pulled_element.h"
#include "core/keeper_channel.h"
#include "core/shared_data.h"
#include "queues/element_store.h"
#include "queues/queue_lock.h"
#include "queues/queue_ring.h"
#include "queues/queue_names.h"
#include "queues/queue_presence.h"
#include "queues/queue_reserve.h"
#include "queues/queue_space.h"
#include "support/reply_text.h"
#include "zorpapi.h"

namespace {

using zpagent::Args;
using zpagent::Number;
using zptest::ReplyText;

const char *NameArg(const Args &args, size_t index) {
    return index < args.size() && args[index] != "-" ? args[index].c_str() : nullptr;
}

// Bit 0 of the host's RAM semaphore word tells whether it is set.
bool SemaphoreSet(uint32_t word) { return (word & 1u) != 0; }

std::string Stamp(const QueueTimestamp &s) {
    char text[48];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u.%02u/%u.%u.%u", s.hours, s.minutes, s.seconds, s.hundredths, s.day,
                  s.month, s.year);
    return text;
}

// Pulls once: the code, the data as text ("-" when empty), the length, the selector, the stamp.
// The element's segment is freed unless `keep`.
std::string Pull(const Args &args, bool keep, bool timed = false) {
    ZpFarPtr data = 0;
    uint16_t length = 0;
    QueueTimestamp stamp{};
    const uint16_t code = timed ? ZPQUEUEPULLTIMED(NameArg(args, 0), &data, &length, &stamp,
                                                   static_cast<uint32_t>(Number(args, 1)))
                                : ZPQUEUEPULL(NameArg(args, 0), &data, &length, &stamp,
                                              static_cast<uint16_t>(Number(args, 1)));
    if (code != 0) return ReplyText(code);
    const auto *bytes = static_cast<const unsigned char *>(ZpFarToPointer(data));
    // Printable data are shown as they are, anything else as "#" and the sum of its bytes.
    std::string text = length == 0 ? "-" : "";
    unsigned long sum = 0;
    bool printable = true;
    for (uint16_t i = 0; i < length; ++i) {
        sum += bytes[i];
        printable = printable && bytes[i] > ' ' && bytes[i] < 127;
    }
    if (length != 0)
        text = printable ? std::string(reinterpret_cast<const char *>(bytes), length) : "#" + std::to_string(sum);
    std::string reply = "0 " + text + " " + std::to_string(length) + " " + std::to_string(ZP_SELECTOROF(data)) + " " +
                        Stamp(stamp);
    if (!keep) DosFreeSeg(ZP_SELECTOROF(data));
    return reply;
}

ZP_AGENT_COMMAND("qcreate", [](const Args &a) {
    char buffer[300] = {};
    uint16_t duplicate = 7;
    const uint16_t code = ZPQUEUECREATE(buffer, static_cast<uint16_t>(Number(a, 1)), NameArg(a, 0), &duplicate);
    return ReplyText(code) + " " + (code == 0 ? buffer : "-") + " " + std::to_string(duplicate);
});

ZP_AGENT_COMMAND("qdelete", [](const Args &a) { return ReplyText(ZPQUEUEDELETE(NameArg(a, 0))); });

ZP_AGENT_COMMAND("qquery", [](const Args &a) {
    uint32_t count = 77;
    const uint16_t code = ZPQUEUEQUERY(NameArg(a, 0), &count);
    return ReplyText(code) + " " + std::to_string(count);
});

ZP_AGENT_COMMAND("qadd", [](const Args &a) {
    const std::string data = a.size() > 1 && a[1] != "-" ? a[1] : "";
    return ReplyText(ZPQUEUEADD(NameArg(a, 0), data.data(), static_cast<uint16_t>(data.size()),
                                static_cast<uint16_t>(Number(a, 2))));
});

// Adds `length` bytes 0, 1, 2, ... (modulo 256).
ZP_AGENT_COMMAND("qaddn", [](const Args &a) {
    std::string data(Number(a, 1), '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
    return ReplyText(ZPQUEUEADD(NameArg(a, 0), data.data(), static_cast<uint16_t>(data.size()),
                                static_cast<uint16_t>(Number(a, 2))));
});

ZP_AGENT_COMMAND("qkeeper", [](const Args &a) {
    return ReplyText(zorp::KeeperRequest(static_cast<uint16_t>(Number(a, 0)), static_cast<uint16_t>(Number(a, 1))));
});

ZP_AGENT_COMMAND("qinit", [](const Args &a) {
    INITQUEUES(static_cast<uint16_t>(Number(a, 0)), static_cast<uint16_t>(Number(a, 1)));
    return ReplyText(0);
});

// Loads ZORPINIT into this process: in an instance without a keeper, it becomes the keeper's.
ZP_AGENT_COMMAND("qloadinit", [](const Args &) {
    char fail[64] = {};
    uint16_t module = 0;
    return ReplyText(DosLoadModule(fail, sizeof fail, "ZORPINIT", &module));
});

ZP_AGENT_COMMAND("qpull", [](const Args &a) { return Pull(a, false); });
// "qpulltimed NAME MS": ZPQUEUEPULLTIMED; the reply as for "qpull".
ZP_AGENT_COMMAND("qpulltimed", [](const Args &a) { return Pull(a, false, true); });
ZP_AGENT_COMMAND("qpullkeep", [](const Args &a) { return Pull(a, true); });
// Reserving pull: the code, the data as text ("-" when empty), the reservation ID and the selector.
std::string Reserve(const Args &a) {
    ZpFarPtr data = 0;
    uint16_t length = 0;
    QueueTimestamp stamp{};
    uint64_t id = 0;
    const uint16_t code = ZPQUEUERESERVE(NameArg(a, 0), &data, &length, &stamp, static_cast<uint16_t>(Number(a, 1)),
                                         &id);
    if (code != 0) return ReplyText(code);
    const std::string text = length == 0 ? "-" : std::string(static_cast<const char *>(ZpFarToPointer(data)), length);
    return "0 " + text + " " + std::to_string(id) + " " + std::to_string(ZP_SELECTOROF(data));
}
ZP_AGENT_COMMAND("qreserve", Reserve);
ZP_AGENT_COMMAND("qack", [](const Args &a) {
    return ReplyText(ZPQUEUEACKNOWLEDGE(NameArg(a, 0), std::stoull(a.at(1)), static_cast<uint16_t>(Number(a, 2))));
});
// "qackthread NAME ID KEEP": the acknowledgement of "qack", made by a new thread of the process.
ZP_AGENT_COMMAND("qackthread", [](const Args &a) {
    uint16_t code = 0;
    std::thread([&] {
        code = ZPQUEUEACKNOWLEDGE(NameArg(a, 0), std::stoull(a.at(1)), static_cast<uint16_t>(Number(a, 2)));
    }).join();
    return ReplyText(code);
});
// The ring's steps are taken by a thread that knows the queue already: these commands look the
// name up first with an acknowledgement of no reservation, which changes nothing.
void LookUpFirst(const Args &a) { ZPQUEUEACKNOWLEDGE(NameArg(a, 0), 0, 0); }
// "qringadd NAME DATA": a FIFO add through the ring; "qringpull NAME": a pull through it (the
// reply as for "qpull").
ZP_AGENT_COMMAND("qringadd", [](const Args &a) {
    LookUpFirst(a);
    return ReplyText(ZPQUEUEADD(NameArg(a, 0), a.at(1).data(), static_cast<uint16_t>(a.at(1).size()), 0));
});
ZP_AGENT_COMMAND("qringpull", [](const Args &a) {
    LookUpFirst(a);
    return Pull({a.at(0), "0"}, false);
});
// "qreserveack NAME KEEP": reserves the first element and acknowledges it with that keep flag:
// the acknowledgement's code, or the reserve's when it failed.
std::string ReserveAndAcknowledge(const Args &a) {
    ZpFarPtr data = 0;
    uint16_t length = 0;
    QueueTimestamp stamp{};
    uint64_t id = 0;
    if (uint16_t code = ZPQUEUERESERVE(NameArg(a, 0), &data, &length, &stamp, 0, &id)) return ReplyText(code);
    return ReplyText(ZPQUEUEACKNOWLEDGE(NameArg(a, 0), id, static_cast<uint16_t>(Number(a, 1))));
}
ZP_AGENT_COMMAND("qreserveack", ReserveAndAcknowledge);
// "qringreserveack NAME KEEP": the same through the ring (the reservation a state of its slot);
// "qringreserve NAME": a reserve without waiting through the ring, replied as by "qreserve".
ZP_AGENT_COMMAND("qringreserveack", [](const Args &a) {
    LookUpFirst(a);
    return ReserveAndAcknowledge(a);
});
ZP_AGENT_COMMAND("qringreserve", [](const Args &a) {
    LookUpFirst(a);
    return Reserve({a.at(0), "0"});
});
// "qdrainn NAME COUNT": COUNT pulls without waiting, each element freed: 0, or the first failing code.
ZP_AGENT_COMMAND("qdrainn", [](const Args &a) {
    for (unsigned long i = 0, count = Number(a, 1); i < count; ++i) {
        ZpFarPtr data = 0;
        uint16_t length = 0;
        QueueTimestamp stamp{};
        if (uint16_t code = ZPQUEUEPULL(NameArg(a, 0), &data, &length, &stamp, 0)) return ReplyText(code);
        DosFreeSeg(ZP_SELECTOROF(data));
    }
    return ReplyText(0);
});
// "qrecords": the element store's records in use (queued, reserved or in hand).
ZP_AGENT_COMMAND("qrecords", [](const Args &) {
    if (!zorp::BeginQueueCall()) return ReplyText(QueueSpaceUnavailable);
    const uint64_t records = zorp::RecordsInUse();
    zorp::EndQueueCall();
    return "0 " + std::to_string(records);
});
ZP_AGENT_COMMAND("qholders", [](const Args &a) {
    uint16_t holders = 0;
    const uint16_t code = ZpHostSegmentHolders(static_cast<ZpSelector>(Number(a, 0)), &holders);
    return ReplyText(code) + " " + std::to_string(holders);
});
ZP_AGENT_COMMAND("qfree", [](const Args &a) { return ReplyText(DosFreeSeg(static_cast<ZpSelector>(Number(a, 0)))); });
ZP_AGENT_COMMAND("qclear",
                 [](const Args &a) { return ReplyText(ZPQUEUECLEARSESSION(static_cast<uint16_t>(Number(a, 0)))); });
ZP_AGENT_COMMAND("qsession", [](const Args &) { return "0 " + std::to_string(zorp::CurrentSession()); });

// Enters the queue space and stays inside, holding the queue-space lock (to be killed so).
ZP_AGENT_COMMAND("qenter", [](const Args &) { return ReplyText(zorp::QueueEnter() ? 0 : 1000); });

// The header of a named queue: 0 and the header, or the code of the lookup.
uint16_t FindNamedQueue(const char *name, zorp::QueueHeader **queue) {
    char checkedBuffer[zorp::NameBufferSize], target[zorp::NameBufferSize];
    const char *checked = nullptr;
    if (zorp::CheckAnyQueueName(name, checkedBuffer, &checked) == 0) return QueueBadName;
    if (!zorp::QueueEnter()) return QueueSpaceUnavailable;
    zorp::TranslateQueueName(checked, target);
    ZpFarPtr header = 0, previous = 0;
    const uint16_t code = zorp::FindQueue(target, &header, &previous);
    zorp::QueueLeave();
    if (code == 0) *queue = zorp::At<zorp::QueueHeader>(header);
    return code;
}

// Takes the own lock of the named queue and keeps it until "qunlock" (or until killed so).
zorp::QueueHeader *g_lockedQueue = nullptr;
ZP_AGENT_COMMAND("qlock", [](const Args &a) {
    if (uint16_t code = FindNamedQueue(NameArg(a, 0), &g_lockedQueue)) return ReplyText(code);
    zorp::LockQueue(*g_lockedQueue);
    return ReplyText(0);
});

// Begins an add ("add"), a take ("take") or a reserving take ("reserve") of the first element
// under the queue's lock as the library does, stops after STEPS of its steps and stays so, holding
// the lock, to be killed:
// add (as one that found the ring full): 0 = recorded, 1 = linked behind the overflow list's last
// one, 2 = the list's last moved (count not raised);
// take and reserve: 0 = recorded, 1 = unlinked (count not lowered), 2 = the record made the
// taker's (take) or put on the reserved list (reserve).
// Replies "0 RECORD" with the element's record.  An added element holds the byte "h".
ZP_AGENT_COMMAND("qhalf", [](const Args &a) {
    zorp::QueueHeader *queue = nullptr;
    if (uint16_t code = FindNamedQueue(NameArg(a, 0), &queue)) return ReplyText(code);
    const unsigned long steps = Number(a, 2);
    if (!zorp::BeginQueueCall()) return ReplyText(QueueSpaceUnavailable);
    zorp::RecordRef record = 0;
    if (a[1] == "add") {
        if ((record = zorp::NewRecord(1)) == 0) return ReplyText(QueueNoMemory);
        zorp::RecordData(record)[0] = 'h';
    }
    zorp::LockQueue(*queue);
    zorp::QueueLock &lock = zorp::LockOf(*queue);
    if (a[1] == "add") { // as an add that found the ring full: at the overflow list's end
        zorp::BeginPending(*queue, zorp::PendingOverflow, record, 0);
        if (steps >= 1) {
            zorp::RecordAt(record).next = 0;
            if (lock.overflowFirst == 0)
                lock.overflowFirst = record;
            else
                zorp::RecordAt(lock.overflowLast).next = record;
        }
        if (steps >= 2) lock.overflowLast = record;
    } else {
        zorp::MoveRingToList(*queue); // a take under the lock takes from the front list
        record = queue->first;
        zorp::ElementRecord &r = zorp::RecordAt(record);
        if (a[1] == "take") zorp::HoldRecord(record);
        zorp::BeginPending(*queue, a[1] == "take" ? zorp::PendingTake : zorp::PendingReserve, record, r.next);
        if (steps >= 1) {
            queue->first = r.next;
            if (queue->first == 0) queue->last = 0;
        }
        if (steps >= 2 && a[1] == "take") r.state = zorp::RecordState(zorp::RecordHeld, zorp::CurrentPid());
        if (steps >= 2 && a[1] == "reserve") {
            r.reservation = 1;
            r.state = zorp::RecordState(zorp::RecordReserved, zorp::CurrentPid());
            r.next = lock.reservations;
            lock.reservations = record;
        }
    }
    return "0 " + std::to_string(record);
});

// Threads of this process add to and pull from (without waiting) one queue, COUNT rounds each
// ("qthreads NAME THREADS COUNT [keep]": with "keep", pulled elements are not freed).
// Replies "0 FAILEDADDS LOSTPULLS UNACCOUNTED": adds that gave another code than 0, pulled elements
// that were no longer the caller's (unreadable, or not the caller's to free), and elements
// neither pulled nor left in the queue against the adds that succeeded.
ZP_AGENT_COMMAND("qthreads", [](const Args &a) {
    const std::string name = a[0];
    const unsigned long threads = Number(a, 1), rounds = Number(a, 2);
    const bool keep = a.size() > 3 && a[3] == "keep";
    std::atomic<long> failedAdds{0}, lostPulls{0}, added{0}, pulled{0};
    std::vector<std::thread> workers;
    auto pullOnce = [&](bool *empty) {
        ZpFarPtr data = 0;
        uint16_t length = 0;
        QueueTimestamp stamp{};
        const uint16_t code = ZPQUEUEPULL(name.c_str(), &data, &length, &stamp, 0);
        *empty = code == QueueEmpty;
        if (code != 0) return;
        ++pulled;
        const auto *bytes = static_cast<const unsigned char *>(ZpFarToPointer(data));
        if (bytes == nullptr || length != 1 || bytes[0] != 't' || (!keep && DosFreeSeg(ZP_SELECTOROF(data)) != 0))
            ++lostPulls;
    };
    for (unsigned long t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (unsigned long i = 0; i < rounds; ++i) {
                if (ZPQUEUEADD(name.c_str(), "t", 1, 0) == 0)
                    ++added;
                else
                    ++failedAdds;
                bool empty = false;
                pullOnce(&empty);
            }
        });
    for (auto &w : workers) w.join();
    for (bool empty = false; !empty;) pullOnce(&empty);
    return "0 " + std::to_string(failedAdds.load()) + " " + std::to_string(lostPulls.load()) + " " +
           std::to_string(added.load() - pulled.load());
});
ZP_AGENT_COMMAND("qunlock", [](const Args &) {
    if (g_lockedQueue == nullptr) return std::string("error no queue locked");
    zorp::UnlockQueue(*g_lockedQueue);
    g_lockedQueue = nullptr;
    return ReplyText(0);
});

// "qfillstore NAME LENGTH": adds LENGTH-byte elements until an add fails: "CODE ADDED".
ZP_AGENT_COMMAND("qfillstore", [](const Args &a) {
    const std::string data(Number(a, 1), 'f');
    for (unsigned long added = 0;; ++added)
        if (uint16_t code = ZPQUEUEADD(a[0].c_str(), data.data(), static_cast<uint16_t>(data.size()), 0))
            return ReplyText(code) + " " + std::to_string(added);
});

// "qaddretry NAME": adds one element, retrying for as long as the add gives 4 (to be killed so);
// replies with the first other code.
ZP_AGENT_COMMAND("qaddretry", [](const Args &a) {
    uint16_t code = 0;
    while ((code = ZPQUEUEADD(a[0].c_str(), "r", 1, 0)) == QueueNoMemory) {
    }
    return ReplyText(code);
});

// "qreservemany NAME N": reserves up to N elements without waiting, keeping their IDs: "CODE
// RESERVED" (CODE of the reserve that stopped it, 0 when all N were reserved); "qackall NAME KEEP"
// acknowledges every kept ID: 0 or the first failing code.
std::vector<uint64_t> g_reserved;
ZP_AGENT_COMMAND("qreservemany", [](const Args &a) {
    const unsigned long n = Number(a, 1);
    uint16_t code = 0;
    unsigned long reserved = 0;
    for (; reserved < n; ++reserved) {
        ZpFarPtr data = 0;
        uint16_t length = 0;
        QueueTimestamp stamp{};
        uint64_t id = 0;
        if ((code = ZPQUEUERESERVE(a[0].c_str(), &data, &length, &stamp, 0, &id)) != 0) break;
        g_reserved.push_back(id);
    }
    return ReplyText(code) + " " + std::to_string(reserved);
});
ZP_AGENT_COMMAND("qackall", [](const Args &a) {
    for (uint64_t id : g_reserved)
        if (uint16_t code = ZPQUEUEACKNOWLEDGE(a[0].c_str(), id, static_cast<uint16_t>(Number(a, 1))))
            return ReplyText(code);
    g_reserved.clear();
    return ReplyText(0);
});

// "catchrestart SIG": a handler of the application's, installed with SA_RESTART (counted as by
// "catch", which installs one without it).
ZP_AGENT_COMMAND("catchrestart", [](const Args &a) {
    struct sigaction own {};
    own.sa_handler = [](int) {};
    own.sa_flags = SA_RESTART;
    sigemptyset(&own.sa_mask);
    return std::string(sigaction(static_cast<int>(Number(a, 0)), &own, nullptr) == 0 ? "0" : "error");
});

// Adds `count` elements "<producer>:<sequence>" to the queue: 0, or the first failing code.
ZP_AGENT_COMMAND("qproduce", [](const Args &a) {
    const unsigned long producer = Number(a, 1), count = Number(a, 2);
    for (unsigned long sequence = 0; sequence < count; ++sequence) {
        const std::string data = std::to_string(producer) + ":" + std::to_string(sequence);
        if (uint16_t code = ZPQUEUEADD(a[0].c_str(), data.data(), static_cast<uint16_t>(data.size()), 0))
            return ReplyText(code);
    }
    return ReplyText(0);
});

// Pulls with waiting until an element "STOP" arrives.  Replies 0, the number received, 1 if every
// producer's elements came in ascending order (else 0), then "producer:count:sum" for each.
ZP_AGENT_COMMAND("qconsume", [](const Args &a) {
    struct Seen {
        unsigned long count = 0, sum = 0;
        long last = -1;
    };
    std::map<unsigned long, Seen> seen;
    unsigned long received = 0;
    bool ordered = true;
    for (;;) {
        const zpagent::PulledElement pulled = zpagent::PullElement(a[0].c_str(), 1);
        if (pulled.code != 0) return ReplyText(pulled.code);
        const std::string &text = pulled.bytes;
        if (text == "STOP") break;
        unsigned long producer = 0, sequence = 0;
        if (std::sscanf(text.c_str(), "%lu:%lu", &producer, &sequence) != 2) return std::string("error bad element");
        Seen &s = seen[producer];
        ordered = ordered && static_cast<long>(sequence) > s.last;
        s.last = static_cast<long>(sequence);
        ++s.count;
        s.sum += sequence;
        ++received;
    }
    std::string reply = "0 " + std::to_string(received) + " " + (ordered ? "1" : "0");
    for (const auto &[producer, s] : seen)
        reply += " " + std::to_string(producer) + ":" + std::to_string(s.count) + ":" + std::to_string(s.sum);
    return reply;
});

// The state of a queue: "0 waiters count pullerTurn elementReady" (1 = set) and the element store
// records of its elements, or the code of its lookup.
ZP_AGENT_COMMAND("qheader", [](const Args &a) {
    char checkedBuffer[zorp::NameBufferSize], target[zorp::NameBufferSize];
    const char *checked = nullptr;
    if (zorp::CheckAnyQueueName(NameArg(a, 0), checkedBuffer, &checked) == 0) return ReplyText(QueueBadName);
    if (!zorp::QueueEnter()) return ReplyText(QueueSpaceUnavailable);
    zorp::TranslateQueueName(checked, target);
    ZpFarPtr header = 0, previous = 0;
    const uint16_t code = zorp::FindQueue(target, &header, &previous);
    std::string reply = ReplyText(code);
    if (code == 0) {
        auto &q = *zorp::At<zorp::QueueHeader>(header);
        zorp::LockQueue(q);
        reply += " " + std::to_string(q.waiters) + " " + std::to_string(zorp::ElementCount(q)) + " " +
                 (SemaphoreSet(q.pullerTurn) ? "1" : "0") + " " + (SemaphoreSet(q.elementReady) ? "1" : "0");
        for (zorp::RecordRef record : zorp::QueuedRecords(q)) reply += " " + std::to_string(record);
        zorp::UnlockQueue(q);
    }
    zorp::QueueLeave();
    return reply;
});

// The ring of a named queue, read without the queue's lock: "0 HEAD TAIL OVERFLOW FULL TAKING",
// the counts of its Full and Taking slots, or the code of the lookup.
ZP_AGENT_COMMAND("qring", [](const Args &a) {
    zorp::QueueHeader *queue = nullptr;
    if (uint16_t code = FindNamedQueue(NameArg(a, 0), &queue)) return ReplyText(code);
    zorp::QueueLock &lock = zorp::LockOf(*queue);
    unsigned full = 0, taking = 0;
    for (uint64_t &slot : lock.ring.slots) {
        const uint64_t word = std::atomic_ref<uint64_t>(slot).load(std::memory_order_acquire);
        full += ((word >> 32) & 7) == zorp::SlotFull;
        taking += ((word >> 32) & 7) == zorp::SlotTaking;
    }
    return "0 " + std::to_string(std::atomic_ref<uint64_t>(lock.ring.head).load()) + " " +
           std::to_string(std::atomic_ref<uint64_t>(lock.ring.tail).load()) + " " + std::to_string(lock.overflowCount) +
           " " + std::to_string(full) + " " + std::to_string(taking);
});

// The state of an element store record: "0 free", "0 queued", "0 held PID" or "0 reserved PID".
ZP_AGENT_COMMAND("qrecord", [](const Args &a) {
    if (!zorp::BeginQueueCall()) return ReplyText(QueueSpaceUnavailable);
    const uint32_t state = zorp::RecordAt(static_cast<zorp::RecordRef>(Number(a, 0))).state;
    zorp::EndQueueCall();
    const char *kinds[] = {"free", "held", "queued", "reserved"};
    std::string reply = std::string("0 ") + (state >> 16 < 4 ? kinds[state >> 16] : "bad");
    if ((state & 0xFFFF) != 0) reply += " " + std::to_string(state & 0xFFFF);
    return reply;
});

// The element store's figures: "0 BYTESINUSE BYTESLIMIT FULL".
ZP_AGENT_COMMAND("qstore", [](const Args &) {
    zorp::StoreFigures figures{};
    if (!zorp::QueryElementStore(&figures)) return std::string("error no store");
    return "0 " + std::to_string(figures.bytesInUse) + " " + std::to_string(figures.bytesLimit) + " " +
           (figures.full ? "1" : "0");
});

// The shared queue fields: "0 queueState queueSegment queueSegmentSize sessionCount keeperPid epoch".
ZP_AGENT_COMMAND("qspace", [](const Args &) {
    const zorp::SharedData &d = zorp::Shared();
    return "0 " + std::to_string(zorp::QueueState()) + " " + std::to_string(d.queueSegment) + " " +
           std::to_string(d.queueSegmentSize) + " " + std::to_string(d.sessionCount) + " " +
           std::to_string(zorp::KeeperPid()) + " " + std::to_string(d.queueEpoch);
});

// Creates queues with generated names until a create fails: "code created".
ZP_AGENT_COMMAND("qfill", [](const Args &) {
    unsigned created = 0;
    for (;;) {
        char buffer[64];
        uint16_t duplicate = 0;
        if (uint16_t code = ZPQUEUECREATE(buffer, sizeof buffer, nullptr, &duplicate))
            return ReplyText(code) + " " + std::to_string(created);
        ++created;
    }
});

// Takes every 8-byte block left in the queue segment (after "qfill"): "0 BLOCKS".
ZP_AGENT_COMMAND("qexhaust", [](const Args &) {
    if (!zorp::QueueEnter()) return ReplyText(QueueSpaceUnavailable);
    unsigned blocks = 0;
    for (uint16_t offset = 0; zorp::QueueSpaceAlloc(8, &offset) == 0;) ++blocks;
    zorp::QueueLeave();
    return "0 " + std::to_string(blocks);
});

// Deletes the generated queues S<session>Q1 to S<session>Q<n>: 0 or the first failing code.
ZP_AGENT_COMMAND("qdeleteall", [](const Args &a) {
    const unsigned long n = Number(a, 0);
    const std::string prefix = "S" + std::to_string(zorp::CurrentSession()) + "Q";
    for (unsigned long i = 1; i <= n; ++i)
        if (uint16_t code = ZPQUEUEDELETE((prefix + std::to_string(i)).c_str())) return ReplyText(code);
    return ReplyText(0);
});

// Takes the numbers 1 to n of the caller's session with bare headers (no names), so that the
// number rule can be driven to its end without a name for every queue.
ZP_AGENT_COMMAND("qtakenumbers", [](const Args &a) {
    const unsigned long n = Number(a, 0);
    if (!zorp::QueueEnter()) return ReplyText(QueueSpaceUnavailable);
    ZpFarPtr last = zorp::At<ZpFarPtr>(zorp::Shared().sessionTable)[zorp::CurrentSession()];
    uint16_t code = 0;
    for (unsigned long number = 1; number <= n && code == 0; ++number) {
        ZpFarPtr header = 0;
        ZpSelector lock = 0;
        code = zorp::NewQueueHeader(static_cast<uint16_t>(number), &header, &lock);
        if (code != 0) break;
        zorp::At<zorp::QueueHeader>(last)->next = header;
        last = header;
    }
    zorp::QueueLeave();
    return ReplyText(code);
});

} // namespace

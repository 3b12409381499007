// Commands of the queue chaos run (tests/queues/queue_chaos_test.cpp), which accounts for every
// element in a file of shared counters that the test process and every agent map:
//   qchaosproduce NAME PATH SLOT -> "0": adds elements (an 8-byte ID each, IDs handed out by the
//                                   file's counter) until the counter reaches the file's total;
//                                   the ID being added is noted in the producer's SLOT first; it
//                                   waits while the queue holds more than QueuedAtMost
//   qchaosconsume NAME PATH SLOT MODE -> "0 RECEIVED": pulls until the ID StopElement, marking
//                                   each ID received (a second mark counts as a duplicate); MODE
//                                   "reserve" reserves, notes the ID in its SLOT, acknowledges,
//                                   then marks, so that a consumer killed anywhere leaves its ID
//                                   either queued again or noted as acknowledged; "pull" pulls
//   qchaosstop NAME              -> "0": adds StopElement
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "agent/agent.h"
#include "support/chaos_ledger.h"
#include "zorpapi.h"

namespace {

using zpagent::Args;
using zpagent::Number;

constexpr uint32_t QueuedAtMost = 100000;

zptest::ChaosLedger *MapLedger(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return nullptr;
    struct stat info {};
    void *base = fstat(fd, &info) == 0 ? mmap(nullptr, info.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                                       : MAP_FAILED;
    close(fd);
    return base == MAP_FAILED ? nullptr : static_cast<zptest::ChaosLedger *>(base);
}

ZP_AGENT_COMMAND("qchaosproduce", [](const Args &a) {
    zptest::ChaosLedger *ledger = MapLedger(a.at(1));
    if (ledger == nullptr) return std::string("error ledger");
    std::atomic_ref<uint64_t> pending(ledger->pending[Number(a, 2)]);
    for (;;) {
        const uint64_t id = std::atomic_ref<uint64_t>(ledger->next).fetch_add(1);
        if (id >= ledger->total) return std::string("0");
        // At most about QueuedAtMost queued (through the ring and the overflow list in turn), so
        // that the producers do not finish long before the consumers.
        for (uint32_t queued = 0; id % 1024 == 0 && ZPQUEUEQUERY(a[0].c_str(), &queued) == 0 && queued > QueuedAtMost;)
            usleep(1000);
        pending.store(id + 1);
        if (uint16_t code = ZPQUEUEADD(a[0].c_str(), &id, sizeof id, 0)) return "error add " + std::to_string(code);
        ledger->Mark(ledger->SentBits(), id);
        pending.store(0);
    }
});

ZP_AGENT_COMMAND("qchaosconsume", [](const Args &a) {
    zptest::ChaosLedger *ledger = MapLedger(a.at(1));
    if (ledger == nullptr) return std::string("error ledger");
    std::atomic_ref<uint64_t> pending(ledger->pending[Number(a, 2)]);
    const bool reserve = a.at(3) == "reserve";
    for (uint64_t received = 0;; ++received) {
        ZpFarPtr data = 0;
        uint16_t length = 0;
        QueueTimestamp stamp{};
        uint64_t reservation = 0, id = 0;
        const uint16_t code = reserve ? ZPQUEUERESERVE(a[0].c_str(), &data, &length, &stamp, 1, &reservation)
                                      : ZPQUEUEPULL(a[0].c_str(), &data, &length, &stamp, 1);
        if (code != 0) return "error pull " + std::to_string(code);
        if (length != sizeof id) return std::string("error length");
        std::memcpy(&id, ZpFarToPointer(data), sizeof id);
        if (id == zptest::StopElement) {
            if (reserve)
                ZPQUEUEACKNOWLEDGE(a[0].c_str(), reservation, 0);
            else
                DosFreeSeg(ZP_SELECTOROF(data));
            return "0 " + std::to_string(received);
        }
        if (id >= ledger->total) return std::string("error id");
        pending.store(id + 1);
        const uint16_t done = reserve ? ZPQUEUEACKNOWLEDGE(a[0].c_str(), reservation, 0)
                                      : DosFreeSeg(ZP_SELECTOROF(data));
        if (done != 0) return "error acknowledge " + std::to_string(done);
        if (!ledger->Mark(ledger->ReceivedBits(), id)) std::atomic_ref<uint64_t>(ledger->duplicates).fetch_add(1);
        pending.store(0);
    }
});

ZP_AGENT_COMMAND("qchaosstop", [](const Args &a) {
    const uint64_t stop = zptest::StopElement;
    return std::to_string(ZPQUEUEADD(a.at(0).c_str(), &stop, sizeof stop, 0));
});

} // namespace

// Building the queue space in the keeper's process (INITQUEUES), emptying a session queue
// (ZPQUEUECLEARSESSION, and once its session number serves another Linux session), returning the
// instance to its initial state when the keeper's process ends (KeeperEndCleanup), and keeping it
// for the next keeper instead when the instance is kept.
#include <atomic>
#include <cstring>
#include <memory>

#include "core/formatter.h"
#include "core/keeper_channel.h"
#include "core/shared_data.h"
#include "queues/element_store.h"
#include "queues/queue_init.h"
#include "queues/queue_lock.h"
#include "queues/queue_names.h"
#include "queues/queue_presence.h"
#include "queues/queue_reserve.h"
#include "queues/queue_space.h"

namespace zorp {

namespace {

// Wakes every puller that waits on a queue of the current queue space (the epoch already raised,
// queue-space lock held).  Each queue's lock is taken for it: a puller that is about to wait has
// looked at the epoch under that lock, so it either saw the raised epoch or is woken here.  Each
// one woken passes the wake-up on to the next.
void WakeEveryPuller() {
    SharedData &data = Shared();
    if (QueueState() != QueueSpaceBuilt || data.sessionTable == 0) return;
    const ZpFarPtr *table = At<ZpFarPtr>(data.sessionTable);
    for (unsigned session = 0; session <= data.sessionCount; ++session)
        for (ZpFarPtr queue = table[session]; queue != 0; queue = At<QueueHeader>(queue)->next) {
            QueueHeader &header = *At<QueueHeader>(queue);
            LockQueue(header);
            DosSemClear(&header.elementReady);
            DosSemClear(&header.pullerTurn);
            UnlockQueue(header);
        }
}

// Every field back to its initial value, except the two locks (held by the caller, and possibly
// waited on) and the epoch, which stays raised.
void ResetSharedData() {
    SharedData &data = Shared();
    auto fresh = std::make_unique<SharedData>();
    InitialiseSharedData(*fresh);
    auto copyRange = [&](size_t from, size_t to) {
        std::memcpy(reinterpret_cast<unsigned char *>(&data) + from,
                    reinterpret_cast<const unsigned char *>(fresh.get()) + from, to - from);
    };
    copyRange(offsetof(SharedData, globalLock) + sizeof(ZpFSRamSem), offsetof(SharedData, queueLock));
    copyRange(offsetof(SharedData, queueLock) + sizeof(ZpFSRamSem), offsetof(SharedData, queueEpoch));
    copyRange(offsetof(SharedData, queueEpoch) + sizeof data.queueEpoch, sizeof(SharedData));
}

// The keeper's process of a kept instance has ended (both locks held): what it held passes to the
// instance, and the registries and queues stay as they are until the next keeper takes them up.
// Run again after a kill, it passes what is left.
void PassToInstance() {
    uint32_t passed = 0;
    ZpHostPassHoldsToInstance(SharedSegmentSelectors(), SharedSegmentCount, &passed);
    QueueKillPoint(795);
    SetKeeperPid(KeptUnattended);
    Shared().adoptingPid = 0;
}

// The keeper thread of a new keeper takes up a kept instance (both locks held): the holds of the
// instance become its process's, then the keeper is known again.  While it takes them, its
// process is named as the adopter, so that its death passes back what it had taken.
void AdoptKeptInstance(uint16_t keeperPid) {
    Shared().adoptingPid = keeperPid;
    QueueKillPoint(796);
    uint32_t taken = 0;
    ZpHostTakeInstanceHolds(&taken);
    QueueKillPoint(797);
    SetKeeperPid(keeperPid);
    Shared().adoptingPid = 0;
}

} // namespace

uint16_t ClearSessionQueue(uint16_t session, bool refuseWaited) {
    char name[NameBufferSize] = {};
    FormatToBuffer(name, Shared().sessionNameFormat, static_cast<unsigned>(session), 0u);
    ZpFarPtr header = 0, previous = 0;
    uint16_t code = FindQueue(name, &header, &previous);
    if (code != 0) return code;
    QueueHeader &queue = *At<QueueHeader>(header);
    LockQueue(queue);
    if (refuseWaited && queue.waiters != 0) {
        code = QueueBusy;
    } else {
        code = EmptyQueue(queue);
    }
    UnlockQueue(queue);
    return code;
}

void ClearReusedSessionQueues() {
    if (ZpHostTakeReusedSessions(nullptr) == 0) return; // the common case: one look
    // Taken and emptied under the queue-space lock, so that a call that finds nothing to take
    // here cannot go on to the session queue before it is empty.
    LockQueues();
    uint32_t reused[8] = {};
    if (!QueueSpaceWasReset() && ZpHostTakeReusedSessions(reused) != 0)
        for (unsigned number = 1; number < 256; ++number)
            if (reused[number / 32] & (1u << (number % 32))) ClearSessionQueue(static_cast<uint16_t>(number), false);
    UnlockQueues();
}

} // namespace zorp

using namespace zorp;

extern "C" void INITQUEUES(uint16_t keeperPid, uint16_t sessions) {
    // A kept instance between two keepers: its queue space stands, and only the keeper's own
    // process takes it up (after its end has been made to pass everything on again).
    if (QueueState() == QueueSpaceBuilt && KeeperPid() == KeptUnattended) {
        if (CurrentPid() != keeperPid || DosExitList(ZP_EXLST_ADD, KeeperEndCleanup) != 0) return;
        DosFSRamSemRequest(&Shared().globalLock, -1);
        LockQueues();
        if (KeeperPid() == KeptUnattended) AdoptKeptInstance(keeperPid);
        UnlockQueues();
        DosFSRamSemClear(&Shared().globalLock);
        return;
    }
    if (QueueState() != QueueSpaceUnavailable) return;
    LockQueues();
    SharedData &data = Shared();
    if (QueueState() != QueueSpaceUnavailable) { // built meanwhile
        UnlockQueues();
        return;
    }
    if (!PrepareElementStore(CurrentQueueEpoch())) { // no store, no queue space: a later request tries again
        UnlockQueues();
        return;
    }
    SetKeeperPid(keeperPid);
    data.sessionCount = static_cast<uint8_t>(sessions & 0xFF);
    const unsigned slots = data.sessionCount + 1u;
    uint16_t offset = 0;
    if (QueueSpaceAlloc(static_cast<uint16_t>(slots * sizeof(ZpFarPtr)), &offset) != 0) {
        UnlockQueues();
        return;
    }
    data.sessionTable = QueueSpacePointer(offset);
    ZpFarPtr *table = At<ZpFarPtr>(data.sessionTable);
    std::memset(table, 0, slots * sizeof(ZpFarPtr));
    for (unsigned session = 0; session < slots; ++session)
        if (ZpSelector lock = 0; NewQueueHeader(0, &table[session], &lock) != 0) {
            table[session] = 0;
            break;
        }
    // The instance returns to its initial state when the keeper's process ends.
    if (CurrentPid() == keeperPid) DosExitList(ZP_EXLST_ADD, KeeperEndCleanup);
    SetQueueState(QueueSpaceBuilt);
    UnlockQueues();
}

extern "C" uint16_t ZPQUEUECLEARSESSION(uint16_t session) {
    if (QueueState() != QueueSpaceBuilt || !QueueEnter()) return QueueSpaceUnavailable;
    const uint16_t code = ClearSessionQueue(session, true);
    QueueLeave();
    return code;
}

// Runs when the keeper's process has ended (SIGKILL included), before the host releases what it
// held: the registries and the queue space it held are about to vanish, so ZORPAPI's shared data
// return to their initial values under both locks, and pullers waiting on the old queues are
// woken (they return 12).  Every later call behaves as a first call in a fresh instance.
//
// A kept instance keeps them instead: the keeper's holds pass to the instance, and until the next
// keeper takes them up every call returns its family's attach code and waiting pullers return 12
// (they watch the keeper).  So does the end of a new keeper that was taking them up.
extern "C" void KeeperEndCleanup(uint16_t) {
    const uint16_t keeper = KeeperPid(), self = CurrentPid();
    if (keeper != 0 && (keeper == self || keeper == KeptUnattended)) {
        DosFSRamSemRequest(&Shared().globalLock, -1);
        LockQueues();
        if (ZpHostInstanceKept() != 0 && (KeeperPid() == self || Shared().adoptingPid == self)) {
            PassToInstance();
        } else if (KeeperPid() == self) {
            std::atomic_ref<uint32_t>(Shared().queueEpoch).fetch_add(1, std::memory_order_acq_rel);
            WakeEveryPuller();
            ResetSharedData();
        }
        UnlockQueues();
        DosFSRamSemClear(&Shared().globalLock);
    }
    DosExitList(ZP_EXLST_EXIT, nullptr);
}

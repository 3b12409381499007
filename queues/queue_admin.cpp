// ZPQUEUECREATE, ZPQUEUEDELETE and ZPQUEUEQUERY: created queues as objects of a session.
#include <atomic>
#include <cstring>

#include "core/formatter.h"
#include "core/keeper_channel.h"
#include "core/shared_data.h"
#include "queues/queue_admin.h"
#include "queues/queue_lock.h"
#include "queues/queue_names.h"
#include "queues/queue_presence.h"
#include "queues/queue_reserve.h"
#include "queues/queue_ring.h"
#include "queues/queue_space.h"

namespace zorp {

namespace {

QueueSpaceJournal &Journal() { return Shared().queueJournal; }

// The journal's record is complete before its update says so, and `update` is the first thing
// cleared when it ends.
void BeginUpdate(QueueSpaceJournal &journal, QueueUpdate update) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::atomic_ref<QueueUpdate>(journal.update).store(update, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
void EndUpdate(QueueSpaceJournal &journal) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::atomic_ref<QueueUpdate>(journal.update).store(QueueUpdate::None, std::memory_order_release);
}

// Takes back what a creation did, as far as the journal says it got: the links first, then the
// blocks and the lock it took.  Every step can be taken again.
void UndoCreate(const QueueSpaceJournal &journal) {
    if (journal.header != 0) {
        QueueHeader &before = *At<QueueHeader>(journal.previous);
        if (before.next == journal.header) before.next = At<QueueHeader>(journal.header)->next;
        QueueKillPoint(711);
    }
    At<QueueHeader>(journal.sessionQueue)->highestNumber = journal.highestBefore;
    RemoveNotedName(journal);
    QueueKillPoint(712);
    UndoNewQueueLock(journal);
    QueueKillPoint(713);
    if (journal.header != 0) QueueSpaceFree(journal.header, sizeof(QueueHeader));
}

// The steps of a deletion, from the journal's `step` on; each can be taken again, so that the
// next holder of the queue-space lock finishes the deletion of one that died.  The queue's lock
// is retired first (its generation raised), so that no thread that found the queue before uses
// it after: then the elements go, the name, the link and the header's block.  Before that step
// a queue that pullers wait on is not deleted: 10 and nothing changed.
uint16_t RunDelete(QueueSpaceJournal &journal) {
    uint16_t code = QueueOk;
    QueueHeader &queue = *At<QueueHeader>(journal.header);
    if (journal.step < 2) {
        QueueLock &lock = *At<QueueLock>(ZP_MAKEFAR(journal.lockSegment, 0));
        TakeQueueLock(lock);
        if (journal.step == 0) {
            if (!IsKept(journal.lockSegment) && queue.waiters != 0) {
                ReleaseQueueLock(lock);
                return QueueBusy;
            }
            RetireQueueLock(journal.lockSegment, journal.generation);
            journal.step = 1;
            QueueKillPoint(741);
        }
        DropQueueReservations(queue);
        CloseRing(queue);
        code = EmptyQueue(queue);
        journal.step = 2;
        ReleaseQueueLock(lock);
        QueueKillPoint(742);
    }
    if (journal.step < 3) {
        RemoveNotedName(journal);
        journal.step = 3;
        QueueKillPoint(743);
    }
    if (journal.step < 4) {
        QueueHeader &before = *At<QueueHeader>(journal.previous);
        if (before.next == journal.header) before.next = queue.next;
        journal.step = 4;
        QueueKillPoint(744);
    }
    if (journal.step < 5) {
        QueueSpaceFree(journal.header, sizeof(QueueHeader));
        journal.step = 5;
        QueueKillPoint(745);
    }
    return code;
}

// Makes queue number n of the caller's session under `name` (the lock held); *duplicate is set
// when a requested name was already registered and a generated one is used instead.
uint16_t CreateQueue(const char *requested, char *resultBuffer, uint16_t bufferLength, uint16_t *duplicate) {
    SharedData &data = Shared();
    char translated[NameBufferSize];
    if (requested != nullptr && TranslateQueueName(requested, translated) == 0) {
        requested = nullptr;
        *duplicate = 1;
    }
    // A caller outside the session table, or whose session has no queue, cannot create one.
    const uint16_t session = CurrentSession();
    if (session > data.sessionCount) return QueueBadName;
    const ZpFarPtr sessionQueue = At<ZpFarPtr>(data.sessionTable)[session];
    if (sessionQueue == 0) return QueueNotRegistered;

    uint16_t number = 1;
    ZpFarPtr predecessor = sessionQueue;
    for (ZpFarPtr next; (next = At<QueueHeader>(predecessor)->next) != 0 && At<QueueHeader>(next)->number == number;
         ++number)
        predecessor = next;
    if (number > NumbersPerSession) return QueueNumbersExhausted;

    char generated[NameBufferSize];
    const char *name = requested;
    if (name == nullptr) {
        FormatToBuffer(generated, data.generatedNameFormat, static_cast<unsigned>(session),
                       static_cast<unsigned>(number));
        name = generated;
    }
    const size_t nameLength = std::strlen(name);
    if (nameLength >= bufferLength) return QueueBufferTooSmall;

    // Every block and lock that the creation takes is noted in the journal as it is taken, so
    // that a creation that fails, or whose maker dies, is taken back.
    QueueSpaceJournal &journal = Journal();
    QueueHeader &first = *At<QueueHeader>(sessionQueue);
    journal = QueueSpaceJournal{};
    journal.previous = predecessor;
    journal.sessionQueue = sessionQueue;
    journal.keptLocksBefore = data.freeQueueLocks;
    journal.lockWasKept = data.freeQueueLocks != 0;
    journal.highestBefore = first.highestNumber;
    BeginUpdate(journal, QueueUpdate::Create);
    QueueKillPoint(701);
    char internalName[InternalNameSize] = {};
    FormatToBuffer(internalName, data.sessionNameFormat, static_cast<unsigned>(session), static_cast<unsigned>(number));
    uint16_t code = NewQueueHeader(number, &journal.header, &journal.lockSegment);
    if (code == 0) code = AddQueueName(name, internalName, journal);
    if (code != 0) {
        UndoCreate(journal);
        EndUpdate(journal);
        return code;
    }
    QueueKillPoint(705);
    QueueHeader &before = *At<QueueHeader>(predecessor);
    At<QueueHeader>(journal.header)->next = before.next;
    before.next = journal.header;
    QueueKillPoint(706);
    if (first.highestNumber < number) first.highestNumber = number;
    QueueKillPoint(707);
    EndUpdate(journal);
    std::memcpy(resultBuffer, name, nameLength + 1);
    return QueueOk;
}

// Deletes the created queue of that (checked, upper-case) name with its elements (queue-space
// lock held; the queue's own lock is taken for its elements and waiters).  Its lock is kept for a
// later queue, with its generation raised, so that a thread that found the queue before finds
// that it is gone.
uint16_t DeleteQueue(const char *name) {
    char target[NameBufferSize];
    const bool registered = TranslateQueueName(name, target) == 0;
    ZpFarPtr header = 0, previous = 0;
    if (uint16_t code = FindQueue(target, &header, &previous)) return code;
    if (previous == 0) return QueueBadName; // a session queue is never deleted
    QueueSpaceJournal &journal = Journal();
    journal = QueueSpaceJournal{};
    journal.header = header;
    journal.previous = previous;
    if (registered) NoteQueueName(name, journal);
    journal.lockSegment = At<QueueHeader>(header)->lockSegment;
    journal.generation = At<QueueLock>(ZP_MAKEFAR(journal.lockSegment, 0))->ring.generation;
    BeginUpdate(journal, QueueUpdate::Delete);
    QueueKillPoint(740);
    const uint16_t code = RunDelete(journal);
    EndUpdate(journal);
    return code;
}

uint16_t CountElements(const char *name, uint32_t *count) {
    char target[NameBufferSize];
    uint16_t code = TranslateQueueName(name, target);
    if (code == QueueNotRegistered && HasSessionPrefix(target)) code = QueueOk;
    if (code != 0) return code;
    ZpFarPtr header = 0, previous = 0;
    code = FindQueue(target, &header, &previous);
    if (code == 0) {
        QueueHeader &queue = *At<QueueHeader>(header);
        LockQueue(queue);
        *count = ElementCount(queue);
        UnlockQueue(queue);
    }
    return code;
}

} // namespace

void RepairQueueSpaceUpdate() {
    QueueSpaceJournal &journal = Journal();
    switch (std::atomic_ref<QueueUpdate>(journal.update).load(std::memory_order_acquire)) {
    case QueueUpdate::Create:
        UndoCreate(journal);
        break;
    case QueueUpdate::Delete:
        RunDelete(journal); // before its first step a queue with waiters stays, as before
        break;
    case QueueUpdate::None:
        return;
    }
    EndUpdate(journal);
}

} // namespace zorp

using namespace zorp;

extern "C" uint16_t ZPQUEUECREATE(char *resultBuffer, uint16_t bufferLength, const char *requestedName,
                                  uint16_t *duplicateFlag) {
    uint16_t duplicate = 0, code = QueueSpaceUnavailable;
    EnsureQueueSpace();
    char requestedBuffer[NameBufferSize];
    const char *requested = nullptr;
    if (resultBuffer == nullptr || duplicateFlag == nullptr)
        code = QueueBadName;
    else if (CheckQueueName(requestedName, requestedBuffer, &requested) == 0)
        code = QueueBadName;
    else if (requested != nullptr && IsReservedQueueName(requested))
        code = QueueBadName;
    else if (QueueState() == QueueSpaceBuilt && QueueEnter()) {
        code = CreateQueue(requested, resultBuffer, bufferLength, &duplicate);
        QueueLeave();
    }
    if (duplicateFlag != nullptr) *duplicateFlag = duplicate;
    return code;
}

extern "C" uint16_t ZPQUEUEDELETE(const char *name) {
    EnsureQueueSpace();
    char checkedBuffer[NameBufferSize];
    const char *checked = nullptr;
    if (name == nullptr || CheckQueueName(name, checkedBuffer, &checked) == 0 || IsReservedQueueName(checked))
        return QueueBadName;
    if (QueueState() != QueueSpaceBuilt || !QueueEnter()) return QueueSpaceUnavailable;
    const uint16_t code = DeleteQueue(checked);
    QueueLeave();
    return code;
}

extern "C" uint16_t ZPQUEUEQUERY(const char *name, uint32_t *count) {
    EnsureQueueSpace();
    char checkedBuffer[NameBufferSize];
    const char *checked = nullptr;
    if (CheckAnyQueueName(name, checkedBuffer, &checked) == 0) return QueueBadName;
    if (QueueState() != QueueSpaceBuilt) return QueueSpaceUnavailable;
    if (count == nullptr) return QueueBadName;
    if (!QueueEnter()) return QueueSpaceUnavailable;
    *count = 0;
    const uint16_t code = CountElements(checked, count);
    QueueLeave();
    return code;
}

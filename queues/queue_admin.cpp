// ZPQUEUECREATE, ZPQUEUEDELETE and ZPQUEUEQUERY: created queues as objects of a session.
#include <cstring>

#include "core/formatter.h"
#include "core/keeper_channel.h"
#include "core/shared_data.h"
#include "queues/queue_space.h"

namespace zorp {

namespace {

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
        FormatToBuffer(generated, data.generatedNameFormat, static_cast<unsigned>(session), static_cast<unsigned>(number));
        name = generated;
    }
    const size_t nameLength = std::strlen(name);
    if (nameLength >= bufferLength) return QueueBufferTooSmall;

    ZpFarPtr header = 0;
    if (NewQueueHeader(number, &header) != 0) return QueueNoMemory;
    char internalName[InternalNameSize] = {};
    FormatToBuffer(internalName, data.sessionNameFormat, static_cast<unsigned>(session), static_cast<unsigned>(number));
    if (uint16_t code = AddQueueName(name, internalName)) {
        FreeQueueHeader(header);
        return code;
    }
    QueueHeader &before = *At<QueueHeader>(predecessor);
    At<QueueHeader>(header)->next = before.next;
    before.next = header;
    QueueHeader &first = *At<QueueHeader>(sessionQueue);
    if (first.highestNumber < number) first.highestNumber = number;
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
    uint16_t keeperQueue = 0;
    if (OpenKeeperQueue(&keeperQueue) == 0) return QueueSystemFailure;
    QueueHeader &queue = *At<QueueHeader>(header);
    LockQueue(queue);
    if (queue.waiters != 0) {
        UnlockQueue(queue);
        DosCloseQueue(keeperQueue);
        return QueueBusy;
    }
    if (registered) RemoveQueueName(name);
    At<QueueHeader>(previous)->next = queue.next;
    uint16_t code = DropQueueReservations(queue, keeperQueue);
    if (uint16_t freed = FreeElements(keeperQueue, queue.first)) code = freed;
    queue.first = queue.last = 0;
    queue.count = 0;
    RetireQueueLock(queue.lockSegment);
    UnlockQueue(queue);
    if (DosCloseQueue(keeperQueue) != 0) code = QueueSystemFailure;
    if (DosSubFree(ZP_SELECTOROF(header), ZP_OFFSETOF(header), sizeof(QueueHeader)) != 0) code = QueueSystemFailure;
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
        *count = queue.count;
        UnlockQueue(queue);
    }
    return code;
}

} // namespace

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

// Queue names: the rules of ordinary and session-form names, the name list that maps created
// queues' names to their session-form names, and the way from a name to a queue header.
#include <cstring>

#include "core/formatter.h"
#include "core/names.h"
#include "core/shared_data.h"
#include "core/thread_heap.h"
#include "queues/queue_names.h"
#include "queues/queue_space.h"

namespace zorp {

namespace {

// Lower case is left out because CheckQueueName raises the letters before it tests them. The
// backslash is left out too, so a name with the separator of session-form names never passes as an
// ordinary one.
bool AllowedInName(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '?' || c == '!' || c == '_';
}

// Decimal digits up to `stop` or the end; false for any other character.  Large values saturate
// (they are out of range anyway).
bool ReadNumber(const char *&text, char stop, uint32_t *value) {
    *value = 0;
    for (; *text != '\0' && *text != stop; ++text) {
        if (*text < '0' || *text > '9') return false;
        *value = *value * 10 + static_cast<uint32_t>(*text - '0');
        // The cap keeps the product within 32 bits. Without it 4294967297 would wrap round to 1
        // and pass as a small number; here it reaches 429496, is cut to 100000 and stays there for
        // the remaining digits.
        if (*value > 100000) *value = 100000;
    }
    return true;
}

// The entry of the name list with exactly this name, and the entry before it.
ZpFarPtr FindNameEntry(const char *name, ZpFarPtr *previous) {
    *previous = 0;
    for (ZpFarPtr entry = Shared().queueNameHead; entry != 0;) {
        const QueueNameEntry *record = At<QueueNameEntry>(entry);
        if (std::strcmp(At<const char>(record->name), name) == 0) return entry;
        *previous = entry;
        entry = record->next;
    }
    return 0;
}

} // namespace

bool HasSessionPrefix(const char *name) {
    return std::strncmp(name, Shared().sessionNamePrefix, SessionPrefixLength) == 0;
}

bool IsReservedQueueName(const char *upperCaseName) {
    return std::strcmp(upperCaseName, Shared().reservedQueueName) == 0;
}

uint16_t CheckQueueName(const char *name, char *buffer, const char **result) {
    *result = nullptr;
    if (name == nullptr) return 1;
    // The scan stops after NameBufferSize bytes, so an overlong name is refused without being read
    // to its end.
    const size_t length = strnlen(name, NameBufferSize);
    if (length == 0 || length > MaxNameLength) return 0;
    std::memcpy(buffer, name, length + 1);
    UpperCase(buffer);
    for (const char *c = buffer; *c != '\0'; ++c)
        if (!AllowedInName(*c)) return 0;
    *result = buffer;
    return 1;
}

namespace {

// The ordinary names a thread checked last, as given and as checked: a caller mostly gives the same
// few names, whose check (which depends on the name alone) is then a comparison and a copy.
struct CheckedName {
    // The key is the caller's own spelling, so "orders" and "ORDERS" take two places, both with
    // "ORDERS" as the checked form.
    char given[NameBufferSize];
    char checked[NameBufferSize];
    size_t length = 0; // 0: none
};
constexpr unsigned NamesKept = 4;
struct CheckedNames {
    CheckedName names[NamesKept];
    // Counts up without a reset and is reduced modulo NamesKept when used: the fifth new name
    // replaces the first. As 4 divides the range of an unsigned, the turn stays in order when the
    // counter wraps.
    unsigned next = 0;
};

} // namespace

uint16_t CheckAnyQueueName(const char *name, char *buffer, const char **result) {
    *result = nullptr;
    if (name == nullptr) return 0;
    if (const CheckedNames *checkedNames = ThreadHeap<CheckedNames>::IfMade())
        for (const CheckedName &known : checkedNames->names)
            if (known.length != 0 && std::strcmp(known.given, name) == 0) {
                std::memcpy(buffer, known.checked, known.length + 1);
                *result = buffer;
                return 1;
            }
    // A null name was turned away above, so 1 means a real name here. Only names that pass are
    // kept; session-form names fail on their backslashes and take the path below every time.
    if (CheckQueueName(name, buffer, result) == 1) {
        CheckedNames &checkedNames = ThreadHeap<CheckedNames>::Get();
        CheckedName &known = checkedNames.names[checkedNames.next++ % NamesKept];
        known.length = std::strlen(buffer);
        std::memcpy(known.given, name, known.length + 1);
        std::memcpy(known.checked, buffer, known.length + 1);
        return 1;
    }
    const size_t length = strnlen(name, NameBufferSize);
    if (length > MaxNameLength || !HasSessionPrefix(name)) return 0;
    // Copies the name afresh, because the failed check may have left an upper-case copy in the
    // buffer. The numbers behind the prefix are not looked at here; ParseSessionQueueName does
    // that.
    std::memcpy(buffer, name, length + 1);
    *result = buffer;
    return 1;
}

uint16_t TranslateQueueName(const char *name, char *buffer) {
    // memmove lets name and buffer be the same storage. The buffer needs room for MaxNameLength +
    // 1 bytes, and for InternalNameSize bytes when a registered name is found.
    std::memmove(buffer, name, strnlen(name, MaxNameLength) + 1);
    buffer[MaxNameLength] = '\0';
    // The reserved name is tested before the list, so it leads to queue number 0 of the calling
    // session whatever is registered.
    if (IsReservedQueueName(name)) {
        FormatToBuffer(buffer, Shared().sessionNameFormat, static_cast<unsigned>(CurrentSession()), 0u);
        return QueueOk;
    }
    ZpFarPtr previous = 0;
    if (ZpFarPtr entry = FindNameEntry(name, &previous)) {
        std::memcpy(buffer, At<QueueNameEntry>(entry)->internalName, InternalNameSize);
        return QueueOk;
    }
    return QueueNotRegistered;
}

uint16_t ParseSessionQueueName(const char *name, uint16_t *session, uint16_t *number) {
    if (!HasSessionPrefix(name)) return QueueBadName;
    const char *text = name + SessionPrefixLength;
    uint32_t sessionNumber = 0, queueNumber = 0;
    if (!ReadNumber(text, '\\', &sessionNumber)) return QueueBadName;
    // After the prefix, 3\7 gives session 3 and queue 7, while 3 alone keeps queue number 0. 3\7\1
    // is refused, since reading stops at the second backslash and not at the end.
    if (*text == '\\' && (!ReadNumber(++text, '\\', &queueNumber) || *text != '\0')) return QueueBadName;
    // Checked before the values are narrowed to 16 bits. A session number equal to sessionCount
    // passes, so the table that FindQueue indexes with it must have an entry there.
    if (sessionNumber > Shared().sessionCount || queueNumber > MaxQueueNumber) return QueueBadName;
    *session = static_cast<uint16_t>(sessionNumber);
    *number = static_cast<uint16_t>(queueNumber);
    return QueueOk;
}

// Walks the chain of the session's queues. On success a *previous of 0 means that the header is
// the chain's first; *header is written only when the queue is found.
uint16_t FindQueue(const char *name, ZpFarPtr *header, ZpFarPtr *previous) {
    uint16_t session = 0, number = 0;
    if (ParseSessionQueueName(name, &session, &number) != 0) return QueueBadName;
    *previous = 0;
    for (ZpFarPtr queue = At<ZpFarPtr>(Shared().sessionTable)[session]; queue != 0;) {
        const QueueHeader *record = At<QueueHeader>(queue);
        if (record->number == number) {
            *header = queue;
            return QueueOk;
        }
        *previous = queue;
        queue = record->next;
    }
    return QueueNotRegistered;
}

uint16_t AddQueueName(const char *name, const char *internalName, QueueSpaceJournal &journal) {
    ZpFarPtr previous = 0;
    if (FindNameEntry(name, &previous) != 0) return QueueNameTaken;
    const uint16_t nameSize = static_cast<uint16_t>(std::strlen(name) + 1);
    uint16_t entryOffset = 0, nameOffset = 0;
    if (QueueSpaceAlloc(sizeof(QueueNameEntry), &entryOffset) != 0) return QueueNoMemory;
    // Noted before anything else can fail or the process can die, so that an undo finds the block
    // even though no list leads to it yet.
    journal.nameEntry = QueueSpacePointer(entryOffset);
    QueueKillPoint(703);
    if (QueueSpaceAlloc(nameSize, &nameOffset) != 0) return QueueNoMemory;
    journal.nameBlock = QueueSpacePointer(nameOffset);
    journal.nameSize = nameSize;
    QueueNameEntry *record = At<QueueNameEntry>(journal.nameEntry);
    std::memset(record, 0, sizeof *record);
    // The last byte stays 0 from the memset, which ends the name even when strncpy fills all the
    // room it is given.
    std::strncpy(record->internalName, internalName, InternalNameSize - 1);
    record->name = journal.nameBlock;
    std::memcpy(At<char>(record->name), name, nameSize);
    QueueKillPoint(704);

    // The entry is linked only now that it is complete, its next already 0, so a walk of the list
    // never meets a half-filled one.
    ZpFarPtr last = Shared().queueNameHead;
    if (last == 0) {
        Shared().queueNameHead = journal.nameEntry;
        return QueueOk;
    }
    while (At<QueueNameEntry>(last)->next != 0) last = At<QueueNameEntry>(last)->next;
    At<QueueNameEntry>(last)->next = journal.nameEntry;
    return QueueOk;
}

void NoteQueueName(const char *name, QueueSpaceJournal &journal) {
    ZpFarPtr previous = 0;
    journal.nameEntry = FindNameEntry(name, &previous);
    if (journal.nameEntry == 0) return;
    journal.nameBlock = At<QueueNameEntry>(journal.nameEntry)->name;
    // Counts the terminator, as AddQueueName does, so that the block is freed with the size it was
    // allocated with.
    journal.nameSize = static_cast<uint16_t>(std::strlen(At<const char>(journal.nameBlock)) + 1);
}

void RemoveNotedName(const QueueSpaceJournal &journal) {
    if (journal.nameEntry == 0) return;
    ZpFarPtr previous = 0;
    for (ZpFarPtr entry = Shared().queueNameHead; entry != 0;
         previous = entry, entry = At<QueueNameEntry>(entry)->next) {
        // Compares addresses, not names: when the entry was never linked or is already unlinked,
        // the walk ends without a change and the blocks are still freed.
        if (entry != journal.nameEntry) continue;
        const ZpFarPtr next = At<QueueNameEntry>(entry)->next;
        if (previous == 0)
            Shared().queueNameHead = next;
        else
            At<QueueNameEntry>(previous)->next = next;
        break;
    }
    // The blocks are freed only after the unlinking, so the list never leads into free space. The
    // name block may be missing, since AddQueueName notes the entry before it takes that block.
    QueueKillPoint(751);
    // Blocks freed before are refused by the suballocator (they overlap free space): a repeat is harmless.
    if (journal.nameBlock != 0) QueueSpaceFree(journal.nameBlock, journal.nameSize);
    QueueSpaceFree(journal.nameEntry, sizeof(QueueNameEntry));
}

} // namespace zorp

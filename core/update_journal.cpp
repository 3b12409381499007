// The update journal: how a registry update is made crash-consistent (see update_journal.h).
// Its record lies in the shared data; only the holder of the global lock reads or writes it.  The
// journal's state is written last when an update begins and first when it stands, with release
// order, so that a holder killed at any step leaves a record that describes the step.
#include "core/update_journal.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "core/arena.h"
#include "core/keeper_channel.h"
#include "core/shared_data.h"

namespace zorp {

namespace {

UpdateJournal &Journal() { return Shared().journal; }

UpdateState StateOf(UpdateJournal &journal) {
    return std::atomic_ref<UpdateState>(journal.state).load(std::memory_order_acquire);
}
void SetState(UpdateJournal &journal, UpdateState state) {
    std::atomic_ref<UpdateState>(journal.state).store(state, std::memory_order_release);
}

// The registries' selector variables, in the order of UpdateJournal::registry.
ZpSelector *SelectorVariable(uint16_t registry) {
    SharedData &data = Shared();
    ZpSelector *const variables[] = {&data.subcomSegment, &data.exitSegment, &data.functionSegment, &data.macroSegment};
    return variables[registry & 3];
}

uint16_t RegistryIndex(const ZpSelector *segment) {
    for (uint16_t registry = 0; registry < 4; ++registry)
        if (SelectorVariable(registry) == segment) return registry;
    return 0;
}

unsigned char *SegmentBytes(ZpSelector selector) {
    return static_cast<unsigned char *>(ZpFarToPointer(ZP_MAKEFAR(selector, 0)));
}

RegistryFields Capture(const SharedData &data) {
    return RegistryFields{data.subcomSegment, data.exitSegment,  data.functionSegment, data.macroSegment,
                          data.functionHead,  data.macroHead,    data.subcomHead,      data.exitHead,
                          data.macroCount,    data.macroSelected};
}

void Restore(SharedData &data, const RegistryFields &fields) {
    data.subcomSegment = fields.subcomSegment;
    data.exitSegment = fields.exitSegment;
    data.functionSegment = fields.functionSegment;
    data.macroSegment = fields.macroSegment;
    data.functionHead = fields.functionHead;
    data.macroHead = fields.macroHead;
    data.subcomHead = fields.subcomHead;
    data.exitHead = fields.exitHead;
    data.macroCount = fields.macroCount;
    data.macroSelected = fields.macroSelected;
}

// The caller's hold and the keeper's, which in the keeper's own process are one.
void LetGo(ZpSelector selector) {
    if (InKeepersProcess()) {
        DosFreeSeg(selector);
        return;
    }
    DosGetSeg(selector);
    DosFreeSeg(selector);
    KillPoint(210);
    FreeViaKeeper(selector);
}

// Sends the keeper's releases from `done` to `count`, counting each once it is sent; a holder
// killed in between sends the one in flight again, which the keeper takes as a release it has
// already made.
void ReleaseThroughKeeper(const ZpSelector *selectors, uint16_t count, uint16_t &done) {
    while (done < count) {
        FreeViaKeeper(selectors[done]);
        KillPoint(231);
        ++done;
    }
}

// Puts the registry back as it was when the update began.  Every step can be taken again, so a
// repair that is itself interrupted is repeated by the next holder.
void Undo(UpdateJournal &journal) {
    SharedData &data = Shared();
    if (unsigned char *bytes = SegmentBytes(journal.segment); bytes != nullptr && journal.usedBytes != 0) {
        if (journal.preserved != 0) {
            std::memcpy(bytes, UndoBytes(), journal.preserved);
        } else {
            ArenaHeader header;
            std::memcpy(&header, bytes, sizeof header);
            header.usedBytes = journal.usedBytes; // an append changes nothing below the end
            std::memcpy(bytes, &header, sizeof header);
        }
    }
    KillPoint(232);
    Restore(data, journal.before);
    KillPoint(233);
    ReleaseThroughKeeper(journal.created, journal.createdCount, journal.createdDone);
}

} // namespace

RegistryUpdate::RegistryUpdate(ZpSelector *segment) : opened_(StateOf(Journal()) == UpdateState::Idle) {
    if (!opened_) return;
    UpdateJournal &journal = Journal();
    SharedData &data = Shared();
    journal.registry = RegistryIndex(segment);
    journal.segment = *segment;
    journal.usedBytes = 0;
    if (const unsigned char *bytes = SegmentBytes(*segment)) {
        ArenaHeader header;
        std::memcpy(&header, bytes, sizeof header);
        journal.usedBytes = header.usedBytes;
    }
    journal.preserved = 0;
    journal.createdCount = journal.createdDone = 0;
    journal.releaseCount = journal.releaseDone = 0;
    journal.before = Capture(data);
    SetState(journal, UpdateState::Active);
    KillPoint(201);
}

RegistryUpdate::~RegistryUpdate() {
    if (!opened_) return;
    UpdateJournal &journal = Journal();
    KillPoint(202);
    SetState(journal, UpdateState::Standing);
    KillPoint(203);
    while (journal.releaseDone < journal.releaseCount) {
        LetGo(journal.releases[journal.releaseDone]);
        KillPoint(204);
        ++journal.releaseDone;
    }
    SetState(journal, UpdateState::Idle);
}

void PreserveSegment() {
    UpdateJournal &journal = Journal();
    if (StateOf(journal) != UpdateState::Active || journal.preserved != 0 || journal.usedBytes == 0 ||
        *SelectorVariable(journal.registry) != journal.segment)
        return;
    const unsigned char *bytes = SegmentBytes(journal.segment);
    if (bytes == nullptr) return;
    // Appends of this update may have raised usedBytes already; the copy keeps the old count.
    ArenaHeader header;
    std::memcpy(&header, bytes, sizeof header);
    header.usedBytes = journal.usedBytes;
    std::memcpy(UndoBytes(), &header, sizeof header);
    std::memcpy(UndoBytes() + sizeof header, bytes + sizeof header, journal.usedBytes - sizeof header);
    journal.preserved = journal.usedBytes;
    KillPoint(205);
}

void NoteCreated(ZpSelector selector) {
    UpdateJournal &journal = Journal();
    if (StateOf(journal) != UpdateState::Active || journal.createdCount == JournalSegmentRoom) return;
    journal.created[journal.createdCount] = selector;
    ++journal.createdCount;
    KillPoint(206);
}

void ReleaseWhenStanding(ZpSelector selector) {
    UpdateJournal &journal = Journal();
    if (StateOf(journal) != UpdateState::Active || journal.releaseCount == JournalSegmentRoom) {
        LetGo(selector);
        return;
    }
    journal.releases[journal.releaseCount] = selector;
    ++journal.releaseCount;
    KillPoint(207);
}

void RepairInterruptedUpdate() {
    UpdateJournal &journal = Journal();
    switch (StateOf(journal)) {
    case UpdateState::Idle:
        return;
    case UpdateState::Active:
        Undo(journal);
        break;
    case UpdateState::Standing:
        // The dead holder's own holds are released when it is ended; the keeper's are sent here.
        ReleaseThroughKeeper(journal.releases, journal.releaseCount, journal.releaseDone);
        break;
    }
    SetState(journal, UpdateState::Idle);
}

} // namespace zorp

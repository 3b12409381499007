// ZORPAPI's two shared data segments, obtained from the host on the library's first use in a
// process and let go when the library is unloaded.  The first process of the instance that uses
// the library writes the initial values; every later process sees the same bytes.
#include "core/shared_data.h"

#include <cstdio>
#include <cstring>

#include "core/keeper_channel.h"

namespace zorp {

// ObtainModuleData passes sizeof(T) as a uint16_t in which 0 stands for 65,536 bytes, so a larger
// structure would wrap to a wrong segment size.
static_assert(sizeof(SharedData) <= 0xFFFF, "the shared data must fit one segment");
// Words read without the lock go through std::atomic_ref, which needs natural alignment.
static_assert(offsetof(SharedData, queueState) % alignof(uint16_t) == 0);
static_assert(offsetof(SharedData, keeperPid) % alignof(uint16_t) == 0);
// The queue lock takes bytes 256 to 311 and queueState starts the next 64-byte line at 320, so
// writes to the lock do not disturb processes that only read the state.
static_assert(offsetof(SharedData, queueNameHead) % 64 == 0 && offsetof(SharedData, queueLock) % 64 == 0 &&
                  offsetof(SharedData, queueState) % 64 == 0 &&
                  offsetof(SharedData, queueLock) + sizeof(ZpFSRamSem) <= offsetof(SharedData, queueState),
              "the busy queue fields lie on cache lines of their own");
static_assert(offsetof(SharedData, journal) % alignof(UpdateJournal) == 0);
// The whole layout, field by field (offset, size): a change here is a change of SharedDataLayout.
static_assert(sizeof(ZpFSRamSem) == 56 && sizeof(SharedData) == 1856 && alignof(SharedData) == 64);
static_assert(offsetof(SharedData, globalLock) == 0 && sizeof(SharedData::globalLock) == 56);
static_assert(offsetof(SharedData, subcomSegment) == 56 && sizeof(SharedData::subcomSegment) == 2);
static_assert(offsetof(SharedData, exitSegment) == 58 && sizeof(SharedData::exitSegment) == 2);
static_assert(offsetof(SharedData, functionSegment) == 60 && sizeof(SharedData::functionSegment) == 2);
static_assert(offsetof(SharedData, macroSegment) == 62 && sizeof(SharedData::macroSegment) == 2);
static_assert(offsetof(SharedData, functionHead) == 64 && sizeof(SharedData::functionHead) == 4);
static_assert(offsetof(SharedData, functionLoadCodes) == 68 && sizeof(SharedData::functionLoadCodes) == 4);
static_assert(offsetof(SharedData, listSeparator) == 72 && sizeof(SharedData::listSeparator) == 2);
static_assert(offsetof(SharedData, formatterDigits) == 74 && sizeof(SharedData::formatterDigits) == 17);
static_assert(offsetof(SharedData, macroHead) == 92 && sizeof(SharedData::macroHead) == 4);
static_assert(offsetof(SharedData, macroCount) == 96 && sizeof(SharedData::macroCount) == 2);
static_assert(offsetof(SharedData, macroSelected) == 98 && sizeof(SharedData::macroSelected) == 2);
static_assert(offsetof(SharedData, macroSignature) == 100 && sizeof(SharedData::macroSignature) == 13);
static_assert(offsetof(SharedData, interpreterModule) == 113 && sizeof(SharedData::interpreterModule) == 5);
static_assert(offsetof(SharedData, interpreterEntry) == 118 && sizeof(SharedData::interpreterEntry) == 8);
static_assert(offsetof(SharedData, translateOption) == 126 && sizeof(SharedData::translateOption) == 4);
static_assert(offsetof(SharedData, presenceHead) == 132 && sizeof(SharedData::presenceHead) == 4);
// presenceHead ends at 136; the alignment to 64 moves this field up to 192 and leaves the bytes
// between as padding.
static_assert(offsetof(SharedData, queueNameHead) == 192 && sizeof(SharedData::queueNameHead) == 4);
static_assert(offsetof(SharedData, sessionTable) == 196 && sizeof(SharedData::sessionTable) == 4);
static_assert(offsetof(SharedData, queueSegment) == 200 && sizeof(SharedData::queueSegment) == 2);
static_assert(offsetof(SharedData, queueSegmentSize) == 202 && sizeof(SharedData::queueSegmentSize) == 2);
static_assert(offsetof(SharedData, reservationSerial) == 208 && sizeof(SharedData::reservationSerial) == 8);
static_assert(offsetof(SharedData, queueLock) == 256 && sizeof(SharedData::queueLock) == 56);
static_assert(offsetof(SharedData, queueState) == 320 && sizeof(SharedData::queueState) == 2);
static_assert(offsetof(SharedData, keeperPid) == 322 && sizeof(SharedData::keeperPid) == 2);
static_assert(offsetof(SharedData, sessionCount) == 324 && sizeof(SharedData::sessionCount) == 1);
static_assert(offsetof(SharedData, sessionNameFormat) == 325 && sizeof(SharedData::sessionNameFormat) == 24);
static_assert(offsetof(SharedData, generatedNameFormat) == 349 && sizeof(SharedData::generatedNameFormat) == 8);
static_assert(offsetof(SharedData, reservedQueueName) == 357 && sizeof(SharedData::reservedQueueName) == 8);
static_assert(offsetof(SharedData, systemQueueName) == 365 && sizeof(SharedData::systemQueueName) == 16);
static_assert(offsetof(SharedData, sessionNamePrefix) == 381 && sizeof(SharedData::sessionNamePrefix) == 18);
static_assert(offsetof(SharedData, queueEpoch) == 400 && sizeof(SharedData::queueEpoch) == 4);
static_assert(offsetof(SharedData, freeQueueLocks) == 404 && sizeof(SharedData::freeQueueLocks) == 2);
static_assert(offsetof(SharedData, adoptingPid) == 406 && sizeof(SharedData::adoptingPid) == 2);
static_assert(offsetof(SharedData, subcomHead) == 408 && sizeof(SharedData::subcomHead) == 4);
static_assert(offsetof(SharedData, exitHead) == 412 && sizeof(SharedData::exitHead) == 4);
static_assert(offsetof(SharedData, handlerLoadCodes) == 416 && sizeof(SharedData::handlerLoadCodes) == 4);
static_assert(offsetof(SharedData, dumpSeparator) == 420 && sizeof(SharedData::dumpSeparator) == 52);
static_assert(offsetof(SharedData, dumpSeparatorEnd) == 472 && sizeof(SharedData::dumpSeparatorEnd) == 52);
static_assert(offsetof(SharedData, dumpNameLine) == 524 && sizeof(SharedData::dumpNameLine) == 40);
static_assert(offsetof(SharedData, dumpModuleLine) == 564 && sizeof(SharedData::dumpModuleLine) == 40);
static_assert(offsetof(SharedData, dumpProcedureLine) == 604 && sizeof(SharedData::dumpProcedureLine) == 40);
static_assert(offsetof(SharedData, dumpSessionLine) == 644 && sizeof(SharedData::dumpSessionLine) == 40);
static_assert(offsetof(SharedData, dumpEmptyModule) == 684 && sizeof(SharedData::dumpEmptyModule) == 1);
static_assert(offsetof(SharedData, dumpEmptyProcedure) == 685 && sizeof(SharedData::dumpEmptyProcedure) == 1);
static_assert(offsetof(SharedData, functionGeneration) == 704 && sizeof(SharedData::functionGeneration) == 4);
static_assert(offsetof(SharedData, handlerGeneration) == 708 && sizeof(SharedData::handlerGeneration) == 4);
// 1072 is 48 bytes of fixed fields plus two arrays of 256 two-byte selectors, so changing
// JournalSegmentRoom moves every field from queueJournal on.
static_assert(offsetof(SharedData, journal) == 712 && sizeof(SharedData::journal) == 1072);
static_assert(offsetof(SharedData, queueJournal) == 1784 && sizeof(SharedData::queueJournal) == 40);
static_assert(offsetof(SharedData, layoutVersion) == 1824 && sizeof(SharedData::layoutVersion) == 4);
// The fields end at 1832; the structure's 64-byte alignment rounds its size up to 1856, the value
// that layoutSize records.
static_assert(offsetof(SharedData, layoutSize) == 1828 && sizeof(SharedData::layoutSize) == 4);

namespace {

// M counts the terminating null, so "ZORP" has 5 bytes and fills interpreterModule exactly. A text
// that is too long stops the build instead of overrunning the next field.
template <size_t N, size_t M>
void SetText(char (&field)[N], const char (&text)[M]) {
    static_assert(M <= N, "text longer than its field");
    std::memcpy(field, text, M);
}

void InitialiseData(void *data, void *) { InitialiseSharedData(*static_cast<SharedData *>(data)); }
void InitialiseCaller(void *data, void *) { std::memset(data, 0, sizeof(CallerInfo)); }

// size 0 = 65,536 bytes.
template <typename T>
T *ObtainModuleData(const char *name, ZpModuleDataInit *init, ZpSelector *selector, uint16_t size = sizeof(T)) {
    uint16_t first = 0;
    // A failed call leaves selector 0, which the destructor reads as "nothing to free"; the
    // constructor sees the null pointer and falls back to the private copies.
    if (ZpHostModuleData(name, size, init, nullptr, selector, &first) != 0) {
        *selector = 0;
        return nullptr;
    }
    return static_cast<T *>(ZpFarToPointer(ZP_MAKEFAR(*selector, 0)));
}

// This process's view of the two segments.  They are obtained on the library's first use rather
// than by a load-time constructor, so that a program (or a test) can name its host instance
// before the library first touches the host.
struct Segments {
    // The three pointers lead either to the host's segments or, together, to this process's
    // private copies; they are not null once the constructor is done. A selector is 0 if its
    // segment was not obtained, but stays set when the shared data were obtained and then refused.
    SharedData *data = nullptr;
    CallerInfo *caller = nullptr;
    unsigned char *undo = nullptr;
    ZpSelector dataSelector = 0;
    ZpSelector callerSelector = 0;
    ZpSelector undoSelector = 0;
    // Filled only after a complete attach, so a nonzero first entry also tells the destructor that
    // this process uses the real segments.
    ZpSelector selectors[SharedSegmentCount] = {};

    Segments() {
        data = ObtainModuleData<SharedData>("ZORPAPI", InitialiseData, &dataSelector);
        caller = ObtainModuleData<CallerInfo>("ZORPAPI.CALLER", InitialiseCaller, &callerSelector);
        // No initialiser is given, as the contents mean nothing by themselves: the journal's
        // `preserved` count says how many of these bytes are valid.
        undo = ObtainModuleData<unsigned char>("ZORPAPI.UNDO", nullptr, &undoSelector, 0);
        uint32_t madeSize = 0;
        // The size is tested before any field is read, because layoutVersion lies at offset 1824:
        // a segment of 1,800 bytes, say, is refused without a read past its end. The process that
        // created the data goes through the same test.
        if (data != nullptr && (DosSizeSeg(dataSelector, &madeSize) != 0 || madeSize != sizeof(SharedData) ||
                                data->layoutVersion != SharedDataLayout || data->layoutSize != sizeof(SharedData) ||
                                data->journal.layout != UpdateJournalLayout)) {
            std::fprintf(stderr, "ZORPAPI: the instance's shared data were made by another build of the library\n");
            data = nullptr;
        }
        if (data == nullptr || caller == nullptr || undo == nullptr) {
            // The instance cannot be attached: a private copy in the initial state, with which
            // every export fails cleanly (no keeper can be reached) instead of touching null.
            std::fprintf(stderr, "ZORPAPI: the host instance cannot be attached; every call will fail\n");
            // The static copies are zeroed by the language, which is already the initial state of
            // CallerInfo and the undo bytes; only SharedData needs values written. All three are
            // replaced even if just one segment failed, so real and private data are never mixed.
            static SharedData unattachedData;
            static CallerInfo unattachedCaller;
            static unsigned char unattachedUndo[65536];
            InitialiseSharedData(unattachedData);
            data = &unattachedData;
            caller = &unattachedCaller;
            undo = unattachedUndo;
            // Leaves `selectors` all 0, while the individual selector fields keep whatever was
            // obtained for the destructor to release.
            return;
        }
        selectors[0] = dataSelector;
        selectors[1] = callerSelector;
        selectors[2] = undoSelector;
    }
    // The library is being unloaded: let go of the segments, except in the keeper's process of a
    // kept instance, whose end passes its holds on these too to the instance.
    ~Segments() {
        // With private copies the first test fails, so a partly attached process goes on to free
        // the segments it did get, even when the instance is kept.
        if (selectors[0] != 0 && ZpHostInstanceKept() != 0 && InKeepersProcess()) return;
        if (undoSelector != 0) DosFreeSeg(undoSelector);
        if (callerSelector != 0) DosFreeSeg(callerSelector);
        if (dataSelector != 0) DosFreeSeg(dataSelector);
    }
};

// The first call runs the constructor, and other threads calling meanwhile wait for it. Nothing
// the constructor calls may use Shared(), Caller() or this function, since that would re-enter the
// initialisation of the same static object.
Segments &ThisProcess() {
    static Segments segments;
    return segments;
}

// A 16-bit word of the lock holder's per-process information block.
uint16_t CallerWord(size_t offset) {
    // The holder's information block is found through the shared CallerInfo, so without the global
    // lock this could read another process's block. With no block recorded the answer is 0 for the
    // process ID and the session alike.
    const auto *block = static_cast<const unsigned char *>(ZpFarToPointer(Caller().localInfo));
    if (block == nullptr) return 0;
    uint16_t word;
    // Copied bytewise, since the block and the offset into it promise no alignment for a 16-bit
    // read.
    std::memcpy(&word, block + offset, sizeof word);
    return word;
}

} // namespace

// Constant-initialised, so it is already null when static constructors run, and an early Shared()
// call goes to ObtainShared() instead of reading an unset pointer.
std::atomic<SharedData *> g_sharedData{nullptr};

// Several threads may get here at once; they all store the same pointer, so no further lock is
// needed. The release store pairs with the acquire load in Shared(), so a thread that sees the
// pointer also sees what the constructor wrote, including a private copy.
SharedData &ObtainShared() {
    SharedData *data = ThisProcess().data;
    g_sharedData.store(data, std::memory_order_release);
    return *data;
}
CallerInfo &Caller() { return *ThisProcess().caller; }
const ZpSelector *SharedSegmentSelectors() { return ThisProcess().selectors; }
unsigned char *UndoBytes() { return ThisProcess().undo; }

uint16_t CallerPid() { return CallerWord(offsetof(ZpLocalInfo, pid)); }
uint16_t CallerSession() { return CallerWord(offsetof(ZpLocalInfo, session)); }

// Works only on the reference it is given, as it also runs while ThisProcess() is still being
// constructed.
void InitialiseSharedData(SharedData &data) {
    // Everything not set below starts at 0: list heads, keeperPid, both journals (Idle and None)
    // and the two empty dump strings. Both locks and queueEpoch are cleared too, so a reset that
    // has to keep any of them must save it before the call and put it back after.
    std::memset(&data, 0, sizeof data);
    data.globalLock.size = sizeof(ZpFSRamSem);
    // This and the next two values are what the Segments constructor compares; without them even
    // the process that made the data would refuse them.
    data.journal.layout = UpdateJournalLayout;
    data.layoutVersion = SharedDataLayout;
    data.layoutSize = sizeof(SharedData);
    // The macro registry marks "no segment" with 1, unlike the other three, so the zero from
    // memset will not do here.
    data.macroSegment = 1;
    // Index 0 is for a module that fails to load and index 1 for a missing procedure, the order in
    // which ResolveProc reads its codes.
    data.functionLoadCodes[0] = FunctionModuleNotLoaded;
    data.functionLoadCodes[1] = FunctionProcedureNotFound;
    SetText(data.listSeparator, "\n");
    SetText(data.formatterDigits, "0123456789ABCDEF");

    SetText(data.macroSignature, "ZORPKIT 4.00");
    SetText(data.interpreterModule, "ZORP");
    SetText(data.interpreterEntry, "ZORPKIT");
    SetText(data.translateOption, "//T");

    data.queueLock.size = sizeof(ZpFSRamSem);
    // A plain store, not SetQueueState(), which goes through Shared() and would re-enter
    // ThisProcess() during construction.
    data.queueState = QueueSpaceUnavailable;
    // The doubled backslashes are stored as single ones, 23 bytes with the null. The values 3 and
    // 7 give \ZPQUEUE\SESSION\3\7 here and S3Q7 from the next format.
    SetText(data.sessionNameFormat, "\\ZPQUEUE\\SESSION\\%d\\%d");
    SetText(data.generatedNameFormat, "S%dQ%d");
    SetText(data.reservedQueueName, "SESSION");
    SetText(data.systemQueueName, "\\ZPQUEUE\\SYSTEM");
    SetText(data.sessionNamePrefix, "\\ZPQUEUE\\SESSION\\");

    // Both codes are the same, so for handlers a caller cannot tell a missing module from a
    // missing procedure.
    data.handlerLoadCodes[0] = HandlerLoadFailed;
    data.handlerLoadCodes[1] = HandlerLoadFailed;
    // 50 full stops, the newline and the null fill the 52 bytes exactly.
    SetText(data.dumpSeparator, "..................................................\n");
    SetText(data.dumpSeparatorEnd, "..................................................\n");
    // The arguments must match each format: a string and then an unsigned value in this line and
    // the next two. %12s pads short names on the left to 12 columns but does not cut longer ones,
    // so the output buffer must allow for them.
    SetText(data.dumpNameLine, "name   :%12s          procaddr:%u\n");
    SetText(data.dumpModuleLine, "dllname:%12s          modhand :%u\n");
    SetText(data.dumpProcedureLine, "dllproc:%12s          drop    :%u\n");
    // Unlike the three lines above, this one takes two unsigned values; passing a string for the
    // first would be undefined.
    SetText(data.dumpSessionLine, "Session:%12u          Pid     :%u\n");
}

} // namespace zorp

// ZORPAPI's two shared data segments, obtained from the host on the library's first use in a
// process and let go when the library is unloaded.  The first process of the instance that uses
// the library writes the initial values; every later process sees the same bytes.
#include "core/shared_data.h"

#include <cstdio>
#include <cstring>

namespace zorp {

static_assert(sizeof(SharedData) <= 0xFFFF, "the shared data must fit one segment");
// Words read without the lock go through std::atomic_ref, which needs natural alignment.
static_assert(offsetof(SharedData, queueState) % alignof(uint16_t) == 0);
static_assert(offsetof(SharedData, keeperPid) % alignof(uint16_t) == 0);
static_assert(offsetof(SharedData, queueNameHead) % 64 == 0 && offsetof(SharedData, queueLock) % 64 == 0 &&
              offsetof(SharedData, queueState) % 64 == 0 && offsetof(SharedData, queueLock) + sizeof(ZpFSRamSem) <= offsetof(SharedData, queueState),
              "the busy queue fields lie on cache lines of their own");
static_assert(offsetof(SharedData, globalLock) == 0, "the global lock comes first");
static_assert(offsetof(SharedData, subcomSegment) == sizeof(ZpFSRamSem));
static_assert(offsetof(SharedData, functionHead) == sizeof(ZpFSRamSem) + 8);
static_assert(offsetof(SharedData, journal) % alignof(UpdateJournal) == 0);

namespace {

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
    SharedData *data = nullptr;
    CallerInfo *caller = nullptr;
    unsigned char *undo = nullptr;
    ZpSelector dataSelector = 0;
    ZpSelector callerSelector = 0;
    ZpSelector undoSelector = 0;

    Segments() {
        data = ObtainModuleData<SharedData>("ZORPAPI", InitialiseData, &dataSelector);
        caller = ObtainModuleData<CallerInfo>("ZORPAPI.CALLER", InitialiseCaller, &callerSelector);
        undo = ObtainModuleData<unsigned char>("ZORPAPI.UNDO", nullptr, &undoSelector, 0);
        if (data != nullptr && data->journal.layout != UpdateJournalLayout) {
            std::fprintf(stderr, "ZORPAPI: the instance's shared data were made by another build of the library\n");
            data = nullptr;
        }
        if (data == nullptr || caller == nullptr || undo == nullptr) {
            // The instance cannot be attached: a private copy in the initial state, with which
            // every export fails cleanly (no keeper can be reached) instead of touching null.
            std::fprintf(stderr, "ZORPAPI: the host instance cannot be attached; every call will fail\n");
            static SharedData unattachedData;
            static CallerInfo unattachedCaller;
            static unsigned char unattachedUndo[65536];
            InitialiseSharedData(unattachedData);
            data = &unattachedData;
            caller = &unattachedCaller;
            undo = unattachedUndo;
        }
    }
    // The library is being unloaded: let go of the segments.
    ~Segments() {
        if (undoSelector != 0) DosFreeSeg(undoSelector);
        if (callerSelector != 0) DosFreeSeg(callerSelector);
        if (dataSelector != 0) DosFreeSeg(dataSelector);
    }
};

Segments &ThisProcess() {
    static Segments segments;
    return segments;
}

// A 16-bit word of the lock holder's per-process information block.
uint16_t CallerWord(size_t offset) {
    const auto *block = static_cast<const unsigned char *>(ZpFarToPointer(Caller().localInfo));
    if (block == nullptr) return 0;
    uint16_t word;
    std::memcpy(&word, block + offset, sizeof word);
    return word;
}

} // namespace

std::atomic<SharedData *> g_sharedData{nullptr};

SharedData &ObtainShared() {
    SharedData *data = ThisProcess().data;
    g_sharedData.store(data, std::memory_order_release);
    return *data;
}
CallerInfo &Caller() { return *ThisProcess().caller; }
unsigned char *UndoBytes() { return ThisProcess().undo; }

uint16_t CallerPid() { return CallerWord(offsetof(ZpLocalInfo, pid)); }
uint16_t CallerSession() { return CallerWord(offsetof(ZpLocalInfo, session)); }

void InitialiseSharedData(SharedData &data) {
    std::memset(&data, 0, sizeof data);
    data.globalLock.size = sizeof(ZpFSRamSem);
    data.journal.layout = UpdateJournalLayout;
    data.macroSegment = 1;
    data.functionLoadCodes[0] = FunctionModuleNotLoaded;
    data.functionLoadCodes[1] = FunctionProcedureNotFound;
    SetText(data.listSeparator, "\n");
    SetText(data.formatterDigits, "0123456789ABCDEF");

    SetText(data.macroSignature, "ZORPKIT 4.00");
    SetText(data.interpreterModule, "ZORP");
    SetText(data.interpreterEntry, "ZORPKIT");
    SetText(data.translateOption, "//T");

    data.queueLock.size = sizeof(ZpFSRamSem);
    data.queueState = QueueSpaceUnavailable;
    SetText(data.sessionNameFormat, "\\ZPQUEUE\\SESSION\\%d\\%d");
    SetText(data.generatedNameFormat, "S%dQ%d");
    SetText(data.reservedQueueName, "SESSION");
    SetText(data.systemQueueName, "\\ZPQUEUE\\SYSTEM");
    SetText(data.sessionNamePrefix, "\\ZPQUEUE\\SESSION\\");

    data.handlerLoadCodes[0] = HandlerLoadFailed;
    data.handlerLoadCodes[1] = HandlerLoadFailed;
    SetText(data.dumpSeparator, "..................................................\n");
    SetText(data.dumpSeparatorEnd, "..................................................\n");
    SetText(data.dumpNameLine, "name   :%12s          procaddr:%u\n");
    SetText(data.dumpModuleLine, "dllname:%12s          modhand :%u\n");
    SetText(data.dumpProcedureLine, "dllproc:%12s          drop    :%u\n");
    SetText(data.dumpSessionLine, "Session:%12u          Pid     :%u\n");
}

} // namespace zorp

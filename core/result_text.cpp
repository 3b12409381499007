// ZpResultText: a short English text for each result code of each family, for programs that
// report a failed call.
#include <cstdio>

#include "zorpapi.h"

namespace {

// One row of a family's table. The text is a string literal, so the pointer that ZpResultText
// hands out stays valid as long as the module holding this code is loaded, and the caller must not
// free it.
struct CodeText {
    uint16_t code;
    const char *text;
};

// Each family has a table of its own because the same number can mean different things: 50 is a
// procedure not found here, but a module or procedure that cannot be loaded in HandlerTexts.
constexpr CodeText FunctionTexts[] = {
    {FunctionOk, "success"},
    {FunctionAlreadyRegistered, "a function of that name is already registered"},
    {FunctionOutOfMemory, "not enough memory for the function registry or its list"},
    {FunctionNotRegistered, "no such function is registered"},
    {FunctionModuleNotLoaded, "the function's module cannot be loaded"},
    {FunctionProcedureNotFound, "the procedure is not in the function's module"},
    {FunctionApiUnavailable, "the library is not available: no keeper serves the instance (is zorpd running?)"},
};

// Some codes cover more than one cause, such as MacroNoMemory and MacroFileFailed. Their texts
// name the causes together, since the code alone cannot tell which one occurred.
constexpr CodeText MacroTexts[] = {
    {MacroOk, "success"},
    {MacroNoMemory, "not enough memory, or the translation failed"},
    {MacroNoSuchName, "no such macro (or the macrospace is empty)"},
    {MacroNameTaken, "a macro of that name is already in the macrospace"},
    {MacroFileFailed, "a file or the interpreter failed"},
    {MacroBadFile, "the file is not a macrospace file"},
    {MacroSourceUnopened, "the source file cannot be opened"},
    {MacroBadPosition, "the position must be 1 or 2"},
    {MacroNotReady, "the macrospace is not available: no keeper serves the instance (is zorpd running?)"},
};

// The limit of 65,472 bytes and the accepted order and flag values are spelled out in the texts,
// so they do not follow a change of the values that the queue calls accept.
constexpr CodeText QueueTexts[] = {
    {QueueOk, "success"},
    {QueueBufferTooSmall, "the buffer is too small for the queue's name"},
    {QueueDataTooLong, "the data are longer than 65,472 bytes"},
    {QueueNameTaken, "the generated queue name is already registered"},
    {QueueNoMemory, "not enough memory for the queue space or the element"},
    {QueueBadName, "the queue name is invalid, reserved or not registered"},
    {QueueBadOrder, "the order must be 0 (FIFO) or 1 (LIFO)"},
    {QueueBadWaitFlag, "the wait flag must be 0 or 1"},
    {QueueEmpty, "the queue is empty"},
    {QueueNotRegistered, "no such queue"},
    {QueueBusy, "pullers are waiting on the queue"},
    {QueueNumbersExhausted, "the session has no queue number left"},
    {QueueSystemFailure, "the keeper or an element segment failed"},
    {QueueSpaceUnavailable, "the queue space is not built: no keeper serves the instance (is zorpd running?)"},
};

// HandlerDuplicate reports a registration that went through. A caller that takes every code but
// HandlerOk for a failure would misread it.
constexpr CodeText HandlerTexts[] = {
    {HandlerOk, "success"},
    {HandlerDuplicate, "registered; another handler of that name exists"},
    {HandlerNotRegistered, "no such handler (or that owner or module already holds the name)"},
    {HandlerDropDenied, "this process may not drop the handler"},
    {HandlerLoadFailed, "the handler's module or procedure cannot be loaded"},
    {HandlerNoMemory, "not enough memory in the handler registry"},
    {HandlerApiUnavailable, "the library is not available: no keeper serves the instance (is zorpd running?)"},
    {ExitUnresolved, "the exit handler cannot be reached"},
};

// A number does not say which family it belongs to: a caller holding the code of a host call must
// pass ZpFamilyHost, or it gets another family's text or the unknown text.
constexpr CodeText HostTexts[] = {
    {ZP_NO_ERROR, "success"},
    {ZP_ERROR_INVALID_FUNCTION, "unknown function or method code"},
    {ZP_ERROR_FILE_NOT_FOUND, "file not found"},
    {ZP_ERROR_PATH_NOT_FOUND, "path not found"},
    {ZP_ERROR_TOO_MANY_OPEN_FILES, "too many open files"},
    {ZP_ERROR_ACCESS_DENIED, "access denied"},
    {ZP_ERROR_INVALID_HANDLE, "invalid handle"},
    {ZP_ERROR_NOT_ENOUGH_MEMORY, "not enough memory"},
    {ZP_ERROR_INVALID_ACCESS, "no such segment"},
    {ZP_ERROR_WRITE_FAULT, "write failed"},
    {ZP_ERROR_READ_FAULT, "read failed"},
    {ZP_ERROR_SHARING_VIOLATION, "the file is in use"},
    {ZP_ERROR_INVALID_PARAMETER, "invalid parameter"},
    {ZP_ERROR_INTERRUPT, "interrupted"},
    {ZP_ERROR_TOO_MANY_SEM_REQUESTS, "too many nested semaphore requests"},
    {ZP_ERROR_SEM_OWNER_DIED, "the semaphore's owner died"},
    {ZP_ERROR_OPEN_FAILED, "the file exists and the open flags refuse it"},
    {ZP_ERROR_BUFFER_OVERFLOW, "the buffer is too small"},
    {ZP_ERROR_DISK_FULL, "the disk is full"},
    {ZP_ERROR_SEM_TIMEOUT, "timed out"},
    {ZP_ERROR_INVALID_LEVEL, "unknown information level"},
    {ZP_ERROR_MOD_NOT_FOUND, "module not found"},
    {ZP_ERROR_PROC_NOT_FOUND, "procedure not found"},
    {ZP_ERROR_NEGATIVE_SEEK, "file position out of range"},
    {ZP_ERROR_NOT_OWNER, "the caller does not own the semaphore"},
    {ZP_ERROR_DOSSUB_NOMEM, "no room for the suballocation"},
    {ZP_ERROR_DOSSUB_BADBLOCK, "not a suballocated block"},
    {ZP_ERROR_MR_MSG_TOO_LONG, "the message was cut to the buffer"},
    {ZP_ERROR_MR_MID_NOT_FOUND, "no such message"},
    {ZP_ERROR_MR_UN_ACC_MSGF, "the message file cannot be read"},
    {ZP_ERROR_QUE_DUPLICATE, "a system queue of that name exists"},
    {ZP_ERROR_QUE_NO_MEMORY, "the system queue is full"},
    {ZP_ERROR_QUE_INVALID_HANDLE, "invalid system queue handle"},
    {ZP_ERROR_QUE_EMPTY, "the system queue is empty"},
    {ZP_ERROR_QUE_NAME_NOT_EXIST, "no such system queue"},
    {ZP_ERROR_INSTANCE, "the host instance cannot be attached"},
    {ZP_ERROR_TOO_MANY_PROCESSES, "every process slot of the instance is in use"},
};

// N is deduced from the table, so a row can be added without changing a count. The scan stops at
// the first match: a second row with the same code would never be reached.
template <size_t N>
const char *Find(const CodeText (&texts)[N], uint16_t code) {
    for (const CodeText &entry : texts)
        if (entry.code == code) return entry.text;
    // Null means that the table has no such code; ZpResultText turns it into the numbered
    // fallback.
    return nullptr;
}

// An unlisted family gives null just like an unlisted code, so the caller needs a single fallback
// for both. A new family needs a table and a case here, or all its codes come out as unknown.
const char *FamilyText(uint16_t family, uint16_t code) {
    switch (family) {
    case ZpFamilyFunctions:
        return Find(FunctionTexts, code);
    case ZpFamilyMacrospace:
        return Find(MacroTexts, code);
    case ZpFamilyQueues:
        return Find(QueueTexts, code);
    case ZpFamilyHandlers:
        return Find(HandlerTexts, code);
    case ZpFamilyHost:
        return Find(HostTexts, code);
    default:
        return nullptr;
    }
}

} // namespace

// Never returns null. A listed code gives a constant text; any other gives this thread's buffer,
// which the thread's next unknown code overwrites, so a caller that keeps such a text must copy
// it.
extern "C" const char *ZpResultText(uint16_t family, uint16_t code) {
    if (const char *text = FamilyText(family, code)) return text;
    // The longest text fits: 20 characters, 5 digits for 65535 and the null make 26 of the 32
    // bytes. Being thread_local, the buffer keeps two threads that report at once from mixing
    // their texts.
    thread_local char unknown[32];
    std::snprintf(unknown, sizeof unknown, "unknown result code %u", unsigned(code));
    return unknown;
}

/*
 * zorpapi.h - the application programming interface of the ZORP environment.
 *
 * External functions, subcommand and exit handlers, the macrospace and external data queues,
 * shared by every process of the user's host instance.  Inputs are native pointers; memory that
 * the library hands out is named by a selector or a far pointer (see zphost.h), and the caller
 * frees it with DosFreeSeg.
 *
 * Build clients with -I include and link -L build/lib -lzorpapi -lzphost.
 */
#ifndef ZORPAPI_H
#define ZORPAPI_H

#include <stdint.h>

#include "zphost.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __attribute__((packed)) CountedString {
    uint32_t length;
    ZpFarPtr pointer;
} CountedString;

typedef struct __attribute__((packed)) QueueTimestamp {
    uint8_t hours, minutes, seconds, hundredths;
    uint8_t day, month;
    uint16_t year;
    int16_t timezone;
    uint8_t weekday;
} QueueTimestamp;

/* ---- External functions -------------------------------------------------------------------- */

enum FunctionResult {
    FunctionOk = 0,
    FunctionAlreadyRegistered = 10,
    FunctionOutOfMemory = 20,
    FunctionNotRegistered = 30,
    FunctionModuleNotLoaded = 40,
    FunctionProcedureNotFound = 50,
    FunctionApiUnavailable = 60
};
enum FunctionKind { RegisterByModule = 1, RegisterByAddress = 2 };

uint16_t ZPFUNCTIONREGISTER(const char *name, const char *module, const void *procedureOrAddress,
                            uint16_t kind);
uint16_t ZPFUNCTIONDEREGISTER(const char *name);
uint16_t ZPFUNCTIONQUERY(const char *name);
uint16_t ZPFUNCTIONTABLELIST(ZpSelector *selectorOut, uint16_t allocationFlags);
uint16_t ZPFUNCTIONTABLEERASE(void);
/* Calls the function `name` finds (after the lock is released) with (name as given, functionArg1,
 * functionArg2, functionArg4, functionArg3) and stores its value in *functionResult: 0, or 30 (not
 * registered, also for a null name or result pointer), 40 (module not loaded), 50 (procedure not
 * found), 60 (no keeper); on a failure nothing is called or written.  Each thread keeps the
 * addresses it resolved (for names under 96 bytes) until the function registry changes, so a
 * repeated call takes no lock; a function deregistered before a call begins is never called by it. */
uint16_t ZPFUNCTIONCALL(const char *name, uint16_t functionArg1, void *functionArg2,
                        uint16_t *functionResult, void *functionArg3, void *functionArg4);
typedef uint16_t ZpFunctionProc(const char *name, uint16_t arg1, void *arg2, void *arg4, void *arg3);

/* ---- Macrospace ---------------------------------------------------------------------------- */

enum MacroResult {
    MacroOk = 0,
    MacroNoMemory = 1,
    MacroNoSuchName = 2,
    MacroNameTaken = 4,
    MacroFileFailed = 5,
    MacroBadFile = 6,
    MacroSourceUnopened = 7,
    MacroBadPosition = 8,
    MacroNotReady = 9
};

uint16_t ZPMACRODROP(const char *name);
uint16_t ZPMACROERASE(void);
uint16_t ZPMACROQUERY(const char *name, uint16_t *position);
uint16_t ZPMACROREORDER(const char *name, uint16_t position);
uint16_t ZPMACROSPACELIST(ZpSelector *selectorOut, uint16_t allocationFlags, const char *fileName);
uint16_t ZPMACROSAVE(uint16_t count, const char *const *names, const char *fileName);
uint16_t ZPMACROLOAD(uint16_t count, const char *const *names, const char *fileName);
uint16_t ZPMACROCHANGE(const char *name, const char *sourceFile, uint16_t position);
uint16_t ZPMACROFUNCTIONEXECUTE(const char *name, CountedString *image);

/* ---- External data queues ------------------------------------------------------------------ */

enum QueueResult {
    QueueOk = 0,
    QueueBufferTooSmall = 1,
    QueueDataTooLong = 2,
    QueueNameTaken = 3,
    QueueNoMemory = 4,
    QueueBadName = 5,
    QueueBadOrder = 6,
    QueueBadWaitFlag = 7,
    QueueEmpty = 8,
    QueueNotRegistered = 9,
    QueueBusy = 10,
    QueueNumbersExhausted = 11,
    QueueSystemFailure = 12,
    QueueSpaceUnavailable = 1000
};

uint16_t ZPQUEUECREATE(char *resultBuffer, uint16_t bufferLength, const char *requestedName,
                       uint16_t *duplicateFlag);
uint16_t ZPQUEUEDELETE(const char *name);
uint16_t ZPQUEUEQUERY(const char *name, uint32_t *count);
uint16_t ZPQUEUEADD(const char *name, const void *data, uint16_t dataLength, uint16_t orderFlag);
uint16_t ZPQUEUEPULL(const char *name, ZpFarPtr *data, uint16_t *dataLength,
                     QueueTimestamp *timeStamp, uint16_t waitFlag);
uint16_t ZPQUEUECLEARSESSION(uint16_t session);
void INITQUEUES(uint16_t keeperPid, uint16_t sessions);

/* ---- Subcommand and exit handlers ---------------------------------------------------------- */

enum HandlerResult {
    HandlerOk = 0,
    HandlerDuplicate = 10,
    HandlerNotRegistered = 30,
    HandlerDropDenied = 40,
    HandlerLoadFailed = 50,
    HandlerNoMemory = 1002,
    HandlerApiUnavailable = 1004,
    ExitUnresolved = 65535
};

typedef struct HandlerEntry {          /* registration block, in the caller's memory */
    struct HandlerEntry *next;         /* ignored */
    const char *name, *dllname, *dllproc;
    unsigned char userArea[8];
    void *procaddr;                    /* address registration: the handler */
    uint16_t modhand, drop, Pid, Session; /* modhand, Pid, Session ignored */
} HandlerEntry;

typedef struct __attribute__((packed)) StoredHandlerEntry { /* a record of ZPSUBCOMDUMP's list */
    ZpFarPtr next, name, dllname, dllproc;
    unsigned char userArea[8];
    uint64_t procaddr;
    uint16_t modhand, drop, Pid, Session;
} StoredHandlerEntry;

uint16_t ZPSUBCOMREGISTER(const HandlerEntry *entry);
uint16_t ZPSUBCOMDROP(const char *name, const char *dllname);
uint16_t ZPSUBCOMQUERY(const char *name, const char *dllname, uint16_t *registeredFlag,
                       unsigned char userArea[8]);
uint16_t ZPSUBCOMLOAD(const char *name, const char *dllname);
/* Calls the subcommand handler that `name` and `dllname` (null or empty: the caller's own entry
 * first) find, after the lock is released, and stores its value in *resultWord (when not null):
 * 0, 30 (not registered), 50 (module or procedure not found), 1004 (no keeper).  Like
 * ZPFUNCTIONCALL, each thread keeps the addresses it resolved until a handler registry changes; a
 * repeated execute then takes no lock and does not write the entry's procaddr again (the dump
 * shows the address of the last execute or load that resolved it).  A handler dropped before an
 * execute begins is never called by it. */
uint16_t ZPSUBCOMEXECUTE(const char *name, const char *dllname, void *handlerArg1,
                         void *handlerArg2, uint16_t *resultWord, void *handlerArg3);
uint16_t ZPSUBCOMDUMP(ZpFarPtr *headOut);
uint16_t ZPEXITREGISTER(const HandlerEntry *entry);
uint16_t ZPEXITDROP(const char *name, const char *dllname);
uint16_t ZPEXITQUERY(const char *name, const char *dllname, uint16_t *registeredFlag,
                     unsigned char userArea[8]);
uint16_t ZPEXITEXECUTE(const char *name, const char *dllname, void *exitArg1, void *exitArg2);
typedef uint16_t ZpSubcomProc(void *handlerArg1, void *handlerArg2, void *handlerArg3);
typedef uint16_t ZpExitProc(void *exitArg1, void *exitArg2);

#ifdef __cplusplus
}
#endif

#endif /* ZORPAPI_H */

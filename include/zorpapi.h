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

/* ---- Listings for status tools ------------------------------------------------------------
 *
 * Each listing export allocates, in the calling process, one segment of 65,536 bytes with the
 * caller's allocation flags (passed to DosAllocSeg unchanged) and stores its selector through
 * selectorOut; the segment belongs to the caller, who frees it with DosFreeSeg.  It begins with
 * a ZpListHeader, followed by `count` records of `recordSize` bytes (the family's record type
 * below) and then the records' strings.  A record names each string by a far pointer into the
 * same segment (ZpFarToPointer gives its address); a null far pointer stands for no string.  The
 * list is a snapshot taken under the family's lock; it always fits the segment.  Records are
 * packed: read them through the packed types or memcpy.  Nothing is stored through selectorOut
 * when the result is not 0. */

typedef struct __attribute__((packed)) ZpListHeader {
    uint16_t count;      /* records that follow the header */
    uint16_t recordSize; /* bytes of each record (the record type's size) */
} ZpListHeader;

/* One external function, newest registration first: every entry of every process, those that
 * only their registering process can see included. */
typedef struct __attribute__((packed)) ZpFunctionListEntry {
    ZpFarPtr name;      /* as registered */
    ZpFarPtr module;    /* RegisterByModule: the module's name, upper-cased; otherwise null */
    ZpFarPtr procedure; /* RegisterByModule: the procedure's name, upper-cased; otherwise null */
    uint16_t kind;      /* RegisterByModule, RegisterByAddress, or the other kind value given */
    uint16_t owner;     /* 0xFFFF by module; otherwise the registering process's host ID, 0 once
                           that process has ended */
} ZpFunctionListEntry;

/* selectorOut: receives the list's selector (null: 30, nothing done).  Results: 0; 20 the list
 * segment cannot be allocated; 30 null selectorOut; 60 the keeper is not reachable. */
uint16_t ZPFUNCTIONENTRYLIST(ZpSelector *selectorOut, uint16_t allocationFlags);

/* One subcommand or exit handler, newest registration first. */
typedef struct __attribute__((packed)) ZpHandlerListEntry {
    ZpFarPtr name;    /* as registered */
    ZpFarPtr dllname; /* module registration: the module name as registered; null by address */
    ZpFarPtr dllproc; /* module registration: the procedure name; null by address */
    uint16_t drop;    /* drop authority: 0 any process, 1 only the registering one, else none */
    uint16_t pid;     /* host process ID of the registering process */
    uint16_t session; /* its host session number */
    uint16_t reserved; /* 0 */
} ZpHandlerListEntry;

/* ZPSUBCOMLIST lists the subcommand-handler registry, ZPEXITLIST the exit registry.
 * selectorOut: receives the list's selector (null: 30, nothing done).  Results: 0; 30 null
 * selectorOut; 1002 the list segment cannot be allocated; 1004 the keeper is not reachable. */
uint16_t ZPSUBCOMLIST(ZpSelector *selectorOut, uint16_t allocationFlags);
uint16_t ZPEXITLIST(ZpSelector *selectorOut, uint16_t allocationFlags);

/* One macro, in search-list order (the most recent addition first). */
typedef struct __attribute__((packed)) ZpMacroListEntry {
    ZpFarPtr name;     /* as stored: at most 254 characters (256 for one loaded from a file) */
    uint32_t size;     /* bytes of its image */
    uint16_t position; /* search-order position: 1 or 2 (as loaded from a file otherwise) */
    uint16_t reserved; /* 0 */
} ZpMacroListEntry;

/* selectorOut: receives the list's selector (null: 2, nothing done).  Results: 0; 1 the list
 * segment cannot be allocated; 2 null selectorOut; 9 the keeper is not reachable. */
uint16_t ZPMACROENTRYLIST(ZpSelector *selectorOut, uint16_t allocationFlags);

/* One queue: the session queues in session order, each followed by the queues created in that
 * session in ascending number. */
typedef struct __attribute__((packed)) ZpQueueListEntry {
    ZpFarPtr name;     /* a created queue's registered name; for a session queue its session-form
                          name "\ZPQUEUE\SESSION\s\0" */
    uint32_t count;    /* elements now in the queue */
    uint16_t waiters;  /* pullers now waiting on it */
    uint16_t session;  /* the session whose chain holds it */
    uint16_t number;   /* 0 for a session queue, 1 to 998 for a created queue */
    uint16_t reserved; /* 0 */
} ZpQueueListEntry;

/* The queue space as a whole, written by ZPQUEUELIST on success. */
typedef struct ZpQueueSpaceInfo {
    uint16_t keeperPid;    /* host process ID of the keeper's process */
    uint16_t sessions;     /* sessions of the queue space (session queues 0 to this number) */
    uint16_t segmentSize;  /* bytes committed to the queue segment (at most 64,000) */
    uint16_t createdQueues; /* queues created by name or with a generated name */
} ZpQueueSpaceInfo;

/* selectorOut: receives the list's selector; info (may be null) receives the queue space's
 * figures.  Results: 0; 4 the list segment cannot be allocated; 5 null selectorOut (nothing
 * done); 1000 the queue space is not built (no keeper). */
uint16_t ZPQUEUELIST(ZpSelector *selectorOut, uint16_t allocationFlags, ZpQueueSpaceInfo *info);

/* ---- Result texts ---------------------------------------------------------------------------- */

enum ZpResultFamily {
    ZpFamilyFunctions = 0,  /* FunctionResult */
    ZpFamilyMacrospace = 1, /* MacroResult */
    ZpFamilyQueues = 2,     /* QueueResult */
    ZpFamilyHandlers = 3,   /* HandlerResult (subcommand and exit handlers) */
    ZpFamilyHost = 4        /* ZpHostResult */
};

/* A short English text for result `code` of `family`, e.g. "queue is empty".  A code the family
 * does not define, or an unknown family, gives "unknown result code N" (N in decimal).  The text
 * is never null; the library's own texts are static, the unknown-code text lives in storage of
 * the calling thread that the next such call overwrites.  Never frees or allocates anything the
 * caller sees. */
const char *ZpResultText(uint16_t family, uint16_t code);

#ifdef __cplusplus
}
#endif

#endif /* ZORPAPI_H */

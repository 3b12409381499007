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

/* Reserving pull: takes the first element of the queue as ZPQUEUEPULL does (same name forms, same
 * waiting, same outputs), but the element stays held by the keeper's process, recorded as reserved
 * by the calling process, until ZPQUEUEACKNOWLEDGE.  The caller may read the data at *data
 * (element handle : 0; *dataLength bytes, then the 19-byte trailer) at once: it has gained access
 * to the segment.  If the calling process dies before it has acknowledged, every element it has
 * reserved goes back to the front of its queue, in the order in which it was reserved, before any
 * pull takes an element from that queue.
 *   name          a registered ordinary name, "SESSION" or a session-form name
 *   data          receives element handle : 0
 *   dataLength    receives the number of data bytes (0 to 65,472)
 *   timeStamp     receives the time of the add
 *   waitFlag      0 = return 8 when the queue is empty; 1 = wait for an element
 *   reservation   receives the reservation ID: unique in the instance and never 0.  An element
 *                 that went back to its queue gets the same ID again when it is reserved again
 *                 (a relay can use it as the element's identity for duplicate detection).
 * The outputs are written only on 0.  A reserved element is not counted by ZPQUEUEQUERY.
 * Results: 0; 4 no room for the reservation record; 5 a bad, unregistered or null name or a null
 * output; 7 a wait flag other than 0 or 1; 8 empty; 9 no such queue; 12 the element's segment
 * cannot be reached; 1000 no queue space; or the host's code of a failed wait.  Deleting the queue
 * releases its reserved elements too (their acknowledgement then fails and the reserver's own
 * access stays until it frees the handle); ZPQUEUECLEARSESSION leaves them reserved. */
uint16_t ZPQUEUERESERVE(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                        uint16_t waitFlag, uint64_t *reservation);
/* Acknowledges an element that the calling process reserved from the queue: the reservation ends
 * and the keeper's process lets go of the element.
 *   name          the queue it was reserved from (any name of it that ZPQUEUERESERVE takes)
 *   reservation   the ID that ZPQUEUERESERVE gave
 *   keepFlag      0 = the element is freed (the caller's access from the reserve is given up too);
 *                 1 = the caller keeps it and holds it alone, as after ZPQUEUEPULL, and frees it
 *                 with DosFreeSeg on its handle
 * Results: 0; 5 a bad, unregistered or null name (a deleted queue's name too); 7 a keep flag
 * other than 0 or 1; 9 no such queue (a session-form name), or no reservation of this process with
 * that ID in it (never given, or acknowledged already); 12 the keeper's hold could not be moved to the caller
 * (nothing changed), or the caller's access could not be given up; 1000 no queue space. */
uint16_t ZPQUEUEACKNOWLEDGE(const char *name, uint64_t reservation, uint16_t keepFlag);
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

#ifdef __cplusplus
}
#endif

#endif /* ZORPAPI_H */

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

/* Result codes of the queue family (every queue export but INITQUEUES returns one). */
enum QueueResult {
    QueueOk = 0,
    QueueBufferTooSmall = 1,    /* ZPQUEUECREATE: the buffer cannot hold the name and its NUL */
    QueueDataTooLong = 2,       /* ZPQUEUEADD: more than 65,472 bytes */
    QueueNameTaken = 3,         /* ZPQUEUECREATE: the generated name is a registered name */
    QueueNoMemory = 4,          /* no room in the queue segment, or no memory for an element */
    QueueBadName = 5,           /* an invalid, reserved or unregistered name, a null pointer */
    QueueBadOrder = 6,          /* ZPQUEUEADD: order flag other than 0 or 1 */
    QueueBadWaitFlag = 7,       /* ZPQUEUEPULL: wait flag other than 0 or 1 */
    QueueEmpty = 8,             /* ZPQUEUEPULL: empty and the caller does not wait */
    QueueNotRegistered = 9,     /* no such queue */
    QueueBusy = 10,             /* ZPQUEUEDELETE, ZPQUEUECLEARSESSION: pullers wait on it */
    QueueNumbersExhausted = 11, /* ZPQUEUECREATE: the session has queue numbers 1 to 998 */
    QueueSystemFailure = 12,    /* the keeper cannot be reached, an element cannot change hands */
    QueueSpaceUnavailable = 1000 /* the queue space is not built (no keeper, or it did not answer) */
};

/* Names: an ordinary name (1 to 250 of A-Z, a-z, 0-9, ".", "?", "!", "_"; upper-cased), "SESSION"
 * (the caller's session queue), or, where said, a session-form name "\ZPQUEUE\SESSION\s\q".
 * Argument errors are reported before anything changes; a result other than 0 means the queue is
 * unchanged unless said otherwise. */

/* Makes a queue of the caller's session named `requestedName` (null: a generated name "SsQn"), or
 * a generated one when that name is taken (*duplicateFlag 1, else 0; written on every return).
 * The name is copied with its NUL into resultBuffer (bufferLength bytes).  0, 1, 3, 4, 5, 11,
 * 1000. */
uint16_t ZPQUEUECREATE(char *resultBuffer, uint16_t bufferLength, const char *requestedName,
                       uint16_t *duplicateFlag);
/* Deletes a created queue (by the name it was created under) with its elements.  0, 5, 10, 12
 * (once begun the queue is gone even then), 1000. */
uint16_t ZPQUEUEDELETE(const char *name);
/* Stores the number of elements of the queue (any name form) in *count (0 on failure).  0, 5, 9,
 * 1000. */
uint16_t ZPQUEUEQUERY(const char *name, uint32_t *count);
/* Copies dataLength bytes (0 to 65,472) into a new element, stamps it with the time at which it is
 * linked (so a queue's stamps follow its order) and links it at the end (orderFlag 0, first in
 * first out) or the front (1, last in first out), waking a waiting puller.  The element belongs to
 * the queue from then on.  0, 2, 4, 5, 6, 9, 12, 1000. */
uint16_t ZPQUEUEADD(const char *name, const void *data, uint16_t dataLength, uint16_t orderFlag);
/* Takes the first element: *data receives element handle : 0 (the data; a 19-byte trailer follows
 * them), *dataLength their length and *timeStamp the time of the add.  The element's segment is
 * the caller's alone from the return on, whichever thread or process added it; the caller frees it
 * with DosFreeSeg on the handle (or its end does).  waitFlag 0: 8 when the queue is empty; 1: wait
 * until there is an element, behind the pullers that already wait.  Results: 0; 4 when the queue
 * segment has no room for the record of a waiting puller (nothing changes: no wait begins); 5,
 * 7, 8, 9; 12 when the element cannot change hands (it stays queued) or the queue space was reset
 * while waiting; 1000; or the host's code of a failed semaphore wait.  The outputs are written only
 * with 0. */
uint16_t ZPQUEUEPULL(const char *name, ZpFarPtr *data, uint16_t *dataLength,
                     QueueTimestamp *timeStamp, uint16_t waitFlag);
/* Empties the session queue of `session` (any session; created queues keep their elements).
 * 0, 5, 9, 10, 12, 1000.  Does not ask the keeper to build the queue space. */
uint16_t ZPQUEUECLEARSESSION(uint16_t session);
/* Builds the queue space in the keeper's process: called by the keeper thread with its process ID
 * and the number of sessions (low 8 bits used).  A second call changes nothing. */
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

/*
 * zorpapi.h - the application programming interface of the ZORP environment.
 *
 * External functions, subcommand and exit handlers, the macrospace and external data queues,
 * shared by every process of the user's host instance (ZORP_INSTANCE, see zphost.h).  The
 * registries and queues are held by the keeper thread of zorpd: without a running zorpd for the
 * instance every export returns its family's "not available" code (60, 9, 1004, 1000).  When the
 * zorpd that served the instance ends (killed or stopped), every process notices it by itself:
 * from its next call on it gets these codes, a pull waiting at that moment returns
 * QueueSystemFailure within about a second, and what zorpd held is gone; a new zorpd serves the
 * instance afresh.
 *
 * Conventions of every export:
 * - Every export runs in the calling process, on the calling thread, and returns a 16-bit result
 *   code of its family's enumeration below (0 = success), except INITQUEUES and ZPEXITEXECUTE.
 *   A call that fails changes nothing unless its comment says otherwise.
 * - Inputs are native pointers; strings are NUL-terminated and remain the caller's.  A null
 *   pointer where a name or an output is needed is never followed: the call returns its family's
 *   code for a missing or bad name (functions 30, macrospace 2, handlers 30, queues 5).
 * - Memory that the library hands out is named by a selector or a far pointer (zphost.h): list
 *   segments, pulled queue elements, macro images.  It belongs to the caller, who reads it
 *   through ZpFarToPointer and frees it with DosFreeSeg(selector) when done.
 * - Function, handler, module and macro names are compared with the ASCII letters A-Z folded to
 *   a-z (no other byte is folded).  Queue names are upper-cased and compared exactly.
 * - The function, macrospace and handler exports hold the termination signals (SIGINT, SIGTERM,
 *   SIGHUP, SIGQUIT where their disposition is the default; DosHoldSignal, zphost.h) for as long
 *   as they hold the registries' lock, ZPMACROCHANGE's translation by the interpreter included:
 *   such a signal that arrives meanwhile takes effect once no thread of the process is inside
 *   such a call.  A registered function or handler is called after the lock is released.
 *
 * Language: C99 or later, or C++11 or later, with the GCC attributes `packed` and `aligned`
 * (GCC and Clang).  Every declaration has C linkage.
 *
 * Building: cc client.c $(pkg-config --cflags --libs zorpapi), or in CMake
 * find_package(ZorpApi) and target_link_libraries(client PRIVATE ZorpApi::zorpapi); in the
 * build tree -I include -L build/lib -lzorpapi -lzphost.  Functions and handlers registered by
 * module live in shared libraries and are exported with C linkage.
 *
 * Adding an export: declare it here (or in zphost.h for the host layer) with its comment.  The
 * build makes the libraries' version scripts and the symbol test's list from these headers;
 * nothing else is exported.  An exit routine that the library adds to the host's exit list is
 * exported without a declaration: list it in ZORPAPI_EXIT_ROUTINES in CMakeLists.txt.
 */
#ifndef ZORPAPI_H
#define ZORPAPI_H

#include <stdint.h>

#include "zphost.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Everything declared here is part of the library's interface, also for code built with
 * -fvisibility=hidden. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* A counted string (8 bytes): `length` bytes starting at the far pointer `pointer`; the empty
 * value has length 0 and pointer 0.  Used for macro images (ZPMACROFUNCTIONEXECUTE).  A value of
 * 64 KiB or more starts at offset 0 of its first segment and continues in the segments whose
 * selectors step by 1 << shift (DosGetHugeShift). */
typedef struct __attribute__((packed)) CountedString {
    uint32_t length;
    ZpFarPtr pointer;
} CountedString;

/* When a queue element was added (11 bytes, local time): the host's date and time record, with
 * the fields hours, minutes, seconds, hundredths, day, month, year, timezone (local time minus UTC
 * in minutes) and weekday (0 is Sunday). */
typedef ZpDateTime QueueTimestamp;

/* ---- External functions -------------------------------------------------------------------- */

/* External functions are procedures of the type ZpFunctionProc, registered under a name either
 * by module (a shared library and a procedure, resolved in whichever process calls it) or by
 * address (valid only in the registering process, and seen only by it).  Any process calls them
 * by name with ZPFUNCTIONCALL.  Registrations by module outlive the registering process; those by
 * address are removed when it ends. */

/* Result codes of the function family. */
enum FunctionResult {
    FunctionOk = 0,                 /* done; for ZPFUNCTIONQUERY: the function is registered */
    FunctionAlreadyRegistered = 10, /* a function of that name is already visible to the caller */
    FunctionOutOfMemory = 20,       /* no room in the registry, or for the list's segment */
    FunctionNotRegistered = 30,     /* no such function visible to the caller (also: a null name);
                                    * ZPFUNCTIONTABLEERASE: the registry is empty */
    FunctionModuleNotLoaded = 40,   /* ZPFUNCTIONCALL: the function's module cannot be loaded */
    FunctionProcedureNotFound = 50, /* ZPFUNCTIONCALL: the module lacks the procedure */
    FunctionApiUnavailable = 60     /* the library is not available: no zorpd for the instance */
};
/* The `kind` of ZPFUNCTIONREGISTER. */
enum FunctionKind {
    RegisterByModule = 1, /* `module` names a shared library, the third argument a procedure name */
    RegisterByAddress = 2 /* the third argument is the function's address in the calling process */
};

/* Registers the external function `name` (stored in the caller's letter case).
 * kind RegisterByModule: `module` is a module name or path (DosLoadModule, zphost.h) and
 *   `procedureOrAddress` the procedure's name (a const char *); both are copied, the procedure
 *   name and a bare module name stored upper-cased, a path as given, and resolved only when the
 *   function is called.  The entry is visible to every process.
 * kind RegisterByAddress: `procedureOrAddress` is a ZpFunctionProc of the calling process and
 *   `module` is ignored.  The entry is visible only to the registering process, and is removed
 *   when that process ends, however it ends.
 * any other kind: stored with that kind, the address and the caller's process ID as its owner,
 *   but visible to every process, and kept after the owner ends (until it is deregistered or the
 *   table is erased); it names no module, so ZPFUNCTIONCALL gives FunctionModuleNotLoaded.
 * Results: FunctionOk; FunctionAlreadyRegistered when a function of that name is visible to the
 * caller (nothing changes); FunctionOutOfMemory; FunctionNotRegistered for a null name, module
 * or procedure name; FunctionApiUnavailable. */
uint16_t ZPFUNCTIONREGISTER(const char *name, const char *module, const void *procedureOrAddress, uint16_t kind);
/* Removes the function `name` that the caller sees (the newest, when several); for a module
 * registration the calling process also lets go of one load of its module.  Results: FunctionOk,
 * FunctionNotRegistered, FunctionApiUnavailable. */
uint16_t ZPFUNCTIONDEREGISTER(const char *name);
/* Whether a function `name` is visible to the caller.  Results: FunctionOk (registered, and
 * also for a null name), FunctionNotRegistered, FunctionApiUnavailable. */
uint16_t ZPFUNCTIONQUERY(const char *name);
/* Lists every registered function of every process in a new 65,536-byte segment, whose selector
 * is stored in *selectorOut: a NUL-terminated text of the names as registered, newest first,
 * each followed by "\n" (an empty registry gives an empty text).  `allocationFlags` are the
 * DosAllocSeg flags of the new segment (0 = private to the caller; ZP_SEG_GIVEABLE,
 * ZP_SEG_GETTABLE).  The segment is the caller's: read it with
 * ZpFarToPointer(ZP_MAKEFAR(selector, 0)) and free it with DosFreeSeg(selector).
 * Results: FunctionOk; FunctionOutOfMemory (nothing is stored); FunctionNotRegistered for a null
 * selectorOut; FunctionApiUnavailable. */
uint16_t ZPFUNCTIONTABLELIST(ZpSelector *selectorOut, uint16_t allocationFlags);
/* Removes every registered function of every process (no module is freed).  Results:
 * FunctionOk, FunctionNotRegistered (the registry was empty), FunctionApiUnavailable. */
uint16_t ZPFUNCTIONTABLEERASE(void);
/* Calls the function registered as `name` (found ignoring case; an address registration only in
 * its own process) on the calling thread, after the library has released its lock, so that the
 * function may call the library again.  The function is called as
 *     procedure(name, functionArg1, functionArg2, functionArg4, functionArg3)
 * (see ZpFunctionProc: the last two arrive swapped) with `name` exactly as given here; the four
 * arguments are passed through unread, and caller and function agree on their meaning.  The
 * function's return value is stored in *functionResult.  A module registration loads its module
 * into the calling process, where it stays loaded.
 * Results: FunctionOk (the function was called, whatever it returned); FunctionNotRegistered
 * (also for a null name or functionResult); FunctionModuleNotLoaded; FunctionProcedureNotFound;
 * FunctionApiUnavailable.  On any failure the function is not called and *functionResult is not
 * written.
 * Each thread keeps the addresses it resolved (for names under 96 bytes) until the function
 * registry changes, so a repeated call takes no lock; a function deregistered before a call
 * begins is never called by it. */
uint16_t ZPFUNCTIONCALL(const char *name, uint16_t functionArg1, void *functionArg2, uint16_t *functionResult,
                        void *functionArg3, void *functionArg4);
/* An external function: `name` is the name the caller gave ZPFUNCTIONCALL; arg1 to arg4 are
 * ZPFUNCTIONCALL's functionArg1 to functionArg4, with arg4 before arg3.  Its value is handed to
 * the caller through functionResult. */
typedef uint16_t ZpFunctionProc(const char *name, uint16_t arg1, void *arg2, void *arg4, void *arg3);

/* ---- Macrospace ---------------------------------------------------------------------------- */

/* The macrospace holds translated programs (macros) under names (at most 254 characters, 255 for
 * a macro loaded from a file; compared ignoring case), each with a search-order position of 1 or
 * 2 that the interpreter uses and the library only keeps.  The list runs from the most recent
 * addition to the oldest.  Macros are added by ZPMACROCHANGE (translating a source file with the
 * interpreter module ZORP) or ZPMACROLOAD (from a macrospace file written by ZPMACROSAVE).  Every
 * macrospace export holds the library's lock while it works, also while it reads or writes files. */

/* Result codes of the macrospace family. */
enum MacroResult {
    MacroOk = 0,             /* done */
    MacroNoMemory = 1,       /* an allocation failed; ZPMACROCHANGE: the interpreter refused the
                              * program */
    MacroNoSuchName = 2,     /* no macro of that name (also: a null name); ZPMACROERASE: the
                              * macrospace is empty; ZPMACROSAVE: nothing to save */
    MacroNameTaken = 4,      /* ZPMACROLOAD: a macro to load is already in the macrospace */
    MacroFileFailed = 5,     /* a file cannot be opened, read, written, positioned or closed; or
                              * the interpreter cannot be loaded or its call failed */
    MacroBadFile = 6,        /* the file is not a macrospace file (signature, magic word) */
    MacroSourceUnopened = 7, /* ZPMACROCHANGE: the source file cannot be opened */
    MacroBadPosition = 8,    /* a position other than 1 or 2 */
    MacroNotReady = 9        /* the library is not available: no zorpd for the instance */
};

/* Removes the macro `name` and releases its image.  Results: MacroOk, MacroNoSuchName,
 * MacroNotReady. */
uint16_t ZPMACRODROP(const char *name);
/* Removes every macro.  Results: MacroOk, MacroNoSuchName (the macrospace was empty),
 * MacroNotReady. */
uint16_t ZPMACROERASE(void);
/* Stores the search-order position (1 or 2) of the macro `name` in *position.  Results: MacroOk;
 * MacroNoSuchName (also for a null output; *position is not written); MacroNotReady. */
uint16_t ZPMACROQUERY(const char *name, uint16_t *position);
/* Sets the search-order position of the macro `name` to `position` (1 or 2); its place in the
 * list stays.  Results: MacroOk, MacroBadPosition (tested first), MacroNoSuchName,
 * MacroNotReady. */
uint16_t ZPMACROREORDER(const char *name, uint16_t position);
/* Lists macro names in a new 65,536-byte segment, whose selector is stored in *selectorOut: a
 * NUL-terminated text with each name followed by "\n".  With a null `fileName` the names of the
 * macrospace, newest first; otherwise the names held in the macrospace file `fileName`, in file
 * order (the images are not read).  `allocationFlags` are the DosAllocSeg flags of the segment
 * (0 = private; ZP_SEG_GIVEABLE, ZP_SEG_GETTABLE).  The segment is the caller's to read through
 * ZpFarToPointer and to free with DosFreeSeg; it is stored, with the names read so far, also
 * when listing a file fails after it was allocated.
 * Results: MacroOk; MacroNoMemory (the segment cannot be allocated: nothing is stored; or the
 * file holds more than 239 records: the segment is stored, with an empty text); MacroFileFailed;
 * MacroBadFile; MacroNoSuchName for a null selectorOut; MacroNotReady. */
uint16_t ZPMACROSPACELIST(ZpSelector *selectorOut, uint16_t allocationFlags, const char *fileName);
/* Writes macros with their images to the macrospace file `fileName` (created, or written over
 * from its start: a longer old file keeps its bytes behind the new end; others are denied the
 * file meanwhile).  `names` is an array of `count` names; a count of 0 or a null
 * array saves every macro, otherwise the macros whose names are in the array (names that match
 * nothing are ignored).  The macrospace is not changed.
 * Results: MacroOk; MacroNoSuchName (nothing to save, also for a null file name); MacroNoMemory;
 * MacroFileFailed; MacroNotReady. */
uint16_t ZPMACROSAVE(uint16_t count, const char *const *names, const char *fileName);
/* Adds macros from the macrospace file `fileName`: with a count of 0 or a null `names` every
 * macro of the file, otherwise those named in the array of `count` names.  Each keeps the
 * position it was saved with; the loaded macros are put at the head of the list as one chain.
 * Nothing is added when any of them fails.
 * Results: MacroOk; MacroNameTaken (a macro to load is already in the macrospace); MacroBadFile;
 * MacroFileFailed; MacroNoMemory; MacroNoSuchName for a null file name; MacroNotReady. */
uint16_t ZPMACROLOAD(uint16_t count, const char *const *names, const char *fileName);
/* Translates the program in the source file `sourceFile` with the interpreter module ZORP
 * (entry point ZORPKIT, loaded by name) and keeps it as the macro `name` (at most 254 characters
 * are kept) with search-order position `position` (1 or 2), replacing a macro of that name.
 * Results: MacroOk; MacroBadPosition; MacroSourceUnopened; MacroFileFailed (the file cannot be
 * read, or the interpreter cannot be loaded or failed); MacroNoMemory (also: the interpreter
 * refused the program); MacroNoSuchName for a null name or file name; MacroNotReady. */
uint16_t ZPMACROCHANGE(const char *name, const char *sourceFile, uint16_t position);
/* Hands out the image of the macro `name` for the interpreter to run: *image receives its length
 * and a far pointer to its first byte (the empty value for a macro without an image).  The
 * calling process gains access to the image's segment, which stays valid for it even after the
 * macro is dropped, until it frees it with DosFreeSeg(ZP_SELECTOROF(image->pointer)) or ends.
 * Results: MacroOk; MacroNoSuchName (also for a null output); MacroNotReady. */
uint16_t ZPMACROFUNCTIONEXECUTE(const char *name, CountedString *image);

/* ---- External data queues ------------------------------------------------------------------ */

/* External data queues hold byte strings (0 to 65,472 bytes each) in first-in-first-out or
 * last-in-first-out order.  Each host session has a session queue, named "SESSION" by the
 * processes of that session and "\ZPQUEUE\SESSION\s\0" (s = session number) by any process;
 * when a session number passes to a new Linux session (numbers are reused once all are taken and
 * every process of the old session has ended), its session queue is emptied before any queue
 * call uses it, while the queues created in that session keep their elements.  Queues created
 * by ZPQUEUECREATE have ordinary names: at most 250 characters of A-Z, 0-9, ".", "?", "!" and
 * "_", upper-cased on the way in (a-z only), or generated names "SsQn".  Queue calls never take
 * the registries' lock. */

/* Result codes of the queue family. */
enum QueueResult {
    QueueOk = 0,                 /* done */
    QueueBufferTooSmall = 1,     /* ZPQUEUECREATE: the buffer cannot hold the name and its NUL */
    QueueDataTooLong = 2,        /* ZPQUEUEADD: more than 65,472 bytes */
    QueueNameTaken = 3,          /* ZPQUEUECREATE: the generated name is already registered */
    QueueNoMemory = 4,           /* no room in the queue space, or for an element, or for the
                                  * record of a waiting puller */
    QueueBadName = 5,            /* an invalid or reserved name, an ordinary name that is not
                                  * registered, a session-form name out of range, a null name
                                  * or output */
    QueueBadOrder = 6,           /* ZPQUEUEADD: an order flag other than 0 or 1 */
    QueueBadWaitFlag = 7,        /* ZPQUEUEPULL: a wait flag other than 0 or 1 */
    QueueEmpty = 8,              /* ZPQUEUEPULL without waiting: the queue is empty */
    QueueNotRegistered = 9,      /* no such queue: ZPQUEUEQUERY of an ordinary name, any call with
                                  * a session-form name, ZPQUEUECLEARSESSION */
    QueueBusy = 10,              /* ZPQUEUEDELETE, ZPQUEUECLEARSESSION: pullers are waiting on it */
    QueueNumbersExhausted = 11,  /* ZPQUEUECREATE: the session has used queue numbers 1 to 998 */
    QueueSystemFailure = 12,     /* the keeper cannot be reached, an element cannot change hands,
                                  * or the keeper's process ended while the caller waited */
    QueueSpaceUnavailable = 1000 /* the queue space is not built: no zorpd for the instance */
};

/* Creates a queue and writes its name, with a NUL, into resultBuffer (bufferLength bytes).
 * requestedName: the ordinary name wanted (upper-cased), or null for a generated name "SsQn"
 * (s = the caller's session, n = the session's next queue number).  When the requested name is
 * already registered a generated name is used instead and *duplicateFlag is set to 1; it is 0
 * otherwise, and written on every return.  "SESSION" and session-form names may not be created.
 * Results: QueueOk; QueueBufferTooSmall; QueueNameTaken; QueueNoMemory; QueueBadName (an invalid
 * name, a null buffer or flag, or a caller whose host session is above the queue space's number
 * of sessions); QueueNumbersExhausted; QueueSpaceUnavailable. */
uint16_t ZPQUEUECREATE(char *resultBuffer, uint16_t bufferLength, const char *requestedName, uint16_t *duplicateFlag);
/* Deletes the created queue `name` (an ordinary or generated name; not a session queue) with
 * every element in it.  Results: QueueOk; QueueBadName (invalid, or no such queue); QueueBusy
 * (pullers are waiting; nothing changes); QueueSystemFailure (once begun the queue is gone even
 * then); QueueSpaceUnavailable. */
uint16_t ZPQUEUEDELETE(const char *name);
/* Stores the number of elements in the queue `name` (any form) in *count.  Results: QueueOk;
 * QueueBadName (invalid name, null name or output); QueueNotRegistered; QueueSpaceUnavailable. */
uint16_t ZPQUEUEQUERY(const char *name, uint32_t *count);
/* Adds a copy of `dataLength` bytes at `data` (any bytes, 0 to 65,472 of them) to the queue
 * `name` (an ordinary name, "SESSION" or a session-form name), stamped with the time at which it
 * is linked, so that a queue's stamps follow its order.
 * orderFlag: 0 = at the end (first in, first out), 1 = at the front (last in, first out).  A
 * waiting puller is woken.  A result other than QueueOk means the queue is unchanged.
 * Queued elements are kept in the instance's element store, whose size the host setting
 * ZORP_QUEUE_MEMORY bounds (see zphost.h); an add beyond it returns QueueNoMemory.
 * Results: QueueOk; QueueDataTooLong; QueueNoMemory; QueueBadName; QueueBadOrder;
 * QueueNotRegistered; QueueSystemFailure; QueueSpaceUnavailable. */
uint16_t ZPQUEUEADD(const char *name, const void *data, uint16_t dataLength, uint16_t orderFlag);
/* Takes the first element of the queue `name` (as for ZPQUEUEADD).
 * waitFlag: 0 = return QueueEmpty at once when the queue is empty, 1 = wait until an element is
 * added (waiting pullers are served one at a time, in turn).  A pull without waiting does not join
 * that line: it takes the first element at once, even while pullers wait.
 * On QueueOk: *data receives a far pointer to the element's bytes (offset 0 of a segment of the
 * caller's own), *dataLength their number and *timeStamp when the element was added (all three
 * outputs are required).  From the return on the element belongs to the caller alone, whichever
 * thread or process added it: read it with ZpFarToPointer(*data) and free it with
 * DosFreeSeg(ZP_SELECTOROF(*data)) (or the caller's end does).
 * The segment is made for the pull (a copy of the queued element with its trailer), so the
 * segments of an instance count only pulled elements that their callers have not freed.
 * A waiting pull ends as mq_receive does when a signal handler that was installed without
 * SA_RESTART runs: it returns ZP_ERROR_INTERRUPT (95), the element stays queued and the caller's
 * place in line is given up; after a handler with SA_RESTART the wait goes on.
 * Results: QueueOk; QueueNoMemory (the caller cannot get a segment: the element stays queued; or a
 * waiting pull found no room in the queue space for its record: nothing changes, no wait
 * begins); QueueBadName (also null outputs); QueueBadWaitFlag; QueueEmpty; QueueNotRegistered;
 * QueueSystemFailure (the queue space was reset while waiting); QueueSpaceUnavailable; 95 (an
 * interrupted wait); or the host's error code of a failed wait, returned unchanged.  The outputs
 * are written only with QueueOk. */
uint16_t ZPQUEUEPULL(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                     uint16_t waitFlag);
/* ZPQUEUEPULL that waits at most `milliseconds` for an element: 0 does not wait (as wait flag 0);
 * otherwise the pull waits in line as a waiting ZPQUEUEPULL does and returns QueueEmpty when the
 * time runs out, its place in line given up.  A signal ends the wait as for ZPQUEUEPULL (95).
 * Results and outputs as for ZPQUEUEPULL (no QueueBadWaitFlag). */
uint16_t ZPQUEUEPULLTIMED(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                          uint32_t milliseconds);
/* Empties the session queue of host session `session` (any session, not only the caller's); the
 * queues created in that session keep their elements.  Results: QueueOk; QueueBadName (a session
 * number above the number of sessions); QueueNotRegistered (the session has no queue); QueueBusy
 * (pullers are waiting; nothing changes); QueueSystemFailure (the queue is emptied all the same);
 * QueueSpaceUnavailable. */
uint16_t ZPQUEUECLEARSESSION(uint16_t session);

/* Reserving pull: takes the first element of the queue as ZPQUEUEPULL does (same name forms, same
 * waiting, same outputs, a copy in a segment of the caller's own), but the element stays in the
 * element store, recorded as reserved by the calling process, until ZPQUEUEACKNOWLEDGE.  The
 * caller may read the data at *data (handle : 0; *dataLength bytes, then the 19-byte trailer) at
 * once.  If the calling process dies before it has acknowledged, every element it has reserved
 * goes back to the front of its queue, in the order in which it was reserved, before any pull
 * takes an element from that queue.  Reservations take no room in the queue space: their number
 * is bounded by the element store.
 *   name          a registered ordinary name, "SESSION" or a session-form name
 *   data          receives element handle : 0
 *   dataLength    receives the number of data bytes (0 to 65,472)
 *   timeStamp     receives the time of the add
 *   waitFlag      0 = return 8 when the queue is empty; 1 = wait for an element
 *   reservation   receives the reservation ID: unique in the instance and never 0.  An element
 *                 that went back to its queue gets the same ID again when it is reserved again
 *                 (a relay can use it as the element's identity for duplicate detection).
 * The outputs are written only on QueueOk.  A reserved element is not counted by ZPQUEUEQUERY.
 * Results: QueueOk; QueueNoMemory (the caller cannot get a segment for the copy: the element
 * stays queued); QueueBadName (a bad, unregistered or null name, or a null output);
 * QueueBadWaitFlag (a wait flag other than 0 or 1); QueueEmpty; QueueNotRegistered (no such
 * queue); QueueSystemFailure (the queue space was reset while waiting); QueueSpaceUnavailable; or
 * the host's code of a failed or interrupted wait.  Deleting the queue releases its reserved
 * elements too (their acknowledgement then fails; the reserver keeps its copy until it frees the
 * handle); ZPQUEUECLEARSESSION leaves them reserved. */
uint16_t ZPQUEUERESERVE(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                        uint16_t waitFlag, uint64_t *reservation);
/* Acknowledges an element that the calling process reserved from the queue: the reservation ends
 * and its room in the element store is given back at once.
 *   name          the queue it was reserved from (any name of it that ZPQUEUERESERVE takes)
 *   reservation   the ID that ZPQUEUERESERVE gave
 *   keepFlag      0 = the element is freed, and so is the caller's copy;
 *                 1 = the caller keeps its copy, as after ZPQUEUEPULL, and frees it with
 *                 DosFreeSeg on its handle;
 *                 2 = the element goes back to the front of its queue (with the same reservation
 *                 ID and time stamp) and the caller's copy is freed
 * Results: QueueOk; QueueBadName (a bad, unregistered or null name, a deleted queue's too);
 * QueueBadWaitFlag (a keep flag other than 0, 1 or 2); QueueNotRegistered (no such queue for a
 * session-form name, or no reservation of this process with that ID in the queue: never given, or
 * acknowledged already); QueueSystemFailure (the caller's copy could not be freed);
 * QueueSpaceUnavailable. */
uint16_t ZPQUEUEACKNOWLEDGE(const char *name, uint64_t reservation, uint16_t keepFlag);
/* Builds the queue space: called by name by the keeper thread in zorpd's process, with that
 * process's ID and the number of host sessions (low 8 bits used).  Not for clients. */
void INITQUEUES(uint16_t keeperPid, uint16_t sessions);

/* ---- Subcommand and exit handlers ---------------------------------------------------------- */

/* Two registries of named handlers with the same rules: subcommand handlers (ZPSUBCOM...), to
 * which programs send commands, and exit handlers (ZPEXIT...), hooks that the interpreter calls.
 * A handler is registered by module (a module name and a procedure name, resolved in whichever
 * process calls it, seen by every process) or by address (a procedure of the registering
 * process, seen only by that process and session, and removed when the process ends).  Names and
 * module names are stored as given and compared ignoring case.  A `dllname` argument that is
 * null or empty means "any module": the caller's own registration of the name first, else the
 * newest module registration of it. */

/* Result codes of the handler families. */
enum HandlerResult {
    HandlerOk = 0,                /* done */
    HandlerDuplicate = 10,        /* registered; other entries of the same name exist */
    HandlerNotRegistered = 30,    /* no matching entry (also: a null name or output); the register
                                   * calls: not registered, the caller (address) or the module
                                   * (module registration) already holds the name */
    HandlerDropDenied = 40,       /* the matching entry may not be dropped by this process */
    HandlerLoadFailed = 50,       /* the module cannot be loaded or lacks the procedure */
    HandlerNoMemory = 1002,       /* no room in the registry; nothing was registered */
    HandlerApiUnavailable = 1004, /* the library is not available: no zorpd for the instance */
    ExitUnresolved = 65535        /* ZPEXITEXECUTE: the exit handler cannot be found or resolved */
};

/* The registration block of ZPSUBCOMREGISTER and ZPEXITREGISTER, in the caller's memory; the
 * library copies what it needs.
 *   name      the handler's name
 *   dllname   module registration: the module's name or path (DosLoadModule, zphost.h); null or
 *             empty for an address registration
 *   dllproc   module registration: the procedure's name (found by its exact name or ignoring case)
 *   userArea  8 bytes of the caller's, kept and returned by the query calls
 *   procaddr  address registration: the handler (a ZpSubcomProc or ZpExitProc)
 *   drop      module registration: who may drop it: 0 = any process, 1 = only the registering
 *             process, any other value = no process; an address registration always has 1 */
typedef struct HandlerEntry {  /* registration block, in the caller's memory */
    struct HandlerEntry *next; /* ignored */
    const char *name, *dllname, *dllproc;
    unsigned char userArea[8];
    void *procaddr;                       /* address registration: the handler */
    uint16_t modhand, drop, Pid, Session; /* modhand, Pid, Session ignored */
} HandlerEntry;

/* A record of the subcommand registry as ZPSUBCOMDUMP hands it out (packed, 40 bytes), newest
 * first.  next, name, dllname and dllproc are far pointers (read them with ZpFarToPointer;
 * dllname and dllproc are 0 for an address registration); procaddr is the handler's address in
 * the registering process (address registration) or the one most recently resolved (module
 * registration, 0 until then); modhand 0 until dropped; drop as in HandlerEntry; Pid and Session
 * the registering process's host process ID and session.  The list is shared and read without
 * the library's lock: another process may change it meanwhile. */
typedef struct __attribute__((packed)) StoredHandlerEntry { /* a record of ZPSUBCOMDUMP's list */
    ZpFarPtr next, name, dllname, dllproc;
    unsigned char userArea[8];
    uint64_t procaddr;
    uint16_t modhand, drop, Pid, Session;
} StoredHandlerEntry;

/* Registers a subcommand handler (ZPSUBCOMREGISTER) or an exit handler (ZPEXITREGISTER) from the
 * block `entry` (see HandlerEntry): by module when entry->dllname is neither null nor empty,
 * otherwise by address.  Results: HandlerOk; HandlerDuplicate (registered; the name exists in
 * other entries); HandlerNotRegistered (the caller's own address registration, or a module
 * registration of the same module, already holds the name; also for a null block or name);
 * HandlerNoMemory; HandlerApiUnavailable. */
uint16_t ZPSUBCOMREGISTER(const HandlerEntry *entry);
/* Drops the newest entry of `name` (with module `dllname`, when not null or empty), as its drop
 * authority allows (see HandlerEntry.drop); older entries of the name are not considered.
 * Results: HandlerOk; HandlerNotRegistered; HandlerDropDenied; HandlerApiUnavailable. */
uint16_t ZPSUBCOMDROP(const char *name, const char *dllname);
/* Whether a handler `name` (of module `dllname`, or as the registries' comment says for none) is
 * registered: *registeredFlag receives 1 or 0 and, when found, userArea the entry's 8 bytes
 * (either output may be null, and is then not written).  Results: HandlerOk (registered);
 * HandlerNotRegistered; HandlerApiUnavailable (nothing written). */
uint16_t ZPSUBCOMQUERY(const char *name, const char *dllname, uint16_t *registeredFlag, unsigned char userArea[8]);
/* Resolves the subcommand handler `name` (module `dllname`, or any) in the calling process,
 * loading its module, without calling it.  Results: HandlerOk; HandlerNotRegistered;
 * HandlerLoadFailed; HandlerApiUnavailable. */
uint16_t ZPSUBCOMLOAD(const char *name, const char *dllname);
/* Calls the subcommand handler `name` (module `dllname`, or any) on the calling thread, after the
 * library has released its lock, as handler(handlerArg1, handlerArg2, handlerArg3) (see
 * ZpSubcomProc); the arguments are passed through unread, and the handler's value is stored in
 * *resultWord (when not null).  Results: HandlerOk (called); HandlerNotRegistered;
 * HandlerLoadFailed; HandlerApiUnavailable.  On a failure nothing is called and *resultWord is
 * not written.
 * Like ZPFUNCTIONCALL, each thread keeps the addresses it resolved until a handler registry
 * changes: a repeated execute takes no lock and does not write the entry's procaddr again (the
 * dump shows the address of the last execute or load that resolved it); a handler dropped before
 * an execute begins is never called by it. */
uint16_t ZPSUBCOMEXECUTE(const char *name, const char *dllname, void *handlerArg1, void *handlerArg2,
                         uint16_t *resultWord, void *handlerArg3);
/* With a null `headOut`: prints the subcommand registry on standard output, newest first, each
 * entry as four lines (name/procaddr, dllname/modhand, dllproc/drop, Session/Pid) between lines
 * of 50 full stops.  Otherwise stores the far pointer to the newest StoredHandlerEntry (0 for an
 * empty registry) in *headOut and prints nothing.  Results: HandlerOk, HandlerApiUnavailable
 * (nothing printed or stored). */
uint16_t ZPSUBCOMDUMP(ZpFarPtr *headOut);
/* The exit registry's ZPSUBCOMREGISTER. */
uint16_t ZPEXITREGISTER(const HandlerEntry *entry);
/* The exit registry's ZPSUBCOMDROP. */
uint16_t ZPEXITDROP(const char *name, const char *dllname);
/* The exit registry's ZPSUBCOMQUERY. */
uint16_t ZPEXITQUERY(const char *name, const char *dllname, uint16_t *registeredFlag, unsigned char userArea[8]);
/* Calls the exit handler `name` (module `dllname`, or any) on the calling thread, after the
 * library has released its lock, as handler(exitArg1, exitArg2) (see ZpExitProc), and returns
 * the handler's own value; ExitUnresolved (65535) when the handler cannot be found, loaded or
 * resolved, or the library is not available. */
uint16_t ZPEXITEXECUTE(const char *name, const char *dllname, void *exitArg1, void *exitArg2);
/* A subcommand handler: ZPSUBCOMEXECUTE's handlerArg1 to handlerArg3, in that order; its value
 * reaches the caller through resultWord.  An exit handler: ZPEXITEXECUTE's two arguments; its
 * value is ZPEXITEXECUTE's result. */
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
    ZpFarPtr module;    /* RegisterByModule: the module's name (upper-cased unless a path); otherwise null */
    ZpFarPtr procedure; /* RegisterByModule: the procedure's name, upper-cased; otherwise null */
    uint16_t kind;      /* RegisterByModule, RegisterByAddress, or the other kind value given */
    uint16_t owner;     /* 0xFFFF by module; otherwise the registering process's host ID (an
                           entry of another kind keeps it after that process has ended) */
} ZpFunctionListEntry;

/* selectorOut: receives the list's selector (null: 30, nothing done).  Results: 0; 20 the list
 * segment cannot be allocated; 30 null selectorOut; 60 the keeper is not reachable. */
uint16_t ZPFUNCTIONENTRYLIST(ZpSelector *selectorOut, uint16_t allocationFlags);

/* One subcommand or exit handler, newest registration first. */
typedef struct __attribute__((packed)) ZpHandlerListEntry {
    ZpFarPtr name;     /* as registered */
    ZpFarPtr dllname;  /* module registration: the module name as registered; null by address */
    ZpFarPtr dllproc;  /* module registration: the procedure name; null by address */
    uint16_t drop;     /* drop authority: 0 any process, 1 only the registering one, else none */
    uint16_t pid;      /* host process ID of the registering process */
    uint16_t session;  /* its host session number */
    uint16_t reserved; /* 0 */
} ZpHandlerListEntry;

/* ZPSUBCOMLIST lists the subcommand-handler registry, ZPEXITLIST the exit registry.
 * selectorOut: receives the list's selector (null: 30, nothing done).  Results: 0; 30 null
 * selectorOut; 1002 the list segment cannot be allocated; 1004 the keeper is not reachable. */
uint16_t ZPSUBCOMLIST(ZpSelector *selectorOut, uint16_t allocationFlags);
uint16_t ZPEXITLIST(ZpSelector *selectorOut, uint16_t allocationFlags);

/* One macro, in search-list order (the most recent addition first). */
typedef struct __attribute__((packed)) ZpMacroListEntry {
    ZpFarPtr name;     /* as stored: at most 254 characters (255 for one loaded from a file) */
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
    uint16_t keeperPid;     /* host process ID of the keeper's process */
    uint16_t sessions;      /* sessions of the queue space (session queues 0 to this number) */
    uint16_t segmentSize;   /* bytes committed to the queue segment (at most 64,000) */
    uint16_t createdQueues; /* queues created by name or with a generated name */
    uint32_t storeKiBInUse; /* KiB of the element store's pages in use (its chunks) */
    uint32_t storeKiBLimit; /* KiB the element store may use (ZORP_QUEUE_MEMORY) */
    uint16_t storeFull;     /* 1 when an add found the element store full since a record was freed */
    uint16_t reserved;
} ZpQueueSpaceInfo;

/* selectorOut: receives the list's selector; info (may be null) receives the queue space's
 * figures, also when the list cannot be made.  Results: 0; 4 the list segment cannot be
 * allocated (no selector or no memory left: *info is filled all the same); 5 null selectorOut
 * (nothing done); 1000 the queue space is not built (no keeper). */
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

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZORPAPI_H */

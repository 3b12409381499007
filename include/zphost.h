/*
 * zphost.h - the host layer: the operating-system services that ZORPAPI, ZORPINIT, ZPSUBCOM and
 * zorpd rely on, provided with real semantics across real Linux processes.
 *
 * Every service returns a 16-bit host result code (0 = success, the codes below otherwise) unless
 * its declaration says otherwise.  All services attach the calling process to the host instance on
 * first use (the instance is named by the environment variable ZORP_INSTANCE, default "default"),
 * except those that only read or set the process's own state: the fault injection calls
 * (ZpHostInjectFault, ZpHostKillPoint, ZpHostClearFaults), ZpHostInstanceName and
 * ZpHostReportNoKeeper.
 *
 * Host settings (environment variables, read by the host only):
 *   ZORP_INSTANCE   name of the host instance (letters, digits, '-', '_', '.'; at most 64 chars)
 *   ZORP_SHM_DIR    directory that holds the instance's shared-memory files, used as it is (default
 *                   /dev/shm/zorp-UID, made with mode 0700 on first use and refused, with a message
 *                   that names it, unless it is a directory of the user's own with mode 0700 and
 *                   not a symbolic link)
 *   ZORP_LIBPATH    colon-separated directories searched by DosLoadModule before the host's own
 *   ZORP_MSGPATH    colon-separated directories searched for message files
 *   ZORP_SESSIONS   "fs,windowed,graphical" session maxima of a new instance (default "16,16,16")
 *   ZORP_VERSION    "major.minor" host version of a new instance (default "20.0")
 *   ZORP_FAULTS     "Service:nth:code[,...]" faults injected into this process (see ZpHostInjectFault);
 *                   the code "kill" ends the process at that call ("KillPoint:5:kill")
 *   ZORP_DEBUG      "1": one line on stderr per failed module load and per attach without a keeper
 *   ZORP_QUEUE_MEMORY  bytes (K, M or G suffix) of the instance's element store, which holds its
 *                   queued elements (default 1G; see ZpHostStoreMap)
 *
 * Language: C99 or later, or C++11 or later, with the GCC attributes `packed` and `aligned`
 * (GCC and Clang).  Link with -lzphost (pkg-config zorpapi gives it).  Every function declared
 * here is exported from libzphost.so and nothing else is: adding a host export is declaring it
 * here, with a comment.
 */
#ifndef ZPHOST_H
#define ZPHOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Everything declared here is part of the library's interface, also for code built with
 * -fvisibility=hidden. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* ---- Selectors and far pointers ------------------------------------------------------------ */

typedef uint16_t ZpSelector; /* names a segment of 1 to 65,536 bytes; 0 is null */
typedef uint32_t ZpFarPtr;   /* offset in the low 16 bits, selector in the high 16 bits */

#define ZP_MAKEFAR(sel, off) ((ZpFarPtr)((((uint32_t)(uint16_t)(sel)) << 16) | (uint16_t)(off)))
#define ZP_SELECTOROF(p) ((ZpSelector)(((uint32_t)(p)) >> 16))
#define ZP_OFFSETOF(p) ((uint16_t)(((uint32_t)(p)) & 0xFFFFu))

/* The native address of a far pointer in the calling process; null for 0 and for a selector that
 * names no live segment. */
void *ZpFarToPointer(ZpFarPtr pointer);

/* ---- Host result codes --------------------------------------------------------------------- */

enum ZpHostResult {
    ZP_NO_ERROR = 0,                      /* success */
    ZP_ERROR_INVALID_FUNCTION = 1,        /* an unknown function or method code */
    ZP_ERROR_FILE_NOT_FOUND = 2,          /* no such file (or message file) */
    ZP_ERROR_PATH_NOT_FOUND = 3,          /* a directory of the path does not exist */
    ZP_ERROR_TOO_MANY_OPEN_FILES = 4,     /* no file handle left in the process */
    ZP_ERROR_ACCESS_DENIED = 5,           /* also: a segment that may not be given or got */
    ZP_ERROR_INVALID_HANDLE = 6,          /* a module, file or queue handle that names nothing */
    ZP_ERROR_NOT_ENOUGH_MEMORY = 8,       /* no selector, no page, or the shared-memory fs is full */
    ZP_ERROR_INVALID_ACCESS = 12,         /* a selector that names no live segment */
    ZP_ERROR_WRITE_FAULT = 29,            /* a write (or the close after it) failed */
    ZP_ERROR_READ_FAULT = 30,             /* a read failed */
    ZP_ERROR_SHARING_VIOLATION = 32,      /* a file opened with others denied */
    ZP_ERROR_INVALID_PARAMETER = 87,      /* a null, out-of-range or unknown argument */
    ZP_ERROR_INTERRUPT = 95,              /* the call was interrupted */
    ZP_ERROR_TOO_MANY_SEM_REQUESTS = 103, /* 65,535 nested takes of a fast-safe semaphore */
    ZP_ERROR_SEM_OWNER_DIED = 105,        /* the semaphore's owner died (see DosFSRamSemRequest) */
    ZP_ERROR_OPEN_FAILED = 110,           /* the open flags refuse a file that exists */
    ZP_ERROR_BUFFER_OVERFLOW = 111,       /* the caller's buffer is too small for the record */
    ZP_ERROR_DISK_FULL = 112,             /* no room left on the file's device */
    ZP_ERROR_SEM_TIMEOUT = 121,           /* a semaphore wait with a finite timeout ran out */
    ZP_ERROR_INVALID_LEVEL = 124,         /* an information level the service does not know */
    ZP_ERROR_MOD_NOT_FOUND = 126,         /* module not found or not loaded in this process */
    ZP_ERROR_PROC_NOT_FOUND = 127,        /* the module has no such procedure */
    ZP_ERROR_NEGATIVE_SEEK = 131,         /* a move of the file pointer outside 0 to 4 GiB - 1 */
    ZP_ERROR_NOT_OWNER = 288,             /* releasing a semaphore that the caller does not own */
    ZP_ERROR_DOSSUB_NOMEM = 311,          /* no room for a suballocation */
    ZP_ERROR_DOSSUB_BADBLOCK = 312,       /* freeing a block that was not suballocated */
    ZP_ERROR_MR_MSG_TOO_LONG = 316,       /* the message was cut to the buffer's length */
    ZP_ERROR_MR_MID_NOT_FOUND = 317,      /* no message of that number in the message file */
    ZP_ERROR_MR_UN_ACC_MSGF = 318,        /* the message file cannot be found or read */
    ZP_ERROR_QUE_DUPLICATE = 332,         /* a system queue of that name exists */
    ZP_ERROR_QUE_NO_MEMORY = 334,         /* the system queue is full */
    ZP_ERROR_QUE_INVALID_HANDLE = 337,    /* a queue handle that names no open queue */
    ZP_ERROR_QUE_EMPTY = 342,             /* a read without waiting found nothing */
    ZP_ERROR_QUE_NAME_NOT_EXIST = 343,    /* no system queue of that name */
    ZP_ERROR_INSTANCE = 1100,             /* the host instance cannot be attached (see stderr) */
    ZP_ERROR_TOO_MANY_PROCESSES = 1101,   /* every process slot of the instance is in use */
};

/* ---- Segments ------------------------------------------------------------------------------ */

/* Flags of DosAllocSeg and DosAllocHuge (and the allocationFlags of the library's list calls). */
#define ZP_SEG_GIVEABLE 0x0001u /* DosGiveSeg may add another process as a holder */
#define ZP_SEG_GETTABLE 0x0002u /* another process may become a holder with DosGetSeg */

/* Result codes of the segment services: 87 for a null output, 12 for a selector that names no live
 * segment, 5 when the caller does not hold it (free, resize, give) or it is not giveable (give) or
 * not gettable (get), 8 when no selector is left or the shared-memory file system is full (never a
 * signal), 87 when a give names a process that is not live.  Selectors 0, 1 and 0xFFFD-0xFFFF are
 * never issued; freed selectors are reused oldest first, never-used ones being given until more
 * than 64 freed ones wait.  Each process takes free selectors from the instance's free list 16 at
 * a time and hands the single segments it releases back 16 at a time (their pages with them), so
 * across processes "oldest" is the order of those hand-backs, up to 16 free selectors per process
 * may sit in its stash (still counted free, returned when the process ends), and up to 16 released
 * segments per process keep their pages until they are handed back.  A single segment of at most
 * 8 KiB that a process releases stays with that process instead, which takes it again itself,
 * oldest first, once more than 64 of them wait (or when no other selector is left): up to 80 such
 * segments per process keep their pages (at most 640 KiB), older ones being handed back as above.
 * A full file system makes the allocating process hand back all of its own at once.  Any process
 * of the instance may read a live segment through ZpFarToPointer; holding decides only how long
 * it lives.
 *
 * size 0 means 65,536.  The caller becomes the segment's only holder; the bytes start as 0.
 * Flags other than ZP_SEG_GIVEABLE and ZP_SEG_GETTABLE are ignored. */
uint16_t DosAllocSeg(uint16_t size, ZpSelector *selector, uint16_t flags);
/* Grows or shrinks a segment within 64 KiB; keeps its selector and (up to the smaller size) bytes.
 * The caller must hold it; a huge object's segments are not resized (5). */
uint16_t DosReallocSeg(uint16_t size, ZpSelector selector);
/* Ends the caller's hold (a handed access first, see ZpHostHandSeg); the segment is gone when it
 * has no holder. For a huge allocation's first selector, acts on all of its segments; another of
 * its selectors gives 5. */
uint16_t DosFreeSeg(ZpSelector selector);
/* Adds the live process `pid` as a holder of a giveable segment that the caller holds; the
 * recipient's selector is the same.  Giving to a process that already holds it changes nothing. */
uint16_t DosGiveSeg(ZpSelector selector, uint16_t pid, ZpSelector *recipientSelector);
/* Adds the caller as a holder of a gettable segment; fails for a selector that names none.  A
 * holder may get any segment it holds again (0, still one hold).  Another selector of a huge object
 * acts on the whole object. */
uint16_t DosGetSeg(ZpSelector selector);
/* DosGetSeg for memory that a library hands to its caller (a macro's image): the calling process
 * gets, beside any hold it has, a handed access of its own, which its next DosFreeSeg of the
 * object ends.  So a process that holds the segment anyway, or that gets and frees it again for
 * its own reasons meanwhile (the library dropping the macro whose image it handed out), keeps it
 * until the caller has freed it as well: the hold lasts while the process has either, and ends
 * with its end in any case.  A second call while the access lasts changes nothing.  Results as
 * DosGetSeg's. */
uint16_t ZpHostHandSeg(ZpSelector selector);
/* The size in bytes (1 to 65,536) of a live segment; 12 for none, 87 for a null output. */
uint16_t DosSizeSeg(ZpSelector selector, uint32_t *size);
/* Moves the hold of process `fromPid` on a segment to process `toPid` in one step (for a huge
 * object's selector, on the whole object): afterwards `toPid` holds it and `fromPid` does not.  Any
 * process of the instance may move a hold between two of its processes; `fromPid` may be dead and
 * not yet ended (its holds still count), `toPid` must be live.  The recipient is added before the
 * giver is removed, so the segment stays live throughout.  Moving to the holder itself, or to a
 * process that holds it already, leaves that single hold.  12 for a selector that names no live
 * segment, 5 when `fromPid` is no attached process or does not hold it, 87 when `toPid` is not
 * live (nothing changes in these cases). */
uint16_t ZpHostMoveHold(ZpSelector selector, uint16_t fromPid, uint16_t toPid);
/* `count` full segments of 65,536 bytes plus one of `partialSize` bytes (none when 0); segment k
 * has selector first + k * (1 << shift). `maxCount` is accepted for compatibility (0 = count).
 * No segment at all -> 87.  The shift is 3. */
uint16_t DosAllocHuge(uint16_t count, uint16_t partialSize, ZpSelector *selector, uint16_t maxCount, uint16_t flags);
/* The selector shift of huge allocations and of values that span segments (3); 87 for null. */
uint16_t DosGetHugeShift(uint16_t *shift);

/* Suballocation inside one segment: flags 1 prepares `size` bytes (0 = 65,536), flags 0 extends
 * the managed area to `size`.  Blocks are aligned to 8 bytes and never move.  The first 8 bytes
 * of the segment are the suballocator's; callers serialise their use of one segment.
 * 12 = no live segment; 87 = a size of 0 or beyond the segment, an area made smaller, another
 * flag, or a segment not prepared; 311 = no free block large enough; 312 = freeing a block that
 * is misaligned, outside the area or overlaps free space. */
uint16_t DosSubSet(ZpSelector selector, uint16_t flags, uint16_t size);
uint16_t DosSubAlloc(ZpSelector selector, uint16_t *offset, uint16_t size);
uint16_t DosSubFree(ZpSelector selector, uint16_t offset, uint16_t size);

/* ---- Processes, threads, sessions ---------------------------------------------------------- */

typedef struct ZpPidInfo {
    uint16_t pid;       /* host process ID: never 0 or 0xFFFF, unique among live processes */
    uint16_t tid;       /* host thread ID within the process */
    uint16_t parentPid; /* host process ID of the parent, 0 when it is not attached */
} ZpPidInfo;
/* Thread IDs count from 1 in each process.  On an exit thread the dead process's IDs show.
 * 87 for a null output. */
uint16_t DosGetPID(ZpPidInfo *info);

/* The per-process information block (in the segment DosGetInfoSeg names; packed, 16 bytes). */
typedef struct ZpLocalInfo {
    uint16_t pid;       /* byte 0 */
    uint16_t parentPid; /* byte 2 */
    uint16_t priority;  /* byte 4 */
    uint16_t tid;       /* byte 6: the calling thread */
    uint16_t session;   /* byte 8: host session number, 1 to the session maximum */
    uint16_t reserved[3];
} ZpLocalInfo;

/* The system-wide information block (packed, 16 bytes). */
typedef struct ZpGlobalInfo {
    uint8_t majorVersion;
    uint8_t minorVersion;
    uint8_t maxFullScreenSessions;
    uint8_t maxWindowedSessions;
    uint8_t maxGraphicalSessions;
    uint8_t hugeShift;
    uint8_t reserved[10];
} ZpGlobalInfo;

/* The selectors of the system-wide block and of the calling thread's per-process block (87 for a
 * null output).  The per-process block is a segment of the thread, made on first use and freed
 * when the thread ends.  Sessions are Linux sessions (getsid), numbered on first sight from 1; the
 * number of them is the full-screen maximum, plus the windowed and graphical maxima when the
 * version is above 10.0 (at most 255); a number is given again once no live process has it (a
 * Linux session keeps its number while it has none and it is not needed; a reuse is reported by
 * ZpHostTakeReusedSessions), and an attach that finds every number in use fails with 1100. */
uint16_t DosGetInfoSeg(ZpSelector *globalSelector, ZpSelector *localSelector);

/* The thread that exit routines of a dead process run on has this thread ID. */
#define ZP_EXIT_THREAD_ID 0xFFFFu

typedef void ZpThreadProc(void *argument);
/* Starts a thread and gives its host thread ID (the new thread has it before this returns).
 * stackSize 0 = the host's default; any other size is raised to at least 256 KiB, what a thread
 * that loads modules or formats text needs.  87 for a null procedure or tid; 8 when Linux has no
 * room for another thread. */
uint16_t DosCreateThread(ZpThreadProc *procedure, void *argument, uint16_t *tid, uint32_t stackSize);
/* Sleeps at least `milliseconds` (0 gives up the processor once). */
uint16_t DosSleep(uint32_t milliseconds);

/* ---- Exit lists ---------------------------------------------------------------------------- */

typedef void ZpExitRoutine(uint16_t terminationCode);
#define ZP_EXLST_ADD 1u /* add the routine (never twice); 0x81 adds the same way */
#define ZP_EXLST_REMOVE 2u
#define ZP_EXLST_EXIT 3u /* an exit routine reports that it has finished */
/* Termination codes handed to exit routines. */
#define ZP_TC_EXIT 0u   /* the process exited */
#define ZP_TC_KILLED 3u /* the process died of a signal, or its end was not seen */
/* The routine must be an exported symbol of a shared library: it is run after the process's
 * death, in another process, with the dead process's identity (DosGetPID, DosGetInfoSeg), at least
 * once, in the order the routines were added; the last process of an instance that exits normally
 * runs its own routines at its exit.  The function code's high byte (the order) is ignored.
 * 1 = an unknown function code; 87 = a null routine, one that is not an exported symbol of a shared
 * library (a program's own function), or removing one that is not in the list; 8 = the list (16
 * routines) is full.  Adding one that is already in the list changes nothing (0); code 3 returns
 * 0 and does nothing, the routine then simply returns. */
uint16_t DosExitList(uint16_t functionCode, ZpExitRoutine *routine);

/* ---- Semaphores and signals ---------------------------------------------------------------- */

/* The fast-safe RAM semaphore.  Initialise with every byte 0 and `size` = sizeof(ZpFSRamSem). */
typedef struct ZpFSRamSem {
    uint16_t size;
    uint16_t ownerPid; /* written only while held */
    uint16_t ownerTid;
    uint16_t count;  /* nested takes of the owner */
    uint16_t client; /* not used by the host */
    uint16_t reserved;
    uint32_t state;                                      /* host's own: initialisation state, the owner's process */
    unsigned char mutex[40] __attribute__((aligned(8))); /* a process-shared robust mutex */
} ZpFSRamSem;
/* timeout in ms: -1 (any negative value) = no limit, 0 = only if it is free now.  The owning
 * thread may take it again (count + 1, at most 65,535: then 103).  A take that finds its owner
 * dead (killed, exited or exec'd while holding it) becomes the owner with count 1 and returns 0,
 * once the dead owner's process has wholly ended (its files closed, its file locks gone), waiting
 * for that at most 1 s and never beyond the time limit.
 * Results: 0; 121 when the time limit ran out; 87 for a null or misaligned record; 105 only for a
 * mutex left unrecoverable by a foreign writer. */
uint16_t DosFSRamSemRequest(ZpFSRamSem *semaphore, int32_t timeout);
/* Releases one take of the calling thread (count - 1; free at 0); 288 when the caller does not
 * own it, and nothing changes. */
uint16_t DosFSRamSemClear(ZpFSRamSem *semaphore);

/* 32-bit RAM semaphores: futex words in shared memory, 4-byte aligned, 0 = clear (the host keeps
 * a generation count in the upper bits: treat the word as opaque).  DosSemClear releases every
 * waiter; DosSemWait returns once the semaphore has been clear at least once since it began, so a
 * clear followed at once by another set still releases every waiter.  DosSemRequest waits until
 * it is clear and sets it (a mutex without an owner: anyone may clear it).
 * timeout in ms: negative = no limit, 0 = do not wait.  A wait returns 0 when it was released;
 * 121 when a finite timeout ran out; 87 for a null or misaligned word.  Waits are not ended by
 * signal handlers: an interrupted wait goes on with the time that is left. */
uint16_t DosSemSet(uint32_t *semaphore);
uint16_t DosSemClear(uint32_t *semaphore);
uint16_t DosSemRequest(uint32_t *semaphore, int32_t timeout);
uint16_t DosSemWait(uint32_t *semaphore, int32_t timeout);
/* DosSemClear in two steps, so that a caller can clear a semaphore under a lock of its own and
 * wake its waiters once it has let go of that lock (a waiter woken while the clearer still holds
 * the lock it needs next would only wait again for the lock).  ZpHostSemClearLater clears as
 * DosSemClear does, without waking anyone: 0, and in *wake 1 when a thread may wait on it (else
 * 0); 87 for a null or misaligned word or a null `wake`.  ZpHostSemWake then wakes every waiter
 * of the word: 0, or 87.  The word may have been reused since: a waiter woken for nothing looks
 * again and sleeps on.  A caller that dies between the two steps leaves the waiters asleep until
 * their time limit runs out (they then find the semaphore cleared) or the next clear: only waits
 * with a finite time limit should rely on a clear made in two steps. */
/* DosSemWait that a signal may end, as mq_receive is ended: when a handler that was installed
 * without SA_RESTART runs during the wait, it returns 95 (ZP_ERROR_INTERRUPT); after a handler with
 * SA_RESTART the wait goes on.  Counted as DosSemWait by the fault injection. */
uint16_t ZpHostSemWaitInterruptible(uint32_t *semaphore, int32_t timeout);
uint16_t ZpHostSemClearLater(uint32_t *semaphore, uint16_t *wake);
uint16_t ZpHostSemWake(uint32_t *semaphore);

/* 1 = hold the termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) of the process, 0 = let them
 * through again; holds of all threads nest, and a held signal is delivered when the last hold
 * ends.  Holding and letting go are counter updates, not system calls.  Only signals whose
 * disposition was the default when the process attached are held: a handler the application
 * installed is left alone.  87 for another action or a release without a hold. */
uint16_t DosHoldSignal(uint16_t action);

/* ---- Date and time ------------------------------------------------------------------------- */

typedef struct __attribute__((packed)) ZpDateTime {
    uint8_t hours, minutes, seconds, hundredths;
    uint8_t day, month;
    uint16_t year;
    int16_t timezone; /* minutes, local time minus UTC */
    uint8_t weekday;  /* 0 = Sunday */
} ZpDateTime;
/* The local date and time; 87 for a null output. */
uint16_t DosGetDateTime(ZpDateTime *dateTime);

/* ---- Modules ------------------------------------------------------------------------------- */

/* A name with a '/' is a path.  A path with a lower-case letter is loaded exactly as written; a
 * path in capitals alone is tried as written and, when no file has that path, each component is
 * matched without regard to case, and the one file that matches is loaded (126 when none or
 * several do).  Otherwise ZORP_LIBPATH, then the directory of libzphost.so, are searched for
 * name.so or libname.so, letters compared without regard to case.  The failing module's name is
 * copied to failName (when not null).  Handles are per process. */
uint16_t DosLoadModule(char *failName, uint16_t failNameLength, const char *name, uint16_t *module);
/* The handle of a module that this process has loaded (by the same name or path); 126 when it is
 * not loaded. */
uint16_t DosGetModHandle(const char *name, uint16_t *module);
/* Only symbols that the module itself defines, never those of its dependencies: the exact name
 * first, then a name equal to it ignoring case. */
uint16_t DosGetProcAddr(uint16_t module, const char *procedure, void **address);
/* Ends one load of the module in this process (the library itself stays mapped); 6 for an
 * invalid handle. */
uint16_t DosFreeModule(uint16_t module);

/* ---- Files --------------------------------------------------------------------------------- */

/* Handles are per process; DosRead, DosWrite and DosPutMessage also take the standard streams 0 to
 * 2.  Every other number gives 6.  Descriptors are close-on-exec.
 * openFlags: low nibble for an existing file (1 = open, 2 = replace, 0 = fail with 110), high
 * nibble for a missing one (1 = create, 0 = fail with 2).  openMode: bits 0-2 access (0 read,
 * 1 write, 2 read-write), bits 4-6 sharing: 1 = deny read-write, an exclusive flock taken without
 * waiting; 2 to 4 (and 0) a shared one; so a file held deny read-write refuses every other DosOpen,
 * and is refused while another DosOpen holds it, with 32.  Other mode bits (fail-errors,
 * write-through, ...) and the attributes are accepted and have no effect.  A created or replaced
 * file gets `initialSize` bytes.  action receives 1 = existed, 2 = created, 3 = replaced.
 * Only regular files are opened: a directory, FIFO, device or socket gives 5, and is neither read
 * nor written nor waited for (the open never blocks), so a save writes an existing regular file
 * or a new one.
 * 87 for a null name or output or an unknown flag value; 2 file not found, 3 path not found, 5
 * access denied (also a file that is not a regular file), 4 too many open files. */
uint16_t DosOpen(const char *name, uint16_t *handle, uint16_t *action, uint32_t initialSize, uint16_t attributes,
                 uint16_t openFlags, uint16_t openMode, uint32_t reserved);
/* openFlags: one value of each nibble, or'ed. */
#define ZP_OPEN_IF_EXISTS_FAIL 0x0000u
#define ZP_OPEN_IF_EXISTS_OPEN 0x0001u
#define ZP_OPEN_IF_EXISTS_REPLACE 0x0002u
#define ZP_OPEN_IF_MISSING_FAIL 0x0000u
#define ZP_OPEN_IF_MISSING_CREATE 0x0010u
/* openMode: one access, one sharing, and any of the accepted bits without effect, or'ed. */
#define ZP_OPEN_ACCESS_READ 0x0000u
#define ZP_OPEN_ACCESS_WRITE 0x0001u
#define ZP_OPEN_ACCESS_READWRITE 0x0002u
#define ZP_OPEN_DENY_READWRITE 0x0010u
#define ZP_OPEN_DENY_WRITE 0x0020u
#define ZP_OPEN_DENY_READ 0x0030u
#define ZP_OPEN_DENY_NONE 0x0040u
#define ZP_OPEN_FAIL_ERRORS 0x2000u
#define ZP_OPEN_WRITE_THROUGH 0x4000u
uint16_t DosClose(uint16_t handle);
uint16_t DosRead(uint16_t handle, void *buffer, uint16_t count, uint16_t *bytesRead);
uint16_t DosWrite(uint16_t handle, const void *buffer, uint16_t count, uint16_t *bytesWritten);
/* method 0 = from the start, 1 = from the current position, 2 = from the end (1 for another);
 * a target outside 0 to 4 GiB - 1 gives 131 and leaves the position as it was. */
uint16_t DosChgFilePtr(uint16_t handle, int32_t distance, uint16_t method, uint32_t *newPosition);
/* level 1: 22 bytes; the 32-bit end-of-data size at bytes 12-15, the allocated size at 16-19.
 * Dates and times are in the packed form ((year - 1980) << 9 | month << 5 | day, hour << 11 |
 * minute << 5 | second / 2); Linux keeps no creation time here, so it is the last write's.
 * 124 for another level, 111 for a buffer under 22 bytes. */
typedef struct __attribute__((packed)) ZpFileStatus {
    uint16_t creationDate, creationTime;
    uint16_t accessDate, accessTime;
    uint16_t writeDate, writeTime;
    uint32_t fileSize;       /* byte 12: end of data */
    uint32_t allocationSize; /* byte 16 */
    uint16_t attributes;     /* byte 20: ZP_FILE_READONLY */
} ZpFileStatus;
#define ZP_FILE_READONLY 0x0001u
uint16_t DosQFileInfo(uint16_t handle, uint16_t level, void *buffer, uint16_t bufferSize);
/* 32 while the file is open through DosOpen (in any process). */
uint16_t DosDelete(const char *name, uint32_t reserved);

/* ---- System queues ------------------------------------------------------------------------- */

#define ZP_QUE_FIFO 0u
#define ZP_QUE_LIFO 1u
typedef struct ZpQueueResult {
    uint16_t pid;     /* host process ID of the writer */
    uint16_t request; /* the element's request word */
} ZpQueueResult;
/* Named queues, owned by the creating process and deleted with it; from the owner's death on,
 * before it has been ended, its queues are already gone for opening (343) and writing (337),
 * except to its own exit routines.  A queue holds at least 65,536 elements; writing to a full
 * one gives 334.
 * Names begin with "\QUEUES\" and have at most 127 bytes; letters a-z and A-Z are the same in
 * names.  A null or ill-formed name, a null output, an order other than FIFO/LIFO -> 87; a name
 * that exists -> 332; no such queue -> 343; every queue of the instance (64) in use, no room in the
 * shared-memory directory or 4,096 handles open in the process -> 334; a closed or unknown handle,
 * a handle of a deleted queue, or a read by any process but the owner -> 337.  Handles are per
 * process (a forked child has none).  Closing the handle DosCreateQueue gave deletes the queue;
 * closing any other handle, even one of a deleted queue, just releases it.  The priority is
 * carried and returned, not sorted by. */
uint16_t DosCreateQueue(uint16_t *queue, uint16_t order, const char *name);
uint16_t DosOpenQueue(uint16_t *ownerPid, uint16_t *queue, const char *name);
uint16_t DosWriteQueue(uint16_t queue, uint16_t request, uint16_t length, ZpFarPtr buffer, uint8_t priority);
/* elementCode 0 = the first element (no other code: 87); wait 0 = wait until there is one (or
 * the queue is deleted: 337), 1 = return 342 at once.  `priority` may be null; `semaphore` is not
 * used.  The result's pid is the writer's host process ID. */
uint16_t DosReadQueue(uint16_t queue, ZpQueueResult *result, uint16_t *length, ZpFarPtr *buffer, uint16_t elementCode,
                      uint8_t wait, uint8_t *priority, uint32_t semaphore);
uint16_t DosCloseQueue(uint16_t queue);

/* ---- Messages ------------------------------------------------------------------------------ */

/* Message `number` of the message file `fileName` (a name with '/' is a path; otherwise found
 * beside the program, then on ZORP_MSGPATH), with %1 to %9 replaced by the insertion texts (at
 * most 9; 87 for more or for a null one), at most bufferLength bytes (not NUL-terminated).
 * Message file format: a text file; a message begins with a line "ZRPnnnn: text" (a three-letter
 * or -digit component prefix, the four-digit number, a colon and one optional space) and goes on
 * over the following lines up to the next line of that form; each of its lines ends in "\n";
 * blank lines at its end and lines before the first message are not part of any message.
 * Results: 0; 316 the message was cut to the buffer; 317 no such message; 318 the file cannot be
 * found or read.  With 317 and 318 the buffer receives a line that says so. */
uint16_t DosTrueGetMessage(const char *const *insertions, uint16_t insertionCount, char *buffer, uint16_t bufferLength,
                           uint16_t number, const char *fileName, uint16_t *messageLength);
/* Writes `length` bytes of `message` to a file handle (2 = standard error). */
uint16_t DosPutMessage(uint16_t handle, uint16_t length, const char *message);

/* ---- The element store's file ------------------------------------------------------------- */

/* The instance's element store, where the library keeps queued elements: one shared-memory file of
 * the instance, mapped whole by every process that asks, at the same size in each.  The process
 * that makes the file sizes it: `headerBytes` plus the host setting ZORP_QUEUE_MEMORY (bytes, with
 * an optional K, M or G suffix, powers of 1024; default 1G; at least 1M, at most 16G); the file is
 * sparse and its pages exist only while reserved.  It is removed with the instance's files.
 * ZpHostStoreMap: 0, the base address and the size in bytes (the same on every call); 87 for a
 * null output; 8 when it cannot be made or mapped; 1100.
 * ZpHostStoreReserve: gives the range [offset, offset + length) pages of its own: 0; 8 when the
 * file system cannot hold them and still keep 1 MiB free (room for the segments that pulls make);
 * 87 outside the file or before ZpHostStoreMap.
 * ZpHostStoreRelease: gives the range's pages back (its bytes read as 0 afterwards): 0; 87 as
 * above; 8 when the file system refuses. */
uint16_t ZpHostStoreMap(uint64_t headerBytes, void **base, uint64_t *size);
uint16_t ZpHostStoreReserve(uint64_t offset, uint64_t length);
uint16_t ZpHostStoreRelease(uint64_t offset, uint64_t length);

/* ---- Module shared data -------------------------------------------------------------------- */

typedef void ZpModuleDataInit(void *data, void *context);
/* The instance's one copy of the shared data named `name` (`size` bytes, 0 = 65,536).  The first
 * process that asks for it while it does not exist creates it, runs `init` on it before any other
 * process can see it, and gets *first = 1; every caller becomes a holder (DosFreeSeg lets go, and
 * the data are gone when the last holder has let go).  The process holds it (also when an exit
 * routine loads the module); a forked child holds what its parent held.  87 for a null, empty or
 * too long (64 bytes or more) name or a null output; 8 when 64 names are in use or no memory is
 * left.  A later caller with another size gets the existing data.  If the creator dies while it
 * initialises, the next caller creates the data afresh. */
uint16_t ZpHostModuleData(const char *name, uint16_t size, ZpModuleDataInit *init, void *context, ZpSelector *selector,
                          uint16_t *first);

/* ---- Process ends and instance administration ---------------------------------------------- */

/* Attaches explicitly (every service attaches implicitly and returns these codes too): 1100 when
 * the instance cannot be attached (files of another user, another layout version, a bad instance
 * name, every session number in use; the reason is printed once on stderr), 1101 when all 511
 * process slots are in use (a 512th holds for the instance itself), 8 when the shared-memory directory has no room for a new instance.
 * The first process creates the instance; a normal exit of the last live process removes every
 * file of it, unless the instance is kept (ZpHostSetKept).  A forked child is a new process that attaches on its first call. */
uint16_t ZpHostAttach(void);
/* Ends every dead process of the instance once: claims it, runs its exit list, releases its holds,
 * deletes its system queues and frees its process ID; returns when the ends that other threads of
 * this process have in progress are done too.  *ended receives how many this call ended. */
uint16_t ZpHostEndDeadProcesses(uint16_t *ended);
/* Starts ending the dead processes of the instance on a thread of the calling process and returns
 * at once (a thread that is already at it looks again instead).  For callers that notice a death
 * while they hold locks that the dead process's exit routines take. */
uint16_t ZpHostRepairInBackground(void);
/* Runs the reaper on a thread of the calling process until ZpHostStopReaper (it wakes on the
 * processes' pidfds and scans every 5 ms).  Starting it twice is harmless. */
uint16_t ZpHostStartReaper(void);
uint16_t ZpHostStopReaper(void);
/* Waits until host process `pid` has been ended (timeout in ms, -1 = no limit); 121 on timeout.
 * The waiter ends the process itself when it is dead and nobody else is ending it.  A pid that
 * names no attached process gives 0 at once; the caller's own pid gives 87. */
uint16_t ZpHostWaitEnded(uint16_t pid, int32_t timeout);
/* 1 while host process `pid` is attached, alive and not exiting (its normal exit has not begun and
 * it has not called ZpHostBeginExit); otherwise 0, also when the caller cannot attach. */
uint16_t ZpHostProcessAlive(uint16_t pid);
/* The calling process is about to exit: from now on ZpHostProcessAlive reports it as gone, while it
 * still lives and holds what it holds.  A server calls it before it stops serving. */
uint16_t ZpHostBeginExit(void);
/* The session numbers that were given to another Linux session (their previous one had no live
 * process left) since any process last asked: bit n % 32 of reused[n / 32] for number n.  Each
 * reuse is reported once, to one caller.  Returns how many are reported; with a null array,
 * how many are waiting to be, taking none. */
uint16_t ZpHostTakeReusedSessions(uint32_t reused[8]);
/* Takes the instance's daemon lock (held until the process ends); 5 when another live process
 * holds it. */
uint16_t ZpHostDaemonLock(void);
/* How the calling process's attach found the instance: *made = 1 when that attach made it (no
 * process had it in memory), else 0; *replacedLayout = the layout version of an instance made by
 * another build that the attach removed first, its processes all gone (0 when none; 0xFFFFFFFF
 * when its version could not be read).  0, 87 for a null output, or the code of a failed attach. */
uint16_t ZpHostInstanceOrigin(uint16_t *made, uint32_t *replacedLayout);
/* How many processes hold a segment (0 when it is not live). */
uint16_t ZpHostSegmentHolders(ZpSelector selector, uint16_t *holders);
/* How many processes are attached (live and not yet ended). */
uint16_t ZpHostLiveProcesses(uint16_t *count);
/* The instance's use of its tables, for tests and status tools:
 *   processes      process slots in use: attached processes not yet ended (dead ones too, until
 *                  some process ends them)
 *   sessions       host session numbers that a process not yet ended has
 *   segmentsInUse  selectors that name a live segment (each selector of a huge object counts)
 *   segmentsFree   selectors that an allocation can still take
 *   instanceHolds  objects held by the instance itself (see ZpHostPassHoldsToInstance)
 * Selectors in processes' stashes count as free.  While no allocation, release or end of a process
 * is under way, segmentsInUse + segmentsFree is 65,531 (selectors 2 to 0xFFFC).
 * 87 for a null output. */
typedef struct ZpHostCounts {
    uint32_t processes;     /* live attached processes (process slots in use) */
    uint32_t sessions;      /* host session numbers in use */
    uint32_t segmentsInUse; /* selectors that name a live segment (a huge object counts each) */
    uint32_t segmentsFree;  /* selectors that can still be allocated */
    uint32_t instanceHolds; /* objects that the instance itself holds (a kept instance, between
                               the end of its keeper's process and the next keeper) */
} ZpHostCounts;
uint16_t ZpHostQueryCounts(ZpHostCounts *counts);

/* ---- Kept instances ------------------------------------------------------------------------ */

/* A kept instance outlives its processes: the normal exit of its last process leaves its files
 * (and all it holds) in place, and the holds that its keeper's process passes to the instance
 * itself live on until a later process takes them up (or the instance is removed).  The mark
 * lives with the instance; 0 (1100 when the instance cannot be attached). */
uint16_t ZpHostSetKept(uint16_t kept);
/* 1 when the calling process's instance is marked kept; 0 when not, or when it cannot attach. */
uint16_t ZpHostInstanceKept(void);
/* Passes the holds of the calling process to the instance itself (called by an exit routine,
 * it acts for the ending process): each object stays live throughout.  What no other process
 * could get (a segment allocated without ZP_SEG_GETTABLE, such as the information blocks) and
 * module data segments stay the process's (their release as usual), except the module data
 * listed in moduleData.  *passed
 * receives how many objects were passed.  87 for a null output, or a null list with a count. */
uint16_t ZpHostPassHoldsToInstance(const ZpSelector *moduleData, uint16_t count, uint32_t *passed);
/* The calling process takes over every hold of the instance itself: *taken objects.  87 for a
 * null output. */
uint16_t ZpHostTakeInstanceHolds(uint32_t *taken);
/* The instance lets go of its own hold on an object (the object is gone when nobody else holds
 * it): 0; 12 for a selector that names no live segment; 5 when the instance does not hold it. */
uint16_t ZpHostReleaseInstanceHold(ZpSelector selector);
/* Removes the files of the instance named by ZORP_INSTANCE in the shared-memory directory, and
 * with them everything it holds, without attaching to it (the caller must not be attached).
 * Refused with 5 while a process is attached to it, unless `force` is 1: then its processes keep
 * what they have mapped, and a later attach makes a new instance.  0; 2 when the instance has no
 * files; 1100 for a bad instance name or files that cannot be opened. */
uint16_t ZpHostRemoveInstance(uint16_t force);

/* ---- Fault injection ----------------------------------------------------------------------- */

/* Makes the nth call (1 = the next) of `service` ("DosAllocSeg", "DosGiveSeg", ...) in the calling
 * process fail with `code`, doing nothing else.  nth 0 removes the fault of that service.  A fault
 * fires once.  The services counted so: the segment, file, system-queue, module, semaphore and
 * signal services, DosGetInfoSeg, DosGetPID, DosGetDateTime, DosSleep, DosCreateThread,
 * DosExitList, DosPutMessage, DosTrueGetMessage, ZpHostModuleData, ZpHostMoveHold and KillPoint.
 * 87, and nothing armed, for a null name or any other (a misspelled one too); an item of
 * ZORP_FAULTS that names another service is ignored with a line on standard error when the
 * process first calls the host.
 * The code ZP_FAULT_KILL (written "kill" in ZORP_FAULTS) is an action, not a failure: the nth call
 * ends the calling process with SIGKILL, as a crash at that very step would.  With the service
 * "KillPoint" it counts the numbered kill points (ZpHostKillPoint) that the process passes, so
 * "KillPoint:5:kill" ends the process at the fifth step of whatever change it is making. */
#define ZP_FAULT_KILL 0xFFFFu
uint16_t ZpHostInjectFault(const char *service, uint32_t nth, uint16_t code);
/* A numbered step of a change of shared state (the library places one between every two writes
 * of a registry update); counted as a call of the service "KillPoint", it does nothing unless a
 * fault with ZP_FAULT_KILL is armed for it.  `point` names the step in the caller's code. */
void ZpHostKillPoint(uint16_t point);
void ZpHostClearFaults(void);

/* ---- Status, process ends and diagnostics (for zorpd, zorpctl and the library) ------------- */

/* The name of the calling process's host instance (ZORP_INSTANCE, default "default"), as the host
 * uses it.  The text is the host's and lives as long as the process. */
const char *ZpHostInstanceName(void);

/* The Linux process ID of host process `pid`, which must be attached (live, or dead and not yet
 * ended).  0; 87 for a null output or a pid that names no attached process. */
uint16_t ZpHostLinuxPid(uint16_t pid, int32_t *linuxPid);

/* What ending one dead process released, told to the observer of the process that ended it. */
typedef struct ZpProcessEnd {
    uint16_t pid;              /* its host process ID (free again by now) */
    uint16_t session;          /* its host session number */
    int32_t linuxPid;          /* its Linux process ID */
    uint16_t terminationCode;  /* ZP_TC_EXIT or ZP_TC_KILLED */
    uint16_t exitRoutines;     /* exit routines run for it (0 when they were skipped) */
    uint32_t segmentsReleased; /* segments (huge objects count once) it still held */
    uint16_t queuesDeleted;    /* system queues it owned, deleted with it */
    uint16_t wasDaemon;        /* 1 when it held the daemon lock (a zorpd) */
} ZpProcessEnd;
typedef void ZpProcessEndObserver(const ZpProcessEnd *end, void *context);
/* Makes `observer` (null: none) be called, with `context`, after each dead process that a thread
 * of the calling process ends (the reaper thread, ZpHostEndDeadProcesses, the repair at attach,
 * ZpHostWaitEnded), on that thread: it should return promptly and must not wait for another
 * process.  One observer per process; a later call replaces it.  The observer is set before the
 * call attaches (so it hears of the ends of the repair that attaching starts); 0, or the code of
 * a failed attach. */
uint16_t ZpHostObserveProcessEnds(ZpProcessEndObserver *observer, void *context);

/* For the holder of the daemon lock (ZpHostDaemonLock): the last daemon of the instance that died
 * without stopping (killed, or crashed), whichever process ended it, and forgets it; *pid = 0 when
 * there was none.  0; 5 when the caller does not hold the daemon lock; 87 for a null output. */
uint16_t ZpHostPreviousDaemon(uint16_t *pid, int32_t *linuxPid);

/* Called by the library when an attach found no keeper (the keeper queue cannot be opened or
 * written, or the queue space was not built in time); `detail` says which (may be null).  With
 * the host setting ZORP_DEBUG=1 the host writes one line naming the instance to standard error;
 * otherwise it does nothing.  Failed module loads (DosLoadModule) are reported the same way,
 * with the module's name, each place looked in and the loader's error. */
void ZpHostReportNoKeeper(const char *detail);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZPHOST_H */

// The instance's files: where they live, who may open them, how the control region is created,
// checked and mapped, and how the instance is removed when its last process exits.
//
// They live in a directory of the user's own, /dev/shm/zorp-UID (made 0700 and checked before
// each attach: a directory of the user's, mode 0700, not a symbolic link), so that another user
// cannot plant a file under one of their predictable names; ZORP_SHM_DIR names another directory,
// which is used as it is.  Every file is opened without following links and refused when it is
// not a regular file of the user.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "host/control.h"
#include "host/descriptors.h"
#include "host/instance.h"

namespace zphost {
namespace {

int g_arenaFd = -1;
InstanceOrigin g_origin;
// The settings in force for the attached instance (read again at each attach), so that a later
// change of the environment never makes this process touch another instance's files.
std::string g_instance, g_shmDir;

// Why an instance of another layout is refused: RemoveStaleInstance removes it once no process
// of it is attached.
constexpr const char *WhileAttached =
    "; refusing to attach while processes of it are attached (once none is, the next attach removes it)";
constexpr const char *ChooseAnotherPlace =
    "; choose another directory for the instance files with ZORP_SHM_DIR (for instance your runtime "
    "directory, $XDG_RUNTIME_DIR)";

std::string DefaultShmDirectory() { return "/dev/shm/zorp-" + std::to_string(geteuid()); }

std::string ShmDirectory() {
    if (!g_shmDir.empty()) return g_shmDir;
    const char *dir = getenv("ZORP_SHM_DIR");
    return dir && *dir ? dir : DefaultShmDirectory();
}

std::string Octal(unsigned mode) {
    char text[8];
    snprintf(text, sizeof text, "0%03o", mode);
    return text;
}

// The default directory, made when missing; false (with the reason on stderr) when it is not a
// directory of the user's own that nobody else may enter.
bool CheckOwnDirectory(const std::string &dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) || lstat(dir.c_str(), &st) != 0) {
            ReportInstanceProblem("zorp: cannot make the directory " + dir + ": " + strerror(errno) +
                                  ChooseAnotherPlace);
            return false;
        }
        // Made by us just now (a umask may have taken bits away): exactly 0700.
        if (S_ISDIR(st.st_mode) && st.st_uid == geteuid() && chmod(dir.c_str(), 0700) == 0) st.st_mode = S_IFDIR | 0700;
    }
    std::string why;
    if (S_ISLNK(st.st_mode))
        why = "it is a symbolic link";
    else if (!S_ISDIR(st.st_mode))
        why = "it is not a directory";
    else if (st.st_uid != geteuid())
        why = "it belongs to user " + std::to_string(st.st_uid) + ", not to user " + std::to_string(geteuid());
    else if ((st.st_mode & 07777) != 0700)
        why = "its mode is " + Octal(st.st_mode & 07777) + ", not 0700";
    if (why.empty()) return true;
    ReportInstanceProblem("zorp: refusing the directory " + dir + ": " + why + ChooseAnotherPlace);
    return false;
}

// True when some process holds the liveness lock of a slot (an attached, live process).
bool AnySlotLive(int lockFd) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = SlotLockBase;
    l.l_len = ProcessSlots;
    return fcntl(lockFd, F_OFD_GETLK, &l) != 0 || l.l_type != F_UNLCK; // unknown: take it as live
}

// Removes an instance file when it is a regular file of the user (never someone else's).
void RemoveOwnFile(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) unlink(path.c_str());
}

// An instance of another layout (made by another build) whose processes have all died: nothing
// can use it again, so its files go and the instance is made afresh.  (The dead processes of an
// instance of this layout are ended by the process that attaches, which runs their exit routines
// and releases what they held.)  The lock file's flock is held.  Only the header's first 16 bytes
// are read, which every layout begins with.  Returns the layout version removed, 0 when none.
uint32_t RemoveStaleInstance(int lockFd) {
    const std::string control = InstanceFilePath("control");
    int fd = OpenDescriptor(control.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return 0;
    struct Header {
        uint64_t magic;
        uint32_t layoutVersion, regionSize;
    } header{};
    struct stat st;
    const bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size != 0;
    const bool readable = ours && pread(fd, &header, sizeof header, 0) == ssize_t(sizeof header);
    close(fd);
    const bool otherLayout = ours && (size_t(st.st_size) != sizeof(ControlRegion) || !readable ||
                                      (header.magic != 0 &&
                                       (header.magic != ControlMagic || header.layoutVersion != LayoutVersion ||
                                        header.regionSize != sizeof(ControlRegion))));
    if (!otherLayout || AnySlotLive(lockFd)) return 0;
    InstanceRemovalHooks().Run();
    RemoveOwnFile(control);
    RemoveOwnFile(InstanceFilePath("arena"));
    return readable && header.layoutVersion != 0 ? header.layoutVersion : UnknownLayout;
}

bool ValidInstanceName(const std::string &name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    return name != "." && name != "..";
}

// "fs,windowed,graphical" and "major.minor", read when the instance is created.
void ReadSettings(ControlRegion &c) {
    unsigned fs = 16, win = 16, gfx = 16, major = 20, minor = 0;
    if (const char *s = getenv("ZORP_SESSIONS")) {
        unsigned a, b, d;
        if (sscanf(s, "%u,%u,%u", &a, &b, &d) == 3 && a <= 255 && b <= 255 && d <= 255)
            fs = a, win = b, gfx = d;
        else
            ReportInstanceProblem("zorp: ignoring ZORP_SESSIONS \"" + std::string(s) +
                                  "\" (want fs,windowed,graphical)");
    }
    if (const char *v = getenv("ZORP_VERSION")) {
        unsigned a, b;
        if (sscanf(v, "%u.%u", &a, &b) == 2 && a <= 255 && b <= 255)
            major = a, minor = b;
        else
            ReportInstanceProblem("zorp: ignoring ZORP_VERSION \"" + std::string(v) + "\" (want major.minor)");
    }
    c.majorVersion = uint8_t(major);
    c.minorVersion = uint8_t(minor);
    c.maxFullScreen = uint8_t(fs);
    c.maxWindowed = uint8_t(win);
    c.maxGraphical = uint8_t(gfx);
    unsigned sessions = fs;
    if (major > 10 || minor != 0) sessions += win + gfx;
    if (sessions > MaxSessions) sessions = MaxSessions;
    if (sessions == 0) sessions = 1;
    c.sessionCount = uint8_t(sessions);
}

// A fresh control region: settings, locks, the free ring and the system-wide information segment.
uint16_t InitialiseControl(ControlRegion &c) {
    c.layoutVersion = LayoutVersion;
    c.regionSize = sizeof(ControlRegion);
    c.ownerUid = geteuid();
    ReadSettings(c);
    InitSharedMutex(c.allocMutex);
    InitSharedMutex(c.moduleMutex);
    for (ProcessSlot &slot : c.slots) InitSharedMutex(slot.running);
    // Selector 2: the system-wide information block, live for the instance's whole life.
    const ZpSelector info = FirstSelector;
    c.freshSelector = FirstSelector + 1;
    SegmentRecord &r = c.segments[info];
    if (fallocate(g_arenaFd, 0, off_t(info) << 16, 4096) != 0) return ZP_ERROR_NOT_ENOUGH_MEMORY;
    r.use.store(UseAllocated);
    r.size = sizeof(ZpGlobalInfo);
    r.flags = ZP_SEG_GETTABLE;
    ZpGlobalInfo g{};
    g.majorVersion = c.majorVersion;
    g.minorVersion = c.minorVersion;
    g.maxFullScreenSessions = c.maxFullScreen;
    g.maxWindowedSessions = c.maxWindowed;
    g.maxGraphicalSessions = c.maxGraphical;
    g.hugeShift = HugeShift;
    memcpy(g_arenaBase + (size_t(info) << 16), &g, sizeof g);
    r.hold.store(1, std::memory_order_release); // held by the instance itself
    c.globalInfoSelector = info;
    std::atomic_ref<uint64_t>(c.magic).store(ControlMagic, std::memory_order_release);
    return ZP_NO_ERROR;
}

// Maps `size` bytes of `fd`, over `previous` when a forked child re-attaches (so that native
// pointers its libraries keep stay valid).
void *MapShared(int fd, size_t size, void *previous) {
    int flags = MAP_SHARED | MAP_NORESERVE | (previous ? MAP_FIXED : 0);
    void *p = mmap(previous, size, PROT_READ | PROT_WRITE, flags, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool SameFile(int fd, const std::string &path) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

ControlRegion *g_controlRegion = nullptr;
unsigned char *g_arenaBase = nullptr;
int ArenaFd() { return g_arenaFd; }

std::string InstanceName() {
    if (!g_instance.empty()) return g_instance;
    const char *name = getenv("ZORP_INSTANCE");
    return name && *name ? name : "default";
}

void ReportInstanceProblem(const std::string &message) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> lock(mutex);
    if (reported.insert(message).second) fprintf(stderr, "%s\n", message.c_str());
}

std::string InstanceFilePath(const char *suffix) {
    return std::string(ShmDirectory()) + "/zorp-" + std::to_string(geteuid()) + "-" + InstanceName() + "-" + suffix;
}

int OpenInstanceFile(const char *suffix, size_t size, bool *created) {
    if (!ValidInstanceName(InstanceName())) {
        ReportInstanceProblem("zorp: instance name \"" + InstanceName() +
                              "\" is not valid (letters, digits, '-', '_', '.'; at most 64)");
        return -1;
    }
    std::string path = InstanceFilePath(suffix);
    bool made = true;
    int fd = OpenDescriptor(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = OpenDescriptor(path.c_str(), O_RDWR | O_NOFOLLOW);
    }
    if (fd < 0 && errno == ELOOP) {
        ReportInstanceProblem("zorp: refusing " + path + ": it is a symbolic link" + ChooseAnotherPlace);
        return -1;
    }
    if (fd < 0) {
        ReportInstanceProblem("zorp: cannot open " + path + ": " + strerror(errno) + ChooseAnotherPlace);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        ReportInstanceProblem("zorp: refusing " + path + ": it is not a regular file of user " +
                              std::to_string(geteuid()) + " (another user's file)" + ChooseAnotherPlace);
        close(fd);
        return -1;
    }
    if (made) fchmod(fd, 0600);
    if (size_t(st.st_size) < size && ftruncate(fd, off_t(size)) != 0) {
        ReportInstanceProblem("zorp: cannot size " + path + ": " + strerror(errno));
        close(fd);
        if (made) unlink(path.c_str());
        return -1;
    }
    if (created) *created = made;
    return fd;
}

uint16_t OpenInstance(int *lockFd) {
    g_instance.clear();
    g_shmDir.clear();
    g_instance = InstanceName();
    const char *chosen = getenv("ZORP_SHM_DIR");
    if (!(chosen && *chosen) && !CheckOwnDirectory(DefaultShmDirectory())) return ZP_ERROR_INSTANCE;
    g_shmDir = ShmDirectory();
    // The lock file, with its flock: a concurrent last exit removes the files under the same flock,
    // so after it the file we hold may no longer be the instance's; then start again.
    int fd = -1;
    bool lockMade = false;
    for (;;) {
        fd = OpenInstanceFile("lock", 0, &lockMade);
        if (fd < 0) return ZP_ERROR_INSTANCE;
        flock(fd, LOCK_EX);
        if (SameFile(fd, InstanceFilePath("lock"))) break;
        close(fd);
    }
    // An attach that is refused leaves nothing behind: what it made goes again (under the flock,
    // and the instance's other files only when no process uses the instance).
    bool controlMade = false, arenaMade = false;
    auto fail = [&](uint16_t code) {
        if (!AnySlotLive(fd)) {
            if (arenaMade) unlink(InstanceFilePath("arena").c_str());
            if (controlMade) unlink(InstanceFilePath("control").c_str());
            if (lockMade) unlink(InstanceFilePath("lock").c_str());
        }
        flock(fd, LOCK_UN);
        close(fd);
        return code;
    };
    g_origin = InstanceOrigin{};
    if (!lockMade) g_origin.replacedLayout = RemoveStaleInstance(fd);

    int controlFd = OpenInstanceFile("control", 0, &controlMade);
    if (controlFd < 0) return fail(ZP_ERROR_INSTANCE);
    struct stat st;
    fstat(controlFd, &st);
    bool fresh = st.st_size == 0;
    controlMade = controlMade || fresh; // sized by this attach: it goes again if the attach fails
    if (fresh) {
        // Reserve every page now, so that a full file system fails here and never with SIGBUS.
        if (ftruncate(controlFd, sizeof(ControlRegion)) != 0 ||
            fallocate(controlFd, 0, 0, sizeof(ControlRegion)) != 0) {
            ReportInstanceProblem("zorp: no room for instance \"" + InstanceName() +
                                  "\" in the shared-memory directory");
            close(controlFd);
            return fail(ZP_ERROR_NOT_ENOUGH_MEMORY);
        }
    } else if (size_t(st.st_size) != sizeof(ControlRegion)) {
        ReportInstanceProblem("zorp: instance \"" + InstanceName() + "\" has another layout (made by another build)" +
                              WhileAttached);
        close(controlFd);
        return fail(ZP_ERROR_INSTANCE);
    }
    int arenaFd = OpenInstanceFile("arena", ArenaSize, &arenaMade);
    if (arenaFd < 0) {
        close(controlFd);
        return fail(ZP_ERROR_INSTANCE);
    }
    auto *control = static_cast<ControlRegion *>(MapShared(controlFd, sizeof(ControlRegion), g_controlRegion));
    auto *arena = static_cast<unsigned char *>(MapShared(arenaFd, ArenaSize, g_arenaBase));
    close(controlFd);
    if (!control || !arena) {
        ReportInstanceProblem(std::string("zorp: cannot map the instance: ") + strerror(errno));
        close(arenaFd);
        return fail(ZP_ERROR_INSTANCE);
    }
    if (g_arenaFd >= 0) close(g_arenaFd);
    g_controlRegion = control;
    g_arenaBase = arena;
    g_arenaFd = arenaFd;

    // A creator that died before it finished left the magic word 0: we hold the flock, so we
    // make the region afresh.
    if (!fresh && std::atomic_ref<uint64_t>(control->magic).load(std::memory_order_acquire) == 0) {
        fresh = true;
        memset(static_cast<void *>(control), 0, sizeof(ControlRegion));
    }
    if (fresh) {
        uint16_t rc = InitialiseControl(*control);
        if (rc != ZP_NO_ERROR) {
            ReportInstanceProblem("zorp: no room for instance \"" + InstanceName() +
                                  "\" in the shared-memory directory");
            RemoveInstanceFiles();
            return fail(rc);
        }
    } else if (std::atomic_ref<uint64_t>(control->magic).load(std::memory_order_acquire) != ControlMagic ||
               control->layoutVersion != LayoutVersion || control->regionSize != sizeof(ControlRegion)) {
        ReportInstanceProblem("zorp: instance \"" + InstanceName() + "\" has layout version " +
                              std::to_string(control->layoutVersion) + ", this process uses " +
                              std::to_string(LayoutVersion) + WhileAttached);
        return fail(ZP_ERROR_INSTANCE);
    } else if (control->ownerUid != geteuid()) {
        ReportInstanceProblem("zorp: instance \"" + InstanceName() + "\" belongs to another user; refusing to attach");
        return fail(ZP_ERROR_INSTANCE);
    }
    g_origin.made = fresh;
    *lockFd = fd;
    return ZP_NO_ERROR;
}

InstanceOrigin LastAttachOrigin() { return g_origin; }

HookList<> &InstanceRemovalHooks() {
    static constinit HookList<> hooks;
    return hooks;
}

void RemoveInstanceFiles() {
    InstanceRemovalHooks().Run();
    unlink(InstanceFilePath("control").c_str());
    unlink(InstanceFilePath("arena").c_str());
    unlink(InstanceFilePath("lock").c_str());
}

bool IsInstanceLockFile(int fd) { return fd >= 0 && SameFile(fd, InstanceFilePath("lock")); }

} // namespace zphost

using namespace zphost;

// Under the flock of the lock file, as a last exit removes an instance, and with the same test of
// the slots' liveness locks as an attach that finds the instance unused.
extern "C" uint16_t ZpHostRemoveInstance(uint16_t force) {
    if (!ValidInstanceName(InstanceName())) {
        ReportInstanceProblem("zorp: instance name \"" + InstanceName() + "\" is not valid");
        return ZP_ERROR_INSTANCE;
    }
    for (;;) {
        const std::string path = InstanceFilePath("lock");
        int fd = OpenDescriptor(path.c_str(), O_RDWR | O_NOFOLLOW);
        struct stat st;
        if (fd < 0 && errno == ENOENT) { // no process can be attached without it: what is left goes
            if (lstat(InstanceFilePath("control").c_str(), &st) != 0 &&
                lstat(InstanceFilePath("arena").c_str(), &st) != 0)
                return ZP_ERROR_FILE_NOT_FOUND;
            RemoveInstanceFiles();
            return ZP_NO_ERROR;
        }
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            ReportInstanceProblem("zorp: refusing " + path + ": not a regular file of user " +
                                  std::to_string(geteuid()));
            if (fd >= 0) close(fd);
            return ZP_ERROR_INSTANCE;
        }
        flock(fd, LOCK_EX);
        if (!SameFile(fd, path)) { // removed meanwhile, perhaps made anew: look again
            close(fd);
            continue;
        }
        if (force == 0 && AnySlotLive(fd)) {
            close(fd);
            return ZP_ERROR_ACCESS_DENIED;
        }
        RemoveInstanceFiles();
        close(fd);
        return ZP_NO_ERROR;
    }
}

// The instance's files: where they live, who may open them, how the control region is created,
// checked and mapped, and how the instance is removed when its last process exits.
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

#include "core.h"
#include "host/sync_time.h"

namespace zphost {
namespace {

int g_arenaFd = -1;
// The settings in force for the attached instance (read again at each attach), so that a later
// change of the environment never makes this process touch another instance's files.
std::string g_instance, g_shmDir;

std::string ShmDirectory() {
    if (!g_shmDir.empty()) return g_shmDir;
    const char *dir = getenv("ZORP_SHM_DIR");
    return dir && *dir ? dir : "/dev/shm";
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
        if (sscanf(s, "%u,%u,%u", &a, &b, &d) == 3 && a <= 255 && b <= 255 && d <= 255) fs = a, win = b, gfx = d;
        else ReportInstanceProblem("zorp: ignoring ZORP_SESSIONS \"" + std::string(s) + "\" (want fs,windowed,graphical)");
    }
    if (const char *v = getenv("ZORP_VERSION")) {
        unsigned a, b;
        if (sscanf(v, "%u.%u", &a, &b) == 2 && a <= 255 && b <= 255) major = a, minor = b;
        else ReportInstanceProblem("zorp: ignoring ZORP_VERSION \"" + std::string(v) + "\" (want major.minor)");
    }
    c.majorVersion = uint8_t(major);
    c.minorVersion = uint8_t(minor);
    c.maxFullScreen = uint8_t(fs);
    c.maxWindowed = uint8_t(win);
    c.maxGraphical = uint8_t(gfx);
    unsigned sessions = fs;
    if (major > 10 || minor != 0) sessions += win + gfx;
    if (sessions > kMaxSessions) sessions = kMaxSessions;
    if (sessions == 0) sessions = 1;
    c.sessionCount = uint8_t(sessions);
}

// A fresh control region: settings, locks, the free ring and the system-wide information segment.
uint16_t InitialiseControl(ControlRegion &c) {
    c.layoutVersion = kLayoutVersion;
    c.regionSize = sizeof(ControlRegion);
    c.ownerUid = geteuid();
    ReadSettings(c);
    InitSharedMutex(c.allocMutex);
    InitSharedMutex(c.moduleMutex);
    for (ProcessSlot &slot : c.slots) InitSharedMutex(slot.running);
    // Selector 2: the system-wide information block, live for the instance's whole life.
    const ZpSelector info = kFirstSelector;
    c.freshSelector = kFirstSelector + 1;
    SegmentRecord &r = c.segments[info];
    if (fallocate(g_arenaFd, 0, off_t(info) << 16, 4096) != 0) return ZP_ERROR_NOT_ENOUGH_MEMORY;
    r.use.store(kUseAllocated);
    r.size = sizeof(ZpGlobalInfo);
    r.flags = ZP_SEG_GETTABLE;
    ZpGlobalInfo g{};
    g.majorVersion = c.majorVersion;
    g.minorVersion = c.minorVersion;
    g.maxFullScreenSessions = c.maxFullScreen;
    g.maxWindowedSessions = c.maxWindowed;
    g.maxGraphicalSessions = c.maxGraphical;
    g.hugeShift = kHugeShift;
    memcpy(g_arenaBase + (size_t(info) << 16), &g, sizeof g);
    r.holderCount.store(1, std::memory_order_release); // held by the instance itself
    c.globalInfoSelector = info;
    std::atomic_ref<uint64_t>(c.magic).store(kControlMagic, std::memory_order_release);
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

void InitSharedMutex(SharedMutex &m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t *>(m.storage), &a);
    pthread_mutexattr_destroy(&a);
}

void LockShared(SharedMutex &m) {
    auto *p = reinterpret_cast<pthread_mutex_t *>(m.storage);
    // These locks are held for a few stores: a busy one is usually free again before a sleep
    // and the holder's wake-up would be over.  A holder that died left the data it guards in a
    // state every user of these locks tolerates (readers re-check what they find).
    int rc = EBUSY;
    if (!TryLockBriefly(p, &rc)) rc = pthread_mutex_lock(p);
    if (rc == EOWNERDEAD) pthread_mutex_consistent(p);
}

void UnlockShared(SharedMutex &m) { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(m.storage)); }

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
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        ReportInstanceProblem("zorp: cannot open " + path + ": " + strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        ReportInstanceProblem("zorp: refusing " + path + ": it is not a regular file of user " +
                              std::to_string(geteuid()) + " (the instance belongs to another user)");
        close(fd);
        return -1;
    }
    if (made) fchmod(fd, 0600);
    if (size_t(st.st_size) < size && ftruncate(fd, off_t(size)) != 0) {
        ReportInstanceProblem("zorp: cannot size " + path + ": " + strerror(errno));
        close(fd);
        return -1;
    }
    if (created) *created = made;
    return fd;
}

uint16_t OpenInstance(int *lockFd) {
    g_instance.clear();
    g_shmDir.clear();
    g_instance = InstanceName();
    g_shmDir = ShmDirectory();
    // The lock file, with its flock: a concurrent last exit removes the files under the same flock,
    // so after it the file we hold may no longer be the instance's; then start again.
    int fd = -1;
    for (;;) {
        fd = OpenInstanceFile("lock", 0, nullptr);
        if (fd < 0) return ZP_ERROR_INSTANCE;
        flock(fd, LOCK_EX);
        if (SameFile(fd, InstanceFilePath("lock"))) break;
        close(fd);
    }
    auto fail = [&](uint16_t code) {
        flock(fd, LOCK_UN);
        close(fd);
        return code;
    };

    int controlFd = OpenInstanceFile("control", 0, nullptr);
    if (controlFd < 0) return fail(ZP_ERROR_INSTANCE);
    struct stat st;
    fstat(controlFd, &st);
    bool fresh = st.st_size == 0;
    if (fresh) {
        // Reserve every page now, so that a full file system fails here and never with SIGBUS.
        if (ftruncate(controlFd, sizeof(ControlRegion)) != 0 ||
            fallocate(controlFd, 0, 0, sizeof(ControlRegion)) != 0) {
            ReportInstanceProblem("zorp: no room for instance \"" + InstanceName() + "\" in the shared-memory directory");
            ftruncate(controlFd, 0);
            close(controlFd);
            return fail(ZP_ERROR_NOT_ENOUGH_MEMORY);
        }
    } else if (size_t(st.st_size) != sizeof(ControlRegion)) {
        ReportInstanceProblem("zorp: instance \"" + InstanceName() +
                              "\" has another layout (made by another build); refusing to attach");
        close(controlFd);
        return fail(ZP_ERROR_INSTANCE);
    }
    int arenaFd = OpenInstanceFile("arena", kArenaSize, nullptr);
    if (arenaFd < 0) {
        close(controlFd);
        return fail(ZP_ERROR_INSTANCE);
    }
    auto *control = static_cast<ControlRegion *>(MapShared(controlFd, sizeof(ControlRegion), g_controlRegion));
    auto *arena = static_cast<unsigned char *>(MapShared(arenaFd, kArenaSize, g_arenaBase));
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
            ReportInstanceProblem("zorp: no room for instance \"" + InstanceName() + "\" in the shared-memory directory");
            RemoveInstanceFiles();
            return fail(rc);
        }
    } else if (std::atomic_ref<uint64_t>(control->magic).load(std::memory_order_acquire) != kControlMagic ||
               control->layoutVersion != kLayoutVersion || control->regionSize != sizeof(ControlRegion)) {
        ReportInstanceProblem("zorp: instance \"" + InstanceName() + "\" has layout version " +
                              std::to_string(control->layoutVersion) + ", this process uses " +
                              std::to_string(kLayoutVersion) + "; refusing to attach");
        return fail(ZP_ERROR_INSTANCE);
    } else if (control->ownerUid != geteuid()) {
        ReportInstanceProblem("zorp: instance \"" + InstanceName() + "\" belongs to another user; refusing to attach");
        return fail(ZP_ERROR_INSTANCE);
    }
    *lockFd = fd;
    return ZP_NO_ERROR;
}

void RemoveInstanceFiles() {
    QueuesRemoveInstance();
    unlink(InstanceFilePath("control").c_str());
    unlink(InstanceFilePath("arena").c_str());
    unlink(InstanceFilePath("lock").c_str());
}

} // namespace zphost

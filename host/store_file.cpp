// The instance's element store file: one shared-memory file of the instance ("store") that every
// process using queues maps whole, at the same size.  Its size is fixed by the process that makes
// it, from the host setting ZORP_QUEUE_MEMORY; it is sparse, and its pages exist only while the
// library has reserved them (posix_fallocate, so that a full file system is an allocation failure,
// never SIGBUS) until it releases them again (a punched hole).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "host/instance.h"
#include "zphost.h"

namespace zphost {

namespace {

constexpr const char *FileSuffix = "store";
constexpr uint64_t DefaultBudget = 1ull << 30;  // 1 GiB of queued elements
constexpr uint64_t SmallestBudget = 1ull << 20; // a smaller setting is taken as 1 MiB
constexpr uint64_t LargestBudget = 16ull << 30; // the chunk table has room for 16 GiB
constexpr uint64_t PullMargin = 1ull << 20;     // left free on the file system for pulled segments

std::mutex g_mapMutex;
std::atomic<char *> g_base{nullptr};
uint64_t g_size = 0;
int g_fd = -1;

// ZORP_QUEUE_MEMORY: a number of bytes with an optional K, M or G (powers of 1024).
uint64_t Budget() {
    const char *text = std::getenv("ZORP_QUEUE_MEMORY");
    if (text == nullptr || *text == '\0') return DefaultBudget;
    char *end = nullptr;
    uint64_t value = std::strtoull(text, &end, 10);
    if (end == text) return DefaultBudget;
    unsigned shift = 0;
    switch (*end) {
    case 'k':
    case 'K':
        shift = 10;
        break;
    case 'm':
    case 'M':
        shift = 20;
        break;
    case 'g':
    case 'G':
        shift = 30;
        break;
    default:
        break;
    }
    if (shift != 0) ++end;
    // Beyond the largest budget before the shift, so that a large number never wraps to a small one.
    value = value > (LargestBudget >> shift) ? LargestBudget : value << shift;
    if (*end != '\0') return DefaultBudget;
    return value < SmallestBudget ? SmallestBudget : value > LargestBudget ? LargestBudget : value;
}

void RemoveStoreFile() { unlink(InstanceFilePath(FileSuffix).c_str()); }
const RegisterHook removalHook(InstanceRemovalHooks(), &RemoveStoreFile);

} // namespace

} // namespace zphost

using namespace zphost;

extern "C" uint16_t ZpHostStoreMap(uint64_t headerBytes, void **base, uint64_t *size) {
    if (base == nullptr || size == nullptr) return ZP_ERROR_INVALID_PARAMETER;
    if (uint16_t rc = ZpHostAttach()) return rc;
    std::lock_guard guard(g_mapMutex);
    if (g_base.load(std::memory_order_acquire) == nullptr) {
        bool created = false;
        int fd = OpenInstanceFile(FileSuffix, 0, &created);
        if (fd < 0) return ZP_ERROR_INSTANCE;
        struct stat st {};
        // The maker sizes it; everyone else maps the size it has (once the maker has set it).
        bool sized = created ? ftruncate(fd, off_t(headerBytes + Budget())) == 0 : true;
        for (int i = 0; sized && (sized = fstat(fd, &st) == 0) && st.st_size == 0 && i < 1000; ++i) usleep(1000);
        if (!sized || st.st_size == 0) {
            close(fd);
            return ZP_ERROR_NOT_ENOUGH_MEMORY;
        }
        void *map = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
        if (map == MAP_FAILED) {
            close(fd);
            return ZP_ERROR_NOT_ENOUGH_MEMORY;
        }
        g_fd = fd;
        g_size = uint64_t(st.st_size);
        g_base.store(static_cast<char *>(map), std::memory_order_release);
    }
    *base = g_base.load(std::memory_order_acquire);
    *size = g_size;
    return ZP_NO_ERROR;
}

extern "C" uint16_t ZpHostStoreReserve(uint64_t offset, uint64_t length) {
    if (g_fd < 0 || offset + length > g_size) return ZP_ERROR_INVALID_PARAMETER;
    // Pulls need segments of their own: the store never takes the file system's last megabyte.
    struct statvfs fs {};
    if (fstatvfs(g_fd, &fs) == 0 && uint64_t(fs.f_bavail) * fs.f_frsize < length + PullMargin)
        return ZP_ERROR_NOT_ENOUGH_MEMORY;
    const int rc = posix_fallocate(g_fd, off_t(offset), off_t(length));
    if (rc == 0) return ZP_NO_ERROR;
    fallocate(g_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(length));
    return ZP_ERROR_NOT_ENOUGH_MEMORY;
}

extern "C" uint16_t ZpHostStoreRelease(uint64_t offset, uint64_t length) {
    if (g_fd < 0 || offset + length > g_size) return ZP_ERROR_INVALID_PARAMETER;
    return fallocate(g_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(length)) == 0
               ? uint16_t{ZP_NO_ERROR}
               : uint16_t{ZP_ERROR_NOT_ENOUGH_MEMORY};
}

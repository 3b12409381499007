// Files: POSIX files behind 16-bit handles.
//
// A handle is the file descriptor itself.  The services accept the handles that DosOpen returned
// (and, for reading and writing, the standard streams 0 to 2), never any other descriptor of the
// process: a stray handle must not close or write the host's own files.
//
// Sharing: a file opened with others denied reading and writing holds an exclusive flock on its
// open file description, taken without waiting; every other open through DosOpen holds a shared
// one.  So a file opened "deny read-write" refuses any second DosOpen (from this or another
// process) with ZP_ERROR_SHARING_VIOLATION, and is refused while someone else has it open.  The
// locks are advisory: programs that do not use DosOpen are not kept out.
// Only regular files are opened: a FIFO, a device, a socket or a directory is refused with
// ZP_ERROR_ACCESS_DENIED.  The open itself never waits (O_NONBLOCK: opening a FIFO would wait for
// its other end) and the type is checked with fstat before anything is read or written, so that no
// caller, one holding a lock included, can be held up for ever by what a name turns out to be.
// O_NONBLOCK stays on the descriptor; it changes nothing for a regular file.
// Every descriptor is opened close-on-exec.  Attributes and the open-mode bits other than access
// and sharing (fail-errors, write-through, no-inherit, ...) are accepted and have no effect.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "host/descriptors.h"
#include "host/files.h"
#include "host/service_entry.h"
#include "zphost.h"

static_assert(sizeof(ZpFileStatus) == 22 && offsetof(ZpFileStatus, fileSize) == 12 &&
                  offsetof(ZpFileStatus, allocationSize) == 16 && offsetof(ZpFileStatus, attributes) == 20,
              "layout of the level-1 file status");

namespace {

// The handles DosOpen returned and DosClose has not closed yet (lock-free: safe across fork).
class OpenHandles {
public:
    void Add(int fd) { Word(fd).fetch_or(Bit(fd)); }
    void Remove(int fd) { Word(fd).fetch_and(~Bit(fd)); }
    bool Contains(int fd) { return fd >= 0 && fd <= UINT16_MAX && (Word(fd).load() & Bit(fd)); }

private:
    std::atomic<uint64_t> &Word(int fd) { return words_[static_cast<unsigned>(fd) / 64]; }
    static uint64_t Bit(int fd) { return uint64_t{1} << (static_cast<unsigned>(fd) % 64); }
    std::atomic<uint64_t> words_[65536 / 64] = {};
};
OpenHandles g_openHandles;

bool IsStandardStream(uint16_t handle) { return handle <= 2; }

// The host code of a failed system call of `service`.
uint16_t FileError(int error, uint16_t otherwise) {
    switch (error) {
    case ENOENT:
        return ZP_ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return ZP_ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
        return ZP_ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
        return ZP_ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ZP_ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
        return ZP_ERROR_DISK_FULL;
    case EWOULDBLOCK:
        return ZP_ERROR_SHARING_VIOLATION;
    case EBADF:
        return ZP_ERROR_INVALID_HANDLE;
    default:
        return otherwise;
    }
}

// ENOENT names the file when its directory exists, the path otherwise.
uint16_t NameError(const char *name, int error, uint16_t otherwise) {
    if (error != ENOENT) return FileError(error, otherwise);
    const char *slash = std::strrchr(name, '/');
    if (!slash || slash == name) return ZP_ERROR_FILE_NOT_FOUND;
    std::string directory(name, static_cast<size_t>(slash - name));
    struct stat status {};
    return stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? ZP_ERROR_FILE_NOT_FOUND
                                                                            : ZP_ERROR_PATH_NOT_FOUND;
}

// The open-flags nibbles: what to do with an existing file and with a missing one.
enum class IfExists { Fail = 0, Open = 1, Replace = 2 };
enum class IfMissing { Fail = 0, Create = 1 };

// Opens or creates `name` without truncating it.  *created tells which; -1 with errno on failure.
int OpenOrCreate(const char *name, int access, IfExists ifExists, IfMissing ifMissing, bool *created) {
    for (;;) {
        if (ifExists != IfExists::Fail) {
            int fd = zphost::OpenDescriptor(name, access | O_NOCTTY | O_NONBLOCK);
            if (fd >= 0 || errno != ENOENT || ifMissing == IfMissing::Fail) {
                *created = false;
                return fd;
            }
        }
        int fd = zphost::OpenDescriptor(name, access | O_NOCTTY | O_NONBLOCK | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
        if (ifExists == IfExists::Fail) {
            errno = EEXIST;
            return -1;
        }
        // Someone created it between the two opens: open it as an existing file.
    }
}

// The packed date and time words of the file status.
struct PackedTime {
    uint16_t date, time;
};
PackedTime Pack(time_t when) {
    tm local{};
    localtime_r(&when, &local);
    int year = local.tm_year + 1900 - 1980;
    if (year < 0) year = 0;
    return {static_cast<uint16_t>((year << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday),
            static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2))};
}

uint32_t Clamp32(off_t value) {
    return value > static_cast<off_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(value);
}

} // namespace

namespace zphost {

uint16_t WriteToHandle(uint16_t handle, const void *buffer, uint16_t count, uint16_t *written) {
    if (!g_openHandles.Contains(handle) && !IsStandardStream(handle)) return ZP_ERROR_INVALID_HANDLE;
    if (!written || (!buffer && count != 0)) return ZP_ERROR_INVALID_PARAMETER;
    const int fd = handle;
    const char *bytes = static_cast<const char *>(buffer);
    uint16_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *written = done;
            return FileError(n < 0 ? errno : ENOSPC, ZP_ERROR_WRITE_FAULT);
        }
        done = static_cast<uint16_t>(done + n);
    }
    *written = done;
    return ZP_NO_ERROR;
}

} // namespace zphost

extern "C" uint16_t DosOpen(const char *name, uint16_t *handle, uint16_t *action, uint32_t initialSize,
                            uint16_t attributes, uint16_t openFlags, uint16_t openMode, uint32_t reserved) {
    (void)attributes;
    (void)reserved;
    if (uint16_t rc = zphost::EnterService("DosOpen")) return rc;
    if (!name || !handle || !action) return ZP_ERROR_INVALID_PARAMETER;
    unsigned existsNibble = openFlags & 0x0Fu, missingNibble = (openFlags >> 4) & 0x0Fu;
    unsigned accessBits = openMode & 0x07u, sharingBits = (openMode >> 4) & 0x07u;
    if ((openFlags & 0xFF00u) || existsNibble > 2 || missingNibble > 1 || openFlags == 0 || accessBits > 2 ||
        sharingBits > 4)
        return ZP_ERROR_INVALID_PARAMETER;
    const auto ifExists = static_cast<IfExists>(existsNibble);
    const auto ifMissing = static_cast<IfMissing>(missingNibble);
    const int access = accessBits == 0 ? O_RDONLY : accessBits == 1 ? O_WRONLY : O_RDWR;

    bool created = false;
    int fd = OpenOrCreate(name, access, ifExists, ifMissing, &created);
    if (fd < 0 && errno == EEXIST) return ZP_ERROR_OPEN_FAILED;
    if (fd < 0) return NameError(name, errno, ZP_ERROR_ACCESS_DENIED);

    // The sharing lock comes before anything changes the file: a file that someone else holds
    // exclusively must not be emptied by an open that is then refused.
    uint16_t rc = ZP_NO_ERROR;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        rc = ZP_ERROR_ACCESS_DENIED;
    else if (fd > UINT16_MAX)
        rc = ZP_ERROR_TOO_MANY_OPEN_FILES;
    else if (flock(fd, (sharingBits == 1 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
        rc = FileError(errno, ZP_ERROR_SHARING_VIOLATION);
    bool replaced = !created && ifExists == IfExists::Replace;
    bool resize = replaced || (created && initialSize != 0);
    if (rc == ZP_NO_ERROR && resize && access == O_RDONLY) rc = ZP_ERROR_ACCESS_DENIED; // needs write access
    if (rc == ZP_NO_ERROR && resize && ftruncate(fd, static_cast<off_t>(initialSize)) != 0)
        rc = FileError(errno, ZP_ERROR_ACCESS_DENIED);
    if (rc != ZP_NO_ERROR) {
        // A file this call created goes again, unless another open has come to hold it meanwhile.
        if (created && flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(name);
        close(fd);
        return rc;
    }
    g_openHandles.Add(fd);
    *handle = static_cast<uint16_t>(fd);
    *action = created ? 2 : replaced ? 3 : 1;
    return ZP_NO_ERROR;
}

extern "C" uint16_t DosClose(uint16_t handle) {
    if (uint16_t rc = zphost::EnterService("DosClose")) return rc;
    if (!g_openHandles.Contains(handle)) return ZP_ERROR_INVALID_HANDLE;
    g_openHandles.Remove(handle);
    // Linux releases the descriptor even when close reports an error (EINTR included): never
    // close it twice, but report what the close said about the data.
    if (close(handle) != 0 && errno != EINTR) return FileError(errno, ZP_ERROR_WRITE_FAULT);
    return ZP_NO_ERROR;
}

extern "C" uint16_t DosRead(uint16_t handle, void *buffer, uint16_t count, uint16_t *bytesRead) {
    if (uint16_t rc = zphost::EnterService("DosRead")) return rc;
    if (!g_openHandles.Contains(handle) && !IsStandardStream(handle)) return ZP_ERROR_INVALID_HANDLE;
    if (!bytesRead || (!buffer && count != 0)) return ZP_ERROR_INVALID_PARAMETER;
    ssize_t n;
    do n = read(handle, buffer, count);
    while (n < 0 && errno == EINTR);
    if (n < 0) return FileError(errno, ZP_ERROR_READ_FAULT);
    *bytesRead = static_cast<uint16_t>(n);
    return ZP_NO_ERROR;
}

extern "C" uint16_t DosWrite(uint16_t handle, const void *buffer, uint16_t count, uint16_t *bytesWritten) {
    if (uint16_t rc = zphost::EnterService("DosWrite")) return rc;
    return zphost::WriteToHandle(handle, buffer, count, bytesWritten);
}

extern "C" uint16_t DosChgFilePtr(uint16_t handle, int32_t distance, uint16_t method, uint32_t *newPosition) {
    if (uint16_t rc = zphost::EnterService("DosChgFilePtr")) return rc;
    if (!g_openHandles.Contains(handle)) return ZP_ERROR_INVALID_HANDLE;
    if (method > 2) return ZP_ERROR_INVALID_FUNCTION;
    if (!newPosition) return ZP_ERROR_INVALID_PARAMETER;
    // The target is computed first, so a move outside 0 to 4 GiB - 1 leaves the position as it was.
    off_t origin = 0;
    if (method == 1) origin = lseek(handle, 0, SEEK_CUR);
    if (method == 2) {
        struct stat status {};
        origin = fstat(handle, &status) == 0 ? status.st_size : -1;
    }
    if (origin < 0) return FileError(errno, ZP_ERROR_INVALID_HANDLE);
    off_t target = origin + distance;
    if (target < 0 || target > static_cast<off_t>(UINT32_MAX)) return ZP_ERROR_NEGATIVE_SEEK;
    if (lseek(handle, target, SEEK_SET) < 0) return FileError(errno, ZP_ERROR_INVALID_PARAMETER);
    *newPosition = static_cast<uint32_t>(target);
    return ZP_NO_ERROR;
}

extern "C" uint16_t DosQFileInfo(uint16_t handle, uint16_t level, void *buffer, uint16_t bufferSize) {
    if (uint16_t rc = zphost::EnterService("DosQFileInfo")) return rc;
    if (!g_openHandles.Contains(handle)) return ZP_ERROR_INVALID_HANDLE;
    if (level != 1) return ZP_ERROR_INVALID_LEVEL;
    if (!buffer) return ZP_ERROR_INVALID_PARAMETER;
    if (bufferSize < sizeof(ZpFileStatus)) return ZP_ERROR_BUFFER_OVERFLOW;
    struct stat status {};
    if (fstat(handle, &status) != 0) return FileError(errno, ZP_ERROR_INVALID_HANDLE);
    ZpFileStatus info{};
    const PackedTime written = Pack(status.st_mtime), accessed = Pack(status.st_atime);
    info.creationDate = written.date; // Linux keeps no creation time here
    info.creationTime = written.time;
    info.accessDate = accessed.date;
    info.accessTime = accessed.time;
    info.writeDate = written.date;
    info.writeTime = written.time;
    info.fileSize = Clamp32(status.st_size);
    info.allocationSize = Clamp32(static_cast<off_t>(status.st_blocks) * 512);
    info.attributes = (status.st_mode & S_IWUSR) ? 0 : ZP_FILE_READONLY;
    std::memcpy(buffer, &info, sizeof info);
    return ZP_NO_ERROR;
}

extern "C" uint16_t DosDelete(const char *name, uint32_t reserved) {
    (void)reserved;
    if (uint16_t rc = zphost::EnterService("DosDelete")) return rc;
    if (!name) return ZP_ERROR_INVALID_PARAMETER;
    // A file that is open through DosOpen anywhere is not deleted (as it would not be where
    // an open file cannot be removed): the exclusive try fails against any sharing lock.
    int fd = zphost::OpenDescriptor(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    uint16_t rc = ZP_NO_ERROR;
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        rc = ZP_ERROR_SHARING_VIOLATION;
    else if (unlink(name) != 0)
        rc = NameError(name, errno, ZP_ERROR_ACCESS_DENIED);
    if (fd >= 0) close(fd);
    return rc;
}

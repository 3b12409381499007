// The descriptors the host opens: never 0, 1 or 2 (see descriptors.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host/descriptors.h"

namespace zphost {

int AboveStandardStreams(int fd) {
    // A failed open's -1 passes straight through here, with its errno untouched.
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    // F_DUPFD_CLOEXEC takes the lowest free number from 3 up.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // Saved because close may overwrite the errno of a failed fcntl.
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

int OpenDescriptor(const char *path, int flags, mode_t mode) {
    return AboveStandardStreams(open(path, flags | O_CLOEXEC, mode));
}

DIR *OpenDirectory(const char *path) {
    const int fd = OpenDescriptor(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return nullptr;
    DIR *listing = fdopendir(fd);
    // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
    if (listing == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return listing;
}

} // namespace zphost

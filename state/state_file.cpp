// Writing the state file atomically and reading it back whole.
#include "state/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "state/instance_state.h"

namespace zorp {

namespace {

uint16_t Answer(uint16_t code, const std::string &text, char *message, uint16_t messageSize) {
    if (message != nullptr && messageSize != 0) {
        const size_t length = std::min<size_t>(text.size(), messageSize - 1u);
        std::memcpy(message, text.data(), length);
        message[length] = '\0';
    }
    return code;
}

std::string SystemError(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// A descriptor above the standard streams: a zorpd started with one of them closed must not
// have its output written into the state file.
int AboveStandardStreams(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// Writes the bytes through the host's file service in pieces (so that its fault injection can
// end the process in the middle of a write): false when a piece is not written whole.
bool WriteAll(uint16_t handle, const unsigned char *bytes, size_t size) {
    constexpr size_t Piece = 32768;
    for (size_t at = 0; at < size; at += Piece) {
        const uint16_t count = uint16_t(std::min(Piece, size - at));
        uint16_t written = 0;
        if (DosWrite(handle, bytes + at, count, &written) != 0 || written != count) return false;
    }
    return true;
}

// Syncs a file's data to its disk (a read-only descriptor does for fsync).
bool SyncFile(const std::string &path, int flags) {
    const int fd = AboveStandardStreams(open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    const bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    return synced;
}

std::string DirectoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the bytes to a new file beside `path`, syncs it, renames it over `path` and syncs the
// directory, so that `path` is always either the previous file or this one, whole.
bool WriteAtomically(const std::string &path, const std::vector<unsigned char> &bytes, std::string *why) {
    const std::string fresh = path + ".new";
    unlink(fresh.c_str()); // left by a write that was cut short
    // Made here with the mode of a private file, then written through the host.
    const int made = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0) {
        *why = SystemError(("cannot create " + fresh).c_str());
        return false;
    }
    close(made);
    uint16_t handle = 0, action = 0;
    bool written = DosOpen(fresh.c_str(), &handle, &action, 0, 0, ZP_OPEN_IF_EXISTS_OPEN | ZP_OPEN_IF_MISSING_FAIL,
                           ZP_OPEN_ACCESS_WRITE | ZP_OPEN_DENY_READWRITE, 0) == 0;
    if (written) {
        written = WriteAll(handle, bytes.data(), bytes.size());
        written = DosClose(handle) == 0 && written;
    }
    if (!written || !SyncFile(fresh, O_RDONLY)) {
        *why = "cannot write " + fresh;
        unlink(fresh.c_str());
        return false;
    }
    if (rename(fresh.c_str(), path.c_str()) != 0) {
        *why = SystemError(("cannot put " + fresh + " in place").c_str());
        unlink(fresh.c_str());
        return false;
    }
    if (!SyncFile(DirectoryOf(path), O_RDONLY | O_DIRECTORY)) {
        *why = SystemError(("cannot sync the directory of " + path).c_str());
        return false;
    }
    return true;
}

// 0 and the file's bytes; 2 when there is none; 1 and why it is refused.
uint16_t ReadWhole(const std::string &path, std::vector<unsigned char> *bytes, std::string *why) {
    const int fd = AboveStandardStreams(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0 && errno == ENOENT) return 2;
    if (fd < 0) {
        *why = errno == ELOOP ? std::string("it is a symbolic link") : SystemError("cannot open it");
        return 1;
    }
    struct stat st {};
    std::string problem;
    if (fstat(fd, &st) != 0)
        problem = SystemError("cannot look at it");
    else if (!S_ISREG(st.st_mode))
        problem = "it is not a regular file";
    else if (st.st_uid != geteuid())
        problem = "it belongs to user " + std::to_string(st.st_uid) + ", not to user " + std::to_string(geteuid());
    if (problem.empty()) {
        bytes->resize(size_t(st.st_size));
        size_t at = 0;
        while (at < bytes->size()) {
            const ssize_t got = read(fd, bytes->data() + at, bytes->size() - at);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            at += size_t(got);
        }
        if (at != bytes->size()) problem = SystemError("cannot read it");
    }
    close(fd);
    *why = problem;
    return problem.empty() ? 0 : 1;
}

} // namespace

} // namespace zorp

using namespace zorp;

extern "C" uint16_t ZpStateSave(const char *path, char *message, uint16_t messageSize) {
    if (path == nullptr) return Answer(1, "no file named", message, messageSize);
    StateEncoder encoder;
    StateFigures figures;
    std::string why;
    if (!SaveInstanceState(encoder, &figures, &why)) return Answer(1, why, message, messageSize);
    const std::vector<unsigned char> bytes = encoder.Finish(uint32_t(geteuid()), uint64_t(std::time(nullptr)));
    if (!WriteAtomically(path, bytes, &why)) return Answer(1, why, message, messageSize);
    return Answer(0, DescribeFigures(figures) + " (" + std::to_string(bytes.size()) + " bytes)", message, messageSize);
}

extern "C" uint16_t ZpStateLoad(const char *path, char *message, uint16_t messageSize) {
    if (path == nullptr) return Answer(1, "no file named", message, messageSize);
    std::vector<unsigned char> bytes;
    std::string why;
    if (const uint16_t code = ReadWhole(path, &bytes, &why)) return Answer(code, why, message, messageSize);
    StateContent content;
    if (!DecodeState(bytes, uint32_t(geteuid()), &content, &why)) return Answer(1, why, message, messageSize);
    StateFigures figures;
    if (!LoadInstanceState(content, &figures, &why)) return Answer(3, why, message, messageSize);
    return Answer(0, DescribeFigures(figures), message, messageSize);
}

#include "programs/checked_output.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace zpprograms {

namespace {

// Flushes and closes standard output; "" when all that was written arrived, else the reason.
std::string StandardOutputLost() {
    const bool pending = __fpending(stdout) != 0, failedBefore = std::ferror(stdout) != 0;
    errno = 0;
    if (std::fclose(stdout) != 0 && (pending || failedBefore || errno != EBADF))
        return std::strerror(errno != 0 ? errno : EIO);
    return failedBefore ? "a write failed" : "";
}

} // namespace

void KeepStandardStreamsTaken() {
    // The lowest free number is taken first, so each open fills the closed stream it stands for.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDONLY);
}

int OutputChecked(const char *program, int status, bool standardErrorToo) {
    const std::string lost = StandardOutputLost();
    if (!lost.empty()) std::fprintf(stderr, "%s: cannot write standard output: %s\n", program, lost.c_str());
    const bool errorLost = standardErrorToo && (std::fflush(stderr) != 0 || std::ferror(stderr) != 0);
    if (lost.empty() && !errorLost) return status;
    return status != 0 ? status : 1;
}

} // namespace zpprograms

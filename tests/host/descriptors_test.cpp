// A program started with its standard streams closed: the host's descriptors never take their
// numbers, so what the program writes to standard output can never land in the host's files.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/harness.h"
#include "zphost.h"

namespace {

class DescriptorTest : public zptest::InstanceTest {
protected:
    zptest::ScratchDirectory scratch_{"zpdescriptors"};
};

// "STEP took N (what N is)" for each standard stream that the step left open.
std::string Taken(const char *step) {
    std::string report;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) continue;
        char target[256] = {};
        const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        report += std::string(step) + " took " + std::to_string(fd) + " (" + (n > 0 ? target : "?") + ")\n";
        close(fd); // so that the next step is judged on its own
    }
    return report;
}

TEST_F(DescriptorTest, NoHostServiceOpensAStandardStream) {
    const std::string file = scratch_.Path("file");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        for (int fd = 0; fd <= 2; ++fd) close(fd);
        std::string text;
        const auto step = [&](const char *what, uint16_t rc) {
            if (rc != 0) text += std::string(what) + " failed with " + std::to_string(rc) + "\n";
            text += Taken(what);
        };
        step("attach", ZpHostAttach());
        step("the reaper", ZpHostStartReaper());
        uint16_t queue = 0;
        step("a system queue", DosCreateQueue(&queue, ZP_QUE_FIFO, "\\QUEUES\\DESCRIPTORS"));
        uint16_t handle = 0, action = 0;
        step("DosOpen", DosOpen(file.c_str(), &handle, &action, 0, 0, ZP_OPEN_IF_MISSING_CREATE,
                                ZP_OPEN_ACCESS_READWRITE | ZP_OPEN_DENY_NONE, 0));
        // Found by a listing of the directory (no file has this spelling), its names read from the file.
        uint16_t module = 0;
        void *address = nullptr;
        step("DosLoadModule", DosLoadModule(nullptr, 0, "MIXEDCASE", &module));
        step("DosGetProcAddr", DosGetProcAddr(module, "mixedproc", &address));
        char message[256];
        uint16_t length = 0;
        step("DosTrueGetMessage", DosTrueGetMessage(nullptr, 0, message, sizeof message, 116, "ZRP.MSG", &length));
        step("stopping the reaper", ZpHostStopReaper());
        const bool sent = write(report[1], text.data(), text.size()) == ssize_t(text.size());
        _exit(sent ? 0 : 1);
    }
    close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(report[0]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text, "");
}

} // namespace

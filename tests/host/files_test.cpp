// Files: open flags and modes, sharing, reading and writing, the file pointer and the status.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/harness.h"
#include "zphost.h"

namespace {

using zptest::Agent;
using zptest::ReplyText;
using zptest::Words;

// These four name what to do when the file is missing and when it exists. Each one sets both
// halves, for example create if missing and open if present.
constexpr uint16_t CreateOrOpen = ZP_OPEN_IF_MISSING_CREATE | ZP_OPEN_IF_EXISTS_OPEN;
constexpr uint16_t OpenOnly = ZP_OPEN_IF_MISSING_FAIL | ZP_OPEN_IF_EXISTS_OPEN;
constexpr uint16_t ReplaceOrCreate = ZP_OPEN_IF_MISSING_CREATE | ZP_OPEN_IF_EXISTS_REPLACE;
constexpr uint16_t CreateOnly = ZP_OPEN_IF_MISSING_CREATE | ZP_OPEN_IF_EXISTS_FAIL;
// The exclusive modes deny other opens whatever access they ask for themselves; ReadShared below
// denies nothing, so two such opens can exist together.
constexpr uint16_t ReadWriteExclusive = ZP_OPEN_ACCESS_READWRITE | ZP_OPEN_DENY_READWRITE | ZP_OPEN_FAIL_ERRORS |
                                        ZP_OPEN_WRITE_THROUGH;
constexpr uint16_t ReadExclusive = ZP_OPEN_ACCESS_READ | ZP_OPEN_DENY_READWRITE | ZP_OPEN_FAIL_ERRORS |
                                   ZP_OPEN_WRITE_THROUGH;
constexpr uint16_t ReadShared = ZP_OPEN_ACCESS_READ | ZP_OPEN_DENY_NONE;

class FilesTest : public zptest::InstanceTest {
protected:
    std::string Path(const char *name) const { return scratch_.Path(name); }

    zptest::ScratchDirectory scratch_{"zpfiles"};
};

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next call looks at it.
void WriteText(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
// A file that cannot be opened also gives an empty string, so a check for "" does not prove that
// the file exists.
std::string ReadText(const std::string &path) {
    std::stringstream contents;
    contents << std::ifstream(path).rdbuf();
    return contents.str();
}

// Opens with an initial size of 0. A caller that does not care what was done to the file can leave
// out `action`.
uint16_t Open(const std::string &path, uint16_t flags, uint16_t mode, uint16_t *handle, uint16_t *action = nullptr) {
    uint16_t ignored = 0;
    return DosOpen(path.c_str(), handle, action ? action : &ignored, 0, 0, flags, mode, 0);
}

TEST_F(FilesTest, OpenFlagsCreateOpenOrReplace) {
    const std::string path = Path("a.dat");
    uint16_t handle = 0, action = 0;
    EXPECT_EQ(Open(path, OpenOnly, ReadExclusive, &handle), ZP_ERROR_FILE_NOT_FOUND);
    // The parent directory is missing, which is told apart from a missing file in a directory that
    // exists.
    EXPECT_EQ(Open(Path("no/such/dir"), CreateOrOpen, ReadWriteExclusive, &handle), ZP_ERROR_PATH_NOT_FOUND);

    ASSERT_EQ(Open(path, CreateOrOpen, ReadWriteExclusive, &handle, &action), 0);
    EXPECT_EQ(action, 2); // created
    uint16_t written = 0;
    ASSERT_EQ(DosWrite(handle, "hello", 5, &written), 0);
    EXPECT_EQ(written, 5);
    ASSERT_EQ(DosClose(handle), 0);

    // Open-or-create on an existing file must keep its five bytes, even though the size passed is
    // 0.
    ASSERT_EQ(Open(path, CreateOrOpen, ReadWriteExclusive, &handle, &action), 0);
    EXPECT_EQ(action, 1); // existed, and was not emptied
    ASSERT_EQ(DosClose(handle), 0);
    EXPECT_EQ(ReadText(path), "hello");

    EXPECT_EQ(Open(path, CreateOnly, ReadWriteExclusive, &handle), ZP_ERROR_OPEN_FAILED);
    ASSERT_EQ(Open(path, ReplaceOrCreate, ReadWriteExclusive, &handle, &action), 0);
    EXPECT_EQ(action, 3); // replaced: empty
    ASSERT_EQ(DosClose(handle), 0);
    EXPECT_EQ(ReadText(path), "");

    // Sizing a file needs write access: a refused create leaves no file, a refused replace the data.
    WriteText(path, "data");
    EXPECT_EQ(Open(path, ReplaceOrCreate, ReadShared, &handle), ZP_ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadText(path), "data");
    // The same rule with a size of 10 for a new file: the read-only mode is refused before
    // anything is created, as the next check shows.
    EXPECT_EQ(DosOpen(Path("new").c_str(), &handle, &action, 10, 0, CreateOnly, ReadShared, 0), ZP_ERROR_ACCESS_DENIED);
    EXPECT_NE(access(Path("new").c_str(), F_OK), 0);

    EXPECT_EQ(Open(scratch_.Path(), OpenOnly, ReadExclusive, &handle), ZP_ERROR_ACCESS_DENIED);
    // The path exists and the mode is accepted elsewhere, so the flags alone cause the refusal.
    for (uint16_t flags : {0x0000, 0x0003, 0x0021, 0x0111})
        EXPECT_EQ(Open(path, flags, ReadExclusive, &handle), ZP_ERROR_INVALID_PARAMETER) << flags;
    // Now the flags are good and only the mode is wrong.
    EXPECT_EQ(Open(path, OpenOnly, 0x6013, &handle), ZP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosOpen(nullptr, &handle, &action, 0, 0, OpenOnly, ReadExclusive, 0), ZP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosOpen(path.c_str(), nullptr, &action, 0, 0, OpenOnly, ReadExclusive, 0), ZP_ERROR_INVALID_PARAMETER);
}

// "Deny read-write" refuses every second open, in this process and in another; and a file that
// another open holds is neither opened exclusively, emptied by a refused replace, nor deleted.
TEST_F(FilesTest, DenyReadWriteIsExclusiveAcrossProcesses) {
    const std::string path = Path("locked.dat");
    WriteText(path, "keep me");
    uint16_t handle = 0, second = 0;
    ASSERT_EQ(Open(path, OpenOnly, ReadExclusive, &handle), 0); // read-only, still exclusive
    EXPECT_EQ(Open(path, OpenOnly, ReadExclusive, &second), ZP_ERROR_SHARING_VIOLATION);
    // This open denies nothing itself, but the first one denies all others, and that is enough to
    // refuse it.
    EXPECT_EQ(Open(path, OpenOnly, ReadShared, &second), ZP_ERROR_SHARING_VIOLATION);
    EXPECT_EQ(DosDelete(path.c_str(), 0), ZP_ERROR_SHARING_VIOLATION);

    Agent other;
    EXPECT_EQ(Words(other.Call("file-open " + path + " 1 " + std::to_string(ReadWriteExclusive)))[0],
              ReplyText(ZP_ERROR_SHARING_VIOLATION));
    // Asks to replace the file. The sharing check has to come before the file is emptied, or "keep
    // me" would be lost although the open fails.
    EXPECT_EQ(Words(other.Call("file-open " + path + " 18 " + std::to_string(ReadWriteExclusive)))[0],
              ReplyText(ZP_ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ReadText(path), "keep me");

    ASSERT_EQ(DosClose(handle), 0);
    auto opened = Words(other.Call("file-open " + path + " 1 " + std::to_string(ReadShared)));
    ASSERT_EQ(opened[0], "0");
    // The other way round: the agent holds a shared open, so an exclusive one is refused even
    // though the agent denies nothing.
    EXPECT_EQ(Open(path, OpenOnly, ReadWriteExclusive, &second), ZP_ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Open(path, OpenOnly, ReadShared, &second), 0); // shared opens coexist
    EXPECT_EQ(DosClose(second), 0);
    // The handle was given to the agent and is closed there; the delete below works only when
    // neither process has the file open.
    EXPECT_EQ(other.Call("file-close " + opened[1]), "0");
    EXPECT_EQ(DosDelete(path.c_str(), 0), 0);
    EXPECT_EQ(DosDelete(path.c_str(), 0), ZP_ERROR_FILE_NOT_FOUND);
}

// Only regular files open: a FIFO (whose open would wait for its other end), a device or a
// directory is refused at once, whatever the access and flags, and nothing is made of it.  The
// opens run in an agent so that one that waits shows as a missing reply, not a hung test.
TEST_F(FilesTest, OnlyRegularFilesOpenAndNoOpenWaits) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    Agent opener;
    // Three paths, three sets of flags and four modes make 36 opens, all with the same refusal.
    for (const std::string &path : {Path("fifo"), std::string("/dev/null"), scratch_.Path()}) {
        for (uint16_t flags : {OpenOnly, CreateOrOpen, ReplaceOrCreate}) {
            // The plain number is written as a uint16_t because the loop's list needs a single
            // element type.
            for (uint16_t mode : {ReadExclusive, uint16_t{0x6011}, ReadWriteExclusive, ReadShared}) {
                const std::string command = "file-open " + path + " " + std::to_string(flags) + " " +
                                            std::to_string(mode);
                opener.Send(command);
                // Waiting for a reply with a limit comes first: reading it directly could block
                // for as long as the open does.
                ASSERT_TRUE(opener.ReplyReady(std::chrono::seconds(10))) << command;
                EXPECT_EQ(Words(opener.Reply())[0], ReplyText(ZP_ERROR_ACCESS_DENIED)) << command;
            }
        }
    }
    struct stat status {};
    ASSERT_EQ(stat(Path("fifo").c_str(), &status), 0);
    // stat does not open the FIFO, so it cannot wait either. The replace attempts must have left
    // the FIFO in place and not put a regular file there.
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    // A regular file behind a symbolic link is a regular file.
    WriteText(Path("target"), "text");
    ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
    EXPECT_EQ(Words(opener.Call("file-open " + Path("link") + " 1 " + std::to_string(ReadExclusive)))[0], "0");
}

TEST_F(FilesTest, ReadWriteSeekAndStatus) {
    const std::string path = Path("data.bin");
    uint16_t handle = 0;
    ASSERT_EQ(Open(path, CreateOrOpen, ReadWriteExclusive, &handle), 0);
    uint16_t moved = 0;
    ASSERT_EQ(DosWrite(handle, "0123456789", 10, &moved), 0);

    unsigned char status[22] = {};
    ASSERT_EQ(DosQFileInfo(handle, 1, status, sizeof status), 0);
    uint32_t size = 0;
    // The size is the four bytes at offset 12. They are copied because a byte buffer need not be
    // aligned for a uint32_t.
    std::memcpy(&size, status + 12, 4);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(DosQFileInfo(handle, 2, status, sizeof status), ZP_ERROR_INVALID_LEVEL);
    // Level 1 needs the full 22 bytes; one byte less is refused.
    EXPECT_EQ(DosQFileInfo(handle, 1, status, 21), ZP_ERROR_BUFFER_OVERFLOW);

    uint32_t position = 0;
    // The third argument chooses the origin: 0 is the start, 1 the current position and 2 the end.
    ASSERT_EQ(DosChgFilePtr(handle, 2, 0, &position), 0);
    EXPECT_EQ(position, 2u);
    ASSERT_EQ(DosChgFilePtr(handle, 3, 1, &position), 0); // from the current position
    EXPECT_EQ(position, 5u);
    char buffer[16] = {};
    ASSERT_EQ(DosRead(handle, buffer, 3, &moved), 0);
    EXPECT_EQ(std::string(buffer, moved), "567");
    // One byte back from the end of ten gives 9. The read before had left the pointer at 5 + 3 =
    // 8, which plays no part here.
    ASSERT_EQ(DosChgFilePtr(handle, -1, 2, &position), 0);
    EXPECT_EQ(position, 9u);
    ASSERT_EQ(DosRead(handle, buffer, 16, &moved), 0);
    EXPECT_EQ(std::string(buffer, moved), "9"); // a short read at the end says how much it moved
    // At the end of the file a read succeeds with 0 bytes; it is not an error.
    ASSERT_EQ(DosRead(handle, buffer, 16, &moved), 0);
    EXPECT_EQ(moved, 0);

    // 10 - 20 would be -10, before the start of the file, so the move is refused.
    EXPECT_EQ(DosChgFilePtr(handle, -20, 1, &position), ZP_ERROR_NEGATIVE_SEEK);
    // A move by 0 from the current position changes nothing and serves to read the pointer.
    EXPECT_EQ(DosChgFilePtr(handle, 0, 1, &position), 0);
    EXPECT_EQ(position, 10u); // unchanged by the refused move
    EXPECT_EQ(DosChgFilePtr(handle, 0, 3, &position), ZP_ERROR_INVALID_FUNCTION);
    EXPECT_EQ(DosClose(handle), 0);
}

TEST_F(FilesTest, HandlesThatDosOpenDidNotGiveAreRefused) {
    uint16_t handle = 0, moved = 0;
    ASSERT_EQ(Open(Path("x"), CreateOrOpen, ReadWriteExclusive, &handle), 0);
    ASSERT_EQ(DosClose(handle), 0);
    uint32_t position = 0;
    char byte = 0;
    unsigned char status[22];
    // The first value was a real handle and is closed by now, the others were never given out. The
    // first must be refused just like the others.
    for (uint16_t bad : {handle, uint16_t{999}, uint16_t{65535}}) {
        EXPECT_EQ(DosClose(bad), ZP_ERROR_INVALID_HANDLE);
        EXPECT_EQ(DosRead(bad, &byte, 1, &moved), ZP_ERROR_INVALID_HANDLE);
        EXPECT_EQ(DosWrite(bad, &byte, 1, &moved), ZP_ERROR_INVALID_HANDLE);
        EXPECT_EQ(DosChgFilePtr(bad, 0, 0, &position), ZP_ERROR_INVALID_HANDLE);
        EXPECT_EQ(DosQFileInfo(bad, 1, status, sizeof status), ZP_ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(DosClose(1), ZP_ERROR_INVALID_HANDLE); // standard streams are read and written only
    EXPECT_EQ(DosWrite(1, "", 0, &moved), 0);
}

TEST_F(FilesTest, InjectedFaultFailsTheCallAndChangesNothing) {
    // `moved` takes part in the calls only; the file's contents at the end decide whether anything
    // was written.
    uint16_t handle = 0, moved = 7;
    ASSERT_EQ(Open(Path("f"), CreateOrOpen, ReadWriteExclusive, &handle), 0);
    ASSERT_EQ(ZpHostInjectFault("DosWrite", 1, ZP_ERROR_WRITE_FAULT), 0);
    EXPECT_EQ(DosWrite(handle, "abc", 3, &moved), ZP_ERROR_WRITE_FAULT);
    EXPECT_EQ(DosWrite(handle, "de", 2, &moved), 0); // only the chosen call fails
    EXPECT_EQ(DosClose(handle), 0);
    // "de" stands at the start of the file, so the failed write neither stored "abc" nor moved the
    // file pointer.
    EXPECT_EQ(ReadText(Path("f")), "de");
    ASSERT_EQ(ZpHostInjectFault("DosOpen", 1, ZP_ERROR_ACCESS_DENIED), 0);
    EXPECT_EQ(Open(Path("g"), CreateOrOpen, ReadWriteExclusive, &handle), ZP_ERROR_ACCESS_DENIED);
    // The injected fault takes effect before the host creates the file, so none is left behind.
    EXPECT_NE(access(Path("g").c_str(), F_OK), 0);
}

} // namespace

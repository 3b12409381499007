// Messages: lookup in message files, continuation lines, insertions, and the failure codes.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"
#include "zphost.h"

namespace {

// Message file text that SetUp writes out and the lookups below read. It mixes CRLF and LF
// endings, starts with a line that belongs to no message, continues message 2 on an indented line,
// and leaves blank lines after messages 1 and 3, which must not show up in their text. Changing a
// message means changing the strings expected for it in the tests.
constexpr const char *Fixture =
    "A comment before the first message.\r\n"
    "TST0001: One line.\n"
    "\n"
    "TST0002: %2 before %1,\n"
    "  and %3 stays; 100% too.\n"
    "TST0003:Tight\n"
    "\n"
    "\n";

class MessagesTest : public zptest::InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // any lookup opens it.
        std::ofstream(scratch_.Path("TST.MSG")) << Fixture;
        // The first directory does not exist, so a lookup succeeds only if the search carries on
        // to the next entry.
        setenv("ZORP_MSGPATH", ("/nonexistent:" + scratch_.Path()).c_str(), 1);
    }

    // The message's text (or what the buffer received) and the result code.
    std::pair<std::string, uint16_t> Get(uint16_t number, const char *file = "TST.MSG",
                                         std::vector<const char *> insertions = {}, uint16_t capacity = 256) {
        // Capacity may be lowered to force truncation but must not exceed these 256 bytes.
        char buffer[256] = {};
        uint16_t length = 0;
        uint16_t rc = DosTrueGetMessage(insertions.data(), static_cast<uint16_t>(insertions.size()), buffer, capacity,
                                        number, file, &length);
        // The text is built from the reported length, so a full buffer needs no terminating zero.
        return {std::string(buffer, length), rc};
    }

    zptest::ScratchDirectory scratch_{"zpmsg"};
};

TEST_F(MessagesTest, MessagesAreFoundWithInsertionsApplied) {
    EXPECT_EQ(Get(1), std::make_pair(std::string("One line.\n"), uint16_t{0}));
    // Insertions go by number, not by position. With two given, %3 has no value and stays as
    // written, and so does a percent sign without a digit after it.
    EXPECT_EQ(Get(2, "TST.MSG", {"first", "second"}),
              std::make_pair(std::string("second before first,\n  and %3 stays; 100% too.\n"), uint16_t{0}));
    EXPECT_EQ(Get(3), std::make_pair(std::string("Tight\n"), uint16_t{0}));
    const std::string path = scratch_.Path("TST.MSG"); // a path is used as given
    EXPECT_EQ(Get(1, path.c_str()).second, 0);
}

TEST_F(MessagesTest, MissingMessageOrFileAndShortBuffer) {
    auto missing = Get(4);
    EXPECT_EQ(missing.second, ZP_ERROR_MR_MID_NOT_FOUND);
    EXPECT_NE(missing.first.find("4"), std::string::npos); // the buffer says what is missing
    auto noFile = Get(1, "NONE.MSG");
    EXPECT_EQ(noFile.second, ZP_ERROR_MR_UN_ACC_MSGF);
    EXPECT_NE(noFile.first.find("NONE.MSG"), std::string::npos);
    // A short buffer is filled to capacity: 4 bytes receive "One " and the length comes back as 4,
    // along with the error.
    EXPECT_EQ(Get(1, "TST.MSG", {}, 4), std::make_pair(std::string("One "), uint16_t{ZP_ERROR_MR_MSG_TOO_LONG}));
    // This passes one insertion whose pointer is null, which differs from the empty list used by
    // default.
    EXPECT_EQ(Get(1, "TST.MSG", {nullptr}).second, ZP_ERROR_INVALID_PARAMETER);
    uint16_t length = 0;
    EXPECT_EQ(DosTrueGetMessage(nullptr, 0, nullptr, 10, 1, "TST.MSG", &length), ZP_ERROR_INVALID_PARAMETER);
}

// The project's own message file lies beside the programs and holds messages 115 to 118.
TEST_F(MessagesTest, ProjectMessagesAreFoundBesideTheProgram) {
    // Drops the path set in SetUp, so the message file has to be found without it.
    unsetenv("ZORP_MSGPATH");
    for (uint16_t number = 115; number <= 118; ++number) {
        auto message = Get(number, "ZRP.MSG");
        EXPECT_EQ(message.second, 0) << number;
        EXPECT_FALSE(message.first.empty());
    }
}

TEST_F(MessagesTest, PutMessageWritesToAFileHandle) {
    const std::string path = scratch_.Path("out.txt");
    uint16_t handle = 0, action = 0;
    ASSERT_EQ(DosOpen(path.c_str(), &handle, &action, 0, 0, ZP_OPEN_IF_MISSING_CREATE | ZP_OPEN_IF_EXISTS_OPEN,
                      ZP_OPEN_ACCESS_READWRITE | ZP_OPEN_DENY_READWRITE, 0),
              0);
    // The length decides what is written, not the string's end: 5 of the 11 characters go out.
    EXPECT_EQ(DosPutMessage(handle, 5, "hello world"), 0);
    // A null pointer is accepted only together with length 0; the next call asks for one byte and
    // is refused.
    EXPECT_EQ(DosPutMessage(handle, 0, nullptr), 0);
    EXPECT_EQ(DosPutMessage(handle, 1, nullptr), ZP_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(DosClose(handle), 0);
    EXPECT_EQ(DosPutMessage(handle, 1, "x"), ZP_ERROR_INVALID_HANDLE);
    std::stringstream contents;
    contents << std::ifstream(path).rdbuf();
    // Just the first call's bytes are there, so the empty and the refused calls added nothing.
    EXPECT_EQ(contents.str(), "hello");
}

} // namespace

// ZPSUBCOMDUMP: the printed listing, byte for byte, and the list head handed out.
#include <string>

#include "handlers/handler_fixture.h"

namespace zptest {
namespace {

// The tests here only register this procedure and never execute it. What counts is its address,
// which shows up in the procaddr column of an entry registered by address.
uint16_t LocalHandler(void *, void *, void *) { return 1; }

// Each entry starts with this line and one more closes the listing, so three entries print four
// separators and an empty registry still prints one.
const std::string Separator = std::string(50, '.') + "\r\n";

// The five lines of one entry as the listing prints them.
std::string EntryLines(const std::string &name, unsigned procaddr, const std::string &dllname, unsigned modhand,
                       const std::string &dllproc, unsigned drop, unsigned session, unsigned pid) {
    char text[512];
    // The 12 is a minimum width, not a limit: "EDIT" gets eight leading spaces, while a
    // 20-character name is printed whole and shifts the column after it.
    std::snprintf(text, sizeof text,
                  "name   :%12s          procaddr:%u\r\n"
                  "dllname:%12s          modhand :%u\r\n"
                  "dllproc:%12s          drop    :%u\r\n"
                  "Session:%12u          Pid     :%u\r\n",
                  name.c_str(), procaddr, dllname.c_str(), modhand, dllproc.c_str(), drop, session, pid);
    return Separator + text;
}

using DumpTest = HandlerTest;

TEST_F(DumpTest, EmptyRegistryPrintsOneSeparatorAndHandsOutNull) {
    uint16_t result = 99;
    EXPECT_EQ(CaptureStdout([&] { result = ZPSUBCOMDUMP(nullptr); }), Separator);
    EXPECT_EQ(result, HandlerOk);
    // Starts as a value that is not null, so the check below proves that the call stored a null
    // head rather than leaving the variable alone.
    ZpFarPtr head = 77;
    EXPECT_EQ(ZPSUBCOMDUMP(&head), HandlerOk);
    EXPECT_EQ(head, 0u);
}

TEST_F(DumpTest, PrintsEveryEntryNewestFirstAndNeverTheExitRegistry) {
    const Identity self = Self();
    HandlerEntry edit = Block("EDIT", "EDITOR", "EDITPROC");
    HandlerEntry local = Block("Local", nullptr, nullptr, 0, reinterpret_cast<void *>(&LocalHandler));
    HandlerEntry longName = Block("AVeryLongHandlerName", "MODULENAMELONGER", "P", 2);
    // Registered last, so if the two registries shared a list this entry would head the listing
    // and break the exact comparison.
    HandlerEntry exitEntry = Block("ExitOnly", "EXITMOD", "EXITPROC");
    ASSERT_EQ(ZPSUBCOMREGISTER(&edit), HandlerOk);
    ASSERT_EQ(ZPSUBCOMREGISTER(&local), HandlerOk);
    ASSERT_EQ(ZPSUBCOMREGISTER(&longName), HandlerOk);
    ASSERT_EQ(ZPEXITREGISTER(&exitEntry), HandlerOk);

    const std::string printed = CaptureStdout([] { ZPSUBCOMDUMP(nullptr); });
    // The listing shows only the low 16 bits of a handler's address, so the expected value is cut
    // the same way.
    const unsigned localOffset = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(&LocalHandler));
    // Local was registered with drop 0 but is expected with 1, whereas the two module entries keep
    // the 0 and 2 they were given. Its null module and procedure print as blanks.
    EXPECT_EQ(printed, EntryLines("AVeryLongHandlerName", 0, "MODULENAMELONGER", 0, "P", 2, self.session, self.pid) +
                           EntryLines("Local", localOffset, "", 0, "", 1, self.session, self.pid) +
                           EntryLines("EDIT", 0, "EDITOR", 0, "EDITPROC", 0, self.session, self.pid) + Separator);
    // The long name is not cut and pushes the rest of its line right.
    EXPECT_NE(printed.find("name   :AVeryLongHandlerName          procaddr:0\r\n"), std::string::npos);

    ZpFarPtr head = 0;
    ASSERT_EQ(ZPSUBCOMDUMP(&head), HandlerOk);
    const auto *newest = static_cast<const StoredHandlerEntry *>(ZpFarToPointer(head));
    ASSERT_NE(newest, nullptr);
    EXPECT_STREQ(static_cast<const char *>(ZpFarToPointer(newest->name)), "AVeryLongHandlerName");
    EXPECT_EQ(newest->drop, 2);
}

} // namespace
} // namespace zptest

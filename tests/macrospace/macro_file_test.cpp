// Macrospace files: the layout checked against files written by hand, saving and loading, and
// files that are refused.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/shared_data.h"
#include "macrospace/macro_file_format.h"
#include "macrospace/macro_fixture.h"

namespace {

using zpmacro::ExpectedImage;
using zpmacro::FileRecord;
using zpmacro::MacroFileBytes;
using zpmacro::MacroTest;
using zpmacro::WithoutAddresses;
using zptest::ReplyText;

// What the pure checks of a whole file say, and the records they accept.
uint16_t Parse(const std::string &bytes, std::string *names = nullptr) {
    return zorp::ParseMacroFile(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), "ZORPKIT 4.00",
                                [&](const zorp::MacroEntry &record, const uint8_t *image) {
                                    if (names != nullptr)
                                        *names += std::string(record.name) + "=" +
                                                  std::string(reinterpret_cast<const char *>(image), record.imageSize) +
                                                  ";";
                                });
}

TEST_F(MacroTest, FileLayoutMatchesAHandWrittenFile) {
    const std::string ten = "0123456789";
    zpmacro::WriteFile(Path("hand.zms"), MacroFileBytes({{"ten", ten, 1}, {"none", "", 2}}));
    ASSERT_EQ(ZPMACROLOAD(0, nullptr, Path("hand.zms").c_str()), MacroOk);
    EXPECT_EQ(List(), "none\nten\n") << "a file's macros enter in reverse file order";
    EXPECT_EQ(Image("ten"), ten);
    EXPECT_EQ(Image("none"), "");
    EXPECT_EQ(Position("none"), 2);

    ASSERT_EQ(ZPMACROSAVE(0, nullptr, Path("saved.zms").c_str()), MacroOk);
    const std::string saved = zpmacro::ReadFile(Path("saved.zms"));
    EXPECT_EQ(saved.size(), 574u);
    EXPECT_EQ(saved.substr(0, 16), std::string("ZORPKIT 4.00\xD5\xDD\x02\x00", 16));
    EXPECT_EQ(WithoutAddresses(saved), MacroFileBytes({{"none", "", 2}, {"ten", ten, 1}}));
    std::string parsed;
    EXPECT_EQ(Parse(saved, &parsed), MacroOk);
    EXPECT_EQ(parsed, "none=;ten=0123456789;");
}

TEST_F(MacroTest, SaveEraseLoadGivesTheSameMacrosInReverseOrder) {
    ASSERT_EQ(Change("first", "one", 1), MacroOk);
    ASSERT_EQ(Change("Second", "", 2), MacroOk);
    ASSERT_EQ(Change("third", "three three", 1), MacroOk);
    ASSERT_EQ(ZPMACROSAVE(0, nullptr, Path("all.zms").c_str()), MacroOk);
    EXPECT_EQ(List(Path("all.zms").c_str()), "third\nSecond\nfirst\n");
    ASSERT_EQ(ZPMACROERASE(), MacroOk);
    ASSERT_EQ(ZPMACROLOAD(0, nullptr, Path("all.zms").c_str()), MacroOk);
    EXPECT_EQ(List(), "first\nSecond\nthird\n");
    EXPECT_EQ(zorp::Shared().macroCount, 3);
    EXPECT_EQ(Position("first"), 1);
    EXPECT_EQ(Position("second"), 2);
    EXPECT_EQ(Image("first"), ExpectedImage("one"));
    EXPECT_EQ(Image("second"), "");
    EXPECT_EQ(Image("third"), ExpectedImage("three three"));
}

TEST_F(MacroTest, SavingSelectedNamesAndTheLongerOldFilesTail) {
    ASSERT_EQ(Change("a", "aaa"), MacroOk);
    ASSERT_EQ(Change("b", "bbbb"), MacroOk);
    const std::string old(5000, 'x');
    zpmacro::WriteFile(Path("old.zms"), old);
    const char *const names[] = {"B", "nothing"};
    ASSERT_EQ(ZPMACROSAVE(2, names, Path("old.zms").c_str()), MacroOk);
    const std::string file = zpmacro::ReadFile(Path("old.zms"));
    const std::string written = MacroFileBytes({{"b", ExpectedImage("bbbb"), 1}});
    ASSERT_EQ(file.size(), old.size()) << "the old bytes behind the new end stay";
    EXPECT_EQ(WithoutAddresses(file.substr(0, written.size())), written);
    EXPECT_EQ(file.substr(written.size()), old.substr(written.size()));
    EXPECT_EQ(List(Path("old.zms").c_str()), "b\n");
    ASSERT_EQ(ZPMACRODROP("b"), MacroOk);
    ASSERT_EQ(ZPMACROLOAD(0, nullptr, Path("old.zms").c_str()), MacroOk);
    EXPECT_EQ(Image("b"), ExpectedImage("bbbb"));
}

TEST_F(MacroTest, SaveWithNothingSelectedTouchesNoFile) {
    EXPECT_EQ(ZPMACROSAVE(0, nullptr, Path("none.zms").c_str()), MacroNoSuchName) << "empty macrospace";
    ASSERT_EQ(Change("a", "a"), MacroOk);
    zpmacro::WriteFile(Path("kept.zms"), "previous content");
    const char *const names[] = {"x", "y"};
    EXPECT_EQ(ZPMACROSAVE(2, names, Path("kept.zms").c_str()), MacroNoSuchName);
    EXPECT_EQ(ZPMACROSAVE(2, names, Path("none.zms").c_str()), MacroNoSuchName);
    EXPECT_EQ(zpmacro::ReadFile(Path("kept.zms")), "previous content");
    EXPECT_FALSE(std::filesystem::exists(Path("none.zms")));
}

// A write that fails deletes the file, even one that existed before; a close that fails is
// reported (the host then keeps the file open, so it cannot be deleted).
TEST_F(MacroTest, FailedSaveDeletesTheFile) {
    ASSERT_EQ(Change("a", "a"), MacroOk);
    for (uint32_t nth : {1u, 3u, 4u, 5u}) { // signature, N, record, image
        const std::string file = Path("w" + std::to_string(nth) + ".zms");
        zpmacro::WriteFile(file, "existed before");
        ZpHostInjectFault("DosWrite", nth, 31);
        EXPECT_EQ(ZPMACROSAVE(0, nullptr, file.c_str()), MacroFileFailed) << "DosWrite #" << nth;
        ZpHostClearFaults();
        EXPECT_FALSE(std::filesystem::exists(file)) << "DosWrite #" << nth;
    }
    ZpHostInjectFault("DosClose", 1, 31);
    EXPECT_EQ(ZPMACROSAVE(0, nullptr, Path("c.zms").c_str()), MacroFileFailed);
    ZpHostClearFaults();

    zpmacro::WriteFile(Path("o.zms"), "existed before");
    ZpHostInjectFault("DosOpen", 1, 31);
    EXPECT_EQ(ZPMACROSAVE(0, nullptr, Path("o.zms").c_str()), MacroFileFailed);
    EXPECT_EQ(zpmacro::ReadFile(Path("o.zms")), "existed before") << "a file that could not be opened stays";
    EXPECT_EQ(ZPMACROSAVE(0, nullptr, Path("/nonexistent-dir/f.zms").c_str()), MacroFileFailed);
}

TEST_F(MacroTest, LoadingSelectedNames) {
    zpmacro::WriteFile(Path("f.zms"), MacroFileBytes({{"one", "1", 1}, {"two", "22", 2}, {"Odd", "3", 7}}));
    const char *const absent[] = {"zzz"};
    EXPECT_EQ(ZPMACROLOAD(1, absent, Path("f.zms").c_str()), MacroOk);
    EXPECT_EQ(List(), "");
    const char *const some[] = {"ODD", "one"};
    ASSERT_EQ(ZPMACROLOAD(2, some, Path("f.zms").c_str()), MacroOk);
    EXPECT_EQ(List(), "Odd\none\n");
    EXPECT_EQ(Position("odd"), 7) << "a position from a file is taken unchanged";
    EXPECT_EQ(Image("odd"), "3");
    const char *const clash[] = {"two", "ONE"};
    EXPECT_EQ(ZPMACROLOAD(2, clash, Path("f.zms").c_str()), MacroNameTaken);
    EXPECT_EQ(ZPMACROLOAD(0, nullptr, Path("f.zms").c_str()), MacroNameTaken);
    EXPECT_EQ(List(), "Odd\none\n") << "a clash loads nothing, new names included";
    EXPECT_EQ(zorp::Shared().macroCount, 2);
}

// An image that a load skips is passed over, not checked: one that runs past the end of the file
// refuses only a load of a record behind it (whose image is then not in the file) or of itself.
TEST_F(MacroTest, SkippedImageMayRunPastTheEnd) {
    zpmacro::WriteFile(Path("f.zms"), MacroFileBytes({{"a", "x", 1}, {"long", "0123456789", 1, 1000}}));
    zpmacro::WriteFile(Path("g.zms"), MacroFileBytes({{"long", "0123456789", 1, 1000}, {"c", "y", 2}}));
    zptest::Agent loader;
    EXPECT_EQ(loader.Call("mload " + Path("f.zms") + " long"), ReplyText(MacroFileFailed));
    EXPECT_EQ(loader.Call("mload " + Path("g.zms") + " c"), ReplyText(MacroFileFailed));
    EXPECT_EQ(List(), "");
    EXPECT_EQ(loader.Call("mload " + Path("f.zms") + " A"), "0");
    EXPECT_EQ(List(), "a\n");
    EXPECT_EQ(Image("a"), "x");
}

TEST_F(MacroTest, EmptyFileLoadsAndListsAsNothing) {
    zpmacro::WriteFile(Path("empty.zms"), MacroFileBytes({}));
    EXPECT_EQ(ZPMACROLOAD(0, nullptr, Path("empty.zms").c_str()), MacroOk);
    uint16_t code = 99;
    EXPECT_EQ(List(Path("empty.zms").c_str(), &code), "");
    EXPECT_EQ(code, MacroOk);
    EXPECT_EQ(List(), "");
}

// Files that the reader refuses: the load's code, the listing's code and text, and the
// macrospace unchanged.
TEST_F(MacroTest, RefusedFilesLoadNothing) {
    const std::string unterminated(256, 'u');
    std::vector<FileRecord> many(240, FileRecord{"m", "", 1});
    for (size_t i = 0; i < many.size(); ++i) many[i].name = "m" + std::to_string(i);
    struct Case {
        const char *what;
        std::string bytes;
        uint16_t load, list;
        std::string listed;
    } const cases[] = {
        {"signature in other case", MacroFileBytes({{"a", "x", 1}}, -1, "zorpkit 4.00"), MacroBadFile, MacroBadFile,
         ""},
        {"wrong magic", std::string("ZORPKIT 4.00\xD6\xDD\x00\x00", 16), MacroBadFile, MacroBadFile, ""},
        {"shorter than the signature", "ZORPKIT", MacroFileFailed, MacroFileFailed, ""},
        {"no count", "ZORPKIT 4.00\xD5\xDD", MacroFileFailed, MacroFileFailed, ""},
        {"more records declared than held", MacroFileBytes({{"a", "x", 1}, {"b", "y", 1}}, 3), MacroFileFailed,
         MacroFileFailed, "a\nb\n"},
        {"image past the end", MacroFileBytes({{"a", "x", 1}, {"b", "0123456789", 1, 1000}}), MacroFileFailed, MacroOk,
         "a\nb\n"},
        {"image of 4 GiB declared", MacroFileBytes({{"a", "x", 1, 0xFFFFFFFF}}), MacroFileFailed, MacroOk, "a\n"},
        {"image of 1 MiB declared", MacroFileBytes({{"a", "x", 1, 1 << 20}}), MacroFileFailed, MacroOk, "a\n"},
        {"name without terminator", MacroFileBytes({{"a", "x", 1}, {unterminated, "y", 1}}), MacroFileFailed,
         MacroFileFailed, "a\n"},
        {"more than 239 records", MacroFileBytes(many), MacroNoMemory, MacroNoMemory, ""},
    };
    ASSERT_EQ(Change("keep", "k"), MacroOk);
    const int baseline = SettledLiveSegments();
    for (const Case &c : cases) {
        zpmacro::WriteFile(Path("bad.zms"), c.bytes);
        EXPECT_EQ(ZPMACROLOAD(0, nullptr, Path("bad.zms").c_str()), c.load) << c.what;
        EXPECT_EQ(Parse(c.bytes), c.load) << c.what << ": the pure checks agree with the reader";
        EXPECT_EQ(List(), "keep\n") << c.what;
        uint16_t code = 99;
        EXPECT_EQ(List(Path("bad.zms").c_str(), &code), c.listed) << c.what;
        EXPECT_EQ(code, c.list) << c.what;
        EXPECT_TRUE(SegmentsReturnTo(baseline)) << c.what;
    }
    EXPECT_EQ(zorp::Shared().macroCount, 1);
    EXPECT_EQ(ZPMACROLOAD(0, nullptr, Path("missing.zms").c_str()), MacroFileFailed);
    uint16_t code = 99;
    EXPECT_EQ(List(Path("missing.zms").c_str(), &code), "");
    EXPECT_EQ(code, MacroFileFailed);
}

// A FIFO, a directory or a device is never read or written: each call that names one returns at
// once, and another process's registry call meanwhile does not wait.  (Opening a FIFO, or writing
// more than a pipe holds, would otherwise wait for ever with the global lock held.)
TEST_F(MacroTest, FilesThatAreNotRegularAreRefusedWithoutWaiting) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(Path("dir"));
    ASSERT_EQ(Change("big", std::string(70000, 's')), MacroOk) << "an image of more than a pipe's 64 KiB";
    struct Kind {
        const char *what;
        std::string path;
    } const kinds[] = {{"FIFO", Path("fifo")}, {"directory", Path("dir")}, {"device", "/dev/null"}};
    struct Call {
        const char *before, *after; // the agent's command around the file name
        std::string expected;
    } const calls[] = {{"mload ", "", ReplyText(MacroFileFailed)},
                       {"mlist ", "", ReplyText(MacroFileFailed)},
                       {"msave ", "", ReplyText(MacroFileFailed)},
                       {"mchange new ", " 1", ReplyText(MacroSourceUnopened)}};
    for (const Kind &kind : kinds) {
        for (const Call &call : calls) {
            const std::string command = call.before + kind.path + call.after;
            zptest::Agent caller, bystander;
            caller.Send(command);
            EXPECT_EQ(bystander.Call("mquery big", std::chrono::seconds(10)), "0 1") << kind.what << ": " << command;
            EXPECT_TRUE(caller.ReplyReady(std::chrono::seconds(10))) << kind.what << ": " << command;
            EXPECT_EQ(caller.Reply(std::chrono::milliseconds(0)), call.expected) << kind.what << ": " << command;
        }
    }
    EXPECT_EQ(List(), "big\n");
    struct stat status {};
    EXPECT_EQ(stat(Path("fifo").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "a refused save deletes nothing";
    EXPECT_TRUE(std::filesystem::is_directory(Path("dir")));
}

// A load that fails after images were read or copies were made leaves nothing of the file behind:
// afterwards the same file loads whole.
TEST_F(MacroTest, FailedLoadLeavesNothingOfTheFile) {
    const std::string bytes = MacroFileBytes({{"one", "first image", 1}, {"two", "second", 2}, {"three", "3", 1}});
    struct Case {
        const char *service;
        uint32_t nth;
        uint16_t expected;
    } const cases[] = {
        {"DosAllocSeg", 1, MacroNoMemory},     // the scratch records
        {"DosAllocSeg", 3, MacroNoMemory},     // the second image
        {"DosAllocSeg", 5, MacroNoMemory},     // the registry segment for the first copy
        {"DosReallocSeg", 2, MacroNoMemory},   // growing it for the third copy
        {"DosGiveSeg", 2, MacroNoMemory},      // giving the second image to the keeper
        {"DosRead", 4, MacroFileFailed},       // the records
        {"DosRead", 6, MacroFileFailed},       // the second image
        {"DosChgFilePtr", 1, MacroFileFailed}, // skipping an image that is not selected
        {"DosQFileInfo", 1, MacroFileFailed},
    };
    const std::string file = Path("f.zms");
    zpmacro::WriteFile(file, bytes);
    const int baseline = SettledLiveSegments();
    for (const Case &c : cases) {
        const char *const selected[] = {"one", "three"};
        const bool skips = std::string(c.service) == "DosChgFilePtr";
        ZpHostInjectFault(c.service, c.nth, 31);
        const uint16_t code = skips ? ZPMACROLOAD(2, selected, file.c_str()) : ZPMACROLOAD(0, nullptr, file.c_str());
        ZpHostClearFaults();
        EXPECT_EQ(code, c.expected) << c.service << " #" << c.nth;
        EXPECT_EQ(List(), "") << c.service << " #" << c.nth;
        EXPECT_EQ(zorp::Shared().macroCount, 0);
        EXPECT_EQ(zorp::Shared().macroSegment, 1);
        EXPECT_TRUE(SegmentsReturnTo(baseline)) << c.service << " #" << c.nth << ": the images read are freed";
    }
    ASSERT_EQ(ZPMACROLOAD(0, nullptr, file.c_str()), MacroOk);
    EXPECT_EQ(List(), "three\ntwo\none\n");
    EXPECT_EQ(Image("one"), "first image");

    // A close that fails after a complete load, in another process, takes out what the load added
    // and only that (segments are counted after the loader's first call, so that what a process
    // holds for itself is in the count).
    ASSERT_EQ(ZPMACROERASE(), MacroOk);
    ASSERT_EQ(Change("keep", "k"), MacroOk);
    zptest::Agent loader;
    ASSERT_EQ(loader.Call("mquery keep"), "0 1");
    const int before = SettledLiveSegments();
    ASSERT_EQ(loader.Call("fault DosClose 1 31"), "0");
    EXPECT_EQ(loader.Call("mload " + file), ReplyText(MacroFileFailed));
    EXPECT_EQ(List(), "keep\n");
    EXPECT_EQ(zorp::Shared().macroCount, 1);
    EXPECT_EQ(Image("keep"), ExpectedImage("k"));
    EXPECT_TRUE(SegmentsReturnTo(before)) << "the loaded images are freed";
    // The injected fault left the file open in the loader, which holds it exclusively until it ends.
    const uint16_t pid = loader.HostPid();
    loader.Kill();
    loader.Wait();
    ASSERT_EQ(ZpHostWaitEnded(pid, 20000), 0);
    EXPECT_EQ(ZPMACROLOAD(0, nullptr, file.c_str()), MacroOk);
    EXPECT_EQ(List(), "three\ntwo\none\nkeep\n");
}

// The registry segment holds 239 entries: a full file loads into an empty macrospace, and neither
// one more macro nor the same file next to one other macro fits (the latter loads nothing).
TEST_F(MacroTest, MacrospaceHoldsAtMost239Macros) {
    std::vector<FileRecord> records;
    for (int i = 0; i < 239; ++i)
        records.push_back({"macro" + std::to_string(i), std::string(size_t(i % 3), char('a' + i % 26)), 1});
    zpmacro::WriteFile(Path("full.zms"), MacroFileBytes(records));
    ASSERT_EQ(ZPMACROLOAD(0, nullptr, Path("full.zms").c_str()), MacroOk);
    EXPECT_EQ(zorp::Shared().macroCount, 239);
    EXPECT_EQ(Image("macro238"), std::string(1, char('a' + 238 % 26)));
    EXPECT_EQ(Change("one more", "x"), MacroNoMemory);
    EXPECT_EQ(zorp::Shared().macroCount, 239);

    ASSERT_EQ(ZPMACROERASE(), MacroOk);
    ASSERT_EQ(Change("other", "x"), MacroOk);
    const int baseline = SettledLiveSegments();
    EXPECT_EQ(ZPMACROLOAD(0, nullptr, Path("full.zms").c_str()), MacroNoMemory);
    EXPECT_EQ(List(), "other\n");
    EXPECT_TRUE(SegmentsReturnTo(baseline));
    EXPECT_EQ(Image("other"), ExpectedImage("x"));
}

// One process saves, ends, another loads the file and a third reads the images.
TEST_F(MacroTest, FilesCarryMacrosBetweenProcesses) {
    ASSERT_EQ(Change("shared", "program text"), MacroOk);
    zptest::Agent saver;
    ASSERT_EQ(saver.Call("msave " + Path("x.zms") + " SHARED"), "0");
    ASSERT_EQ(ZPMACROERASE(), MacroOk);
    zptest::Agent loader;
    ASSERT_EQ(loader.Call("mload " + Path("x.zms")), "0");
    const uint16_t pid = loader.HostPid();
    loader.Kill();
    loader.Wait();
    ASSERT_EQ(ZpHostWaitEnded(pid, 20000), 0);
    EXPECT_EQ(saver.Call("mquery shared"), "0 1");
    EXPECT_EQ(saver.Call("mexec shared " + Path("image")), "0 " + std::to_string(ExpectedImage("program text").size()));
    EXPECT_EQ(zpmacro::ReadFile(Path("image")), ExpectedImage("program text"));
}

} // namespace

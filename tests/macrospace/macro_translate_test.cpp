// Translating sources into the macrospace through the interpreter module, and handing images out,
// also across processes.
#include <filesystem>
#include <string>

#include "core/shared_data.h"
#include "macrospace/macro_fixture.h"

namespace {

using zpmacro::ExpectedImage;
using zpmacro::MacroTest;
using zptest::ReplyText;

// Follows a source from a file through ZPMACROCHANGE and the interpreter module into an image,
// which ZPMACROFUNCTIONEXECUTE hands out by far pointer. Expected bytes come from ExpectedImage,
// so contents are compared and not just return codes. Failure tests first store a macro named kept
// and check afterwards that its list entry, position and image are unchanged. Where a second
// process matters, an Agent takes text commands and answers with a code, in some cases followed by
// a length.
TEST_F(MacroTest, TranslatedImageIsTheInterpretersOutput) {
    const std::string source = "say 'hello'\nexit 0\n";
    ASSERT_EQ(Change("greet", source), MacroOk);
    CountedString image{};
    ASSERT_EQ(ZPMACROFUNCTIONEXECUTE("GREET", &image), MacroOk);
    // The image is the source behind a 12-byte header: this source has 19 bytes, so the length is
    // 31.
    EXPECT_EQ(image.length, source.size() + 12);
    EXPECT_EQ(ZP_OFFSETOF(image.pointer), 0);
    EXPECT_EQ(zpmacro::ImageBytes(image), ExpectedImage(source));
}

TEST_F(MacroTest, EmptySourceGivesAnEmptyImage) {
    ASSERT_EQ(Change("empty", ""), MacroOk);
    // The sevens are markers. Success with an empty image must overwrite both fields with zero,
    // while the failed call further down must leave both at 7.
    CountedString image{7, 7};
    ASSERT_EQ(ZPMACROFUNCTIONEXECUTE("empty", &image), MacroOk);
    EXPECT_EQ(image.length, 0u);
    EXPECT_EQ(image.pointer, 0u);
    CountedString untouched{7, 7};
    EXPECT_EQ(ZPMACROFUNCTIONEXECUTE("missing", &untouched), MacroNoSuchName);
    EXPECT_EQ(untouched.length, 7u);
    EXPECT_EQ(untouched.pointer, 7u);
}

TEST_F(MacroTest, PositionIsCheckedBeforeTheFileAndMissingSourcesChangeNothing) {
    ASSERT_EQ(Change("kept", "old"), MacroOk);
    // The name, the file and the position are all wrong in the first two calls, and the position
    // decides the code. Only with a valid position does the missing source show.
    EXPECT_EQ(ZPMACROCHANGE("absent", "/nonexistent/source", 0), MacroBadPosition);
    EXPECT_EQ(ZPMACROCHANGE("absent", "/nonexistent/source", 3), MacroBadPosition);
    EXPECT_EQ(ZPMACROCHANGE("absent", "/nonexistent/source", 1), MacroSourceUnopened);
    // Position 2 is valid and differs from the stored 1, so a position written before the source
    // was opened would show in the check below.
    EXPECT_EQ(ZPMACROCHANGE("kept", "/nonexistent/source", 2), MacroSourceUnopened);
    EXPECT_EQ(zorp::Shared().macroCount, 1);
    EXPECT_EQ(List(), "kept\n");
    EXPECT_EQ(Position("kept"), 1);
    EXPECT_EQ(Image("kept"), ExpectedImage("old"));
}

TEST_F(MacroTest, ChangingAnExistingMacroReplacesImageAndPositionInPlace) {
    ASSERT_EQ(Change("Alpha", "first", 1), MacroOk);
    ASSERT_EQ(Change("Beta", "b"), MacroOk);
    CountedString old{};
    ASSERT_EQ(ZPMACROFUNCTIONEXECUTE("Alpha", &old), MacroOk);
    // Without this, the test's own access would keep the holder count above zero and the wait
    // below would fail. The pointer is used afterwards only as a number to ask about.
    DosFreeSeg(ZP_SELECTOROF(old.pointer)); // let go of the access that the call gave

    ASSERT_EQ(Change("ALPHA", "second version", 2), MacroOk);
    EXPECT_EQ(List(), "Beta\nAlpha\n") << "the first spelling and the old place stay";
    EXPECT_EQ(zorp::Shared().macroCount, 2);
    EXPECT_EQ(Position("alpha"), 2);
    EXPECT_EQ(Image("alpha"), ExpectedImage("second version"));
    EXPECT_TRUE(zptest::Eventually([&] {
        uint16_t holders = 0;
        ZpHostSegmentHolders(ZP_SELECTOROF(old.pointer), &holders);
        return holders == 0;
    })) << "the replaced image is released";

    const char *const names[] = {"alpha"};
    ASSERT_EQ(ZPMACROSAVE(1, names, Path("alpha.zms").c_str()), MacroOk);
    // The next and image fields hold addresses that differ from run to run, so they are zeroed
    // before the comparison with a file built by hand.
    EXPECT_EQ(zpmacro::WithoutAddresses(zpmacro::ReadFile(Path("alpha.zms"))),
              zpmacro::MacroFileBytes({{"Alpha", ExpectedImage("second version"), 2}}))
        << "the record carries the new image's length, followed by exactly its bytes";
}

TEST_F(MacroTest, RefusedTranslationLeavesTheMacrospaceAsItWas) {
    ASSERT_EQ(Change("kept", "old", 2), MacroOk);
    // The interpreter refuses a line that begins with #error, here the second one. The indented
    // #error in the last call of this test is accepted.
    const std::string refused = "say 1\n#error not a program\n";
    EXPECT_EQ(Change("new", refused), MacroNoMemory);
    EXPECT_EQ(Change("kept", refused, 1), MacroNoMemory);
    EXPECT_EQ(List(), "kept\n");
    EXPECT_EQ(Position("kept"), 2);
    EXPECT_EQ(Image("kept"), ExpectedImage("old"));
    EXPECT_EQ(Change("fine", "say 1\n  #error is not at a line start\n"), MacroOk);
}

// Every failing step of a translation, made to fail by the host: the code, and nothing changed.
TEST_F(MacroTest, FailingStepsOfATranslationChangeNothing) {
    // The nth call of the service, counted from the injection, is made to fail. The expected value
    // is the library's own code, not the host's error number, and the same service can lead to
    // different steps: the first DosAllocSeg is for the source, the third for the image.
    struct Case {
        const char *service;
        uint32_t nth;
        uint16_t expected;
    } const cases[] = {
        {"DosOpen", 1, MacroSourceUnopened},   {"DosQFileInfo", 1, MacroFileFailed},
        {"DosRead", 1, MacroFileFailed},       {"DosClose", 1, MacroFileFailed},
        {"DosAllocSeg", 1, MacroNoMemory}, // the source's memory
        {"DosAllocSeg", 3, MacroNoMemory}, // the interpreter's image: its return code
        {"DosLoadModule", 1, MacroFileFailed}, {"DosGetProcAddr", 1, MacroFileFailed},
        {"DosAllocHuge", 1, MacroNoMemory}, // the shared copy of the image
        {"DosGiveSeg", 1, MacroNoMemory},   // the copy to the keeper, or the grown registry segment
    };
    ASSERT_EQ(Change("kept", "old"), MacroOk);
    // Counted after kept is stored, so its segments belong to the baseline and anything above it
    // after a failure is a leftover of the failed translation.
    const int baseline = SettledLiveSegments();
    for (const Case &c : cases) {
        // The name kept takes the path that replaces an image, and added the path that makes a new
        // entry. Both ask for position 2, so a change applied too early would show against the
        // stored 1.
        for (const char *name : {"kept", "added"}) {
            // A file of its own each time: a close made to fail leaves the file open and locked.
            const std::string file = Path("src" + std::to_string(++sources_) + ".zrp");
            zpmacro::WriteFile(file, "new program");
            ZpHostInjectFault(c.service, c.nth, 31);
            EXPECT_EQ(ZPMACROCHANGE(name, file.c_str(), 2), c.expected) << c.service << " #" << c.nth << " " << name;
            // Cleared before the checks, because List allocates a segment of its own and a fault
            // still pending could hit it instead of the translation.
            ZpHostClearFaults();
            EXPECT_EQ(List(), "kept\n") << c.service << " #" << c.nth;
            EXPECT_EQ(Position("kept"), 1);
            EXPECT_EQ(Image("kept"), ExpectedImage("old")) << c.service << " #" << c.nth;
            EXPECT_TRUE(SegmentsReturnTo(baseline)) << c.service << " #" << c.nth << " " << name;
        }
    }
    EXPECT_EQ(Change("added", "works again"), MacroOk);
}

// An agent whose module path leads to an interpreter that cannot be loaded gets MacroFileFailed.
TEST_F(MacroTest, UnloadableInterpreterGivesFileFailed) {
    const std::filesystem::path elsewhere = dir_.Path("libs");
    std::filesystem::create_directories(elsewhere);
    zpmacro::WriteFile((elsewhere / "zorp.so").string(), "not a library");
    ASSERT_EQ(Change("kept", "old"), MacroOk);
    const std::string source = Path("s.zrp");
    zpmacro::WriteFile(source, "program");
    // The broken module path is given to a separate process, so the test process keeps its working
    // interpreter, with which it has already translated kept.
    zptest::Agent agent({"ZORP_LIBPATH=" + elsewhere.string()});
    EXPECT_EQ(agent.Call("mchange added " + source + " 1"), ReplyText(MacroFileFailed));
    EXPECT_EQ(agent.Call("mchange kept " + source + " 2"), ReplyText(MacroFileFailed));
    EXPECT_EQ(List(), "kept\n");
    EXPECT_EQ(Position("kept"), 1);
    EXPECT_EQ(Image("kept"), ExpectedImage("old"));
}

// A process that was handed an image keeps it readable after another process dropped the macro.
TEST_F(MacroTest, HandedOutImageOutlivesTheMacro) {
    ASSERT_EQ(Change("brief", "short lived"), MacroOk);
    zptest::Agent reader;
    // The reply is the code and the image length: 11 source bytes and the 12-byte header give "0
    // 23". The agent keeps its access for the mheld command below.
    ASSERT_EQ(reader.Call("mhold brief"), "0 " + std::to_string(ExpectedImage("short lived").size()));
    ASSERT_EQ(ZPMACRODROP("brief"), MacroOk);
    EXPECT_EQ(reader.Call("mheld " + Path("held")), "0");
    EXPECT_EQ(zpmacro::ReadFile(Path("held")), ExpectedImage("short lived"));
    // Holding the old image does not keep the name alive: a new request from the same process
    // fails.
    EXPECT_EQ(reader.Call("mexec brief " + Path("gone")), ReplyText(MacroNoSuchName) + " 0");
}

// Images of 65,536 and 65,537 bytes, made by one process that then ends, reach another process
// whole, through the macrospace and through a file.
TEST_F(MacroTest, ImagesAroundSixtyFourKibCrossProcessesAndFiles) {
    std::string sources[2];
    for (int i = 0; i < 2; ++i) {
        // The 12 header bytes are subtracted so that the images come out at exactly 65,536 and
        // 65,537 bytes, from sources of 65,524 and 65,525.
        sources[i].resize(65536 + i - 12);
        for (size_t k = 0; k < sources[i].size(); ++k) sources[i][k] = char('a' + (k * 7 + i) % 26);
        // The last byte is '#' or '$', which the a to z pattern never produces, so a lost or
        // misplaced final byte cannot pass unnoticed.
        sources[i].back() = char('#' + i);
        zpmacro::WriteFile(Path("big" + std::to_string(i)), sources[i]);
    }
    {
        zptest::Agent maker;
        ASSERT_EQ(maker.Call("mchange big0 " + Path("big0") + " 1"), "0");
        ASSERT_EQ(maker.Call("mchange big1 " + Path("big1") + " 2"), "0");
        // The pid is read while the agent can still answer. The wait on it then makes sure that
        // the host has seen the maker end, so what the next agent reads no longer depends on the
        // maker.
        const uint16_t pid = maker.HostPid();
        maker.Kill();
        maker.Wait();
        ASSERT_EQ(ZpHostWaitEnded(pid, 20000), 0);
    }
    zptest::Agent user;
    EXPECT_EQ(user.Call("mexec big0 " + Path("out0")), "0 65536");
    EXPECT_EQ(user.Call("mexec big1 " + Path("out1")), "0 65537");
    // Compared inside EXPECT_TRUE, so a mismatch does not print two 64 KiB strings.
    EXPECT_TRUE(zpmacro::ReadFile(Path("out0")) == ExpectedImage(sources[0]));
    EXPECT_TRUE(zpmacro::ReadFile(Path("out1")) == ExpectedImage(sources[1]));

    CountedString image{};
    ASSERT_EQ(ZPMACROFUNCTIONEXECUTE("big1", &image), MacroOk);
    uint16_t shift = 0;
    DosGetHugeShift(&shift);
    uint32_t size = 0;
    ASSERT_EQ(DosSizeSeg(ZP_SELECTOROF(image.pointer), &size), 0);
    EXPECT_EQ(size, 65536u);
    // The next segment of a huge block lies 1 << shift selectors further on. Offset 65,536 is the
    // first byte there, and the only one for an image of 65,537 bytes.
    ASSERT_EQ(DosSizeSeg(ZpSelector(ZP_SELECTOROF(image.pointer) + (1 << shift)), &size), 0);
    EXPECT_EQ(size, 1u) << "the last byte alone in a second segment";

    ASSERT_EQ(user.Call("msave " + Path("big.zms")), "0");
    // The header takes 16 bytes (12 of signature, 2 marker bytes, a 2-byte count), followed by two
    // 274-byte records and both images: 131,637 bytes in all.
    EXPECT_EQ(std::filesystem::file_size(Path("big.zms")), 16u + 2 * 274 + 65536 + 65537);
    ASSERT_EQ(ZPMACROERASE(), MacroOk);
    ASSERT_EQ(ZPMACROLOAD(0, nullptr, Path("big.zms").c_str()), MacroOk);
    // Before saving, the list ran big1, big0, newest first. Loading everything back is expected to
    // give the opposite order.
    EXPECT_EQ(List(), "big0\nbig1\n");
    EXPECT_TRUE(Image("big0") == ExpectedImage(sources[0]));
    EXPECT_TRUE(Image("big1") == ExpectedImage(sources[1]));
    EXPECT_EQ(Position("big1"), 2);
}

} // namespace

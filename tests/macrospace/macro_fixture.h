// Fixture of the macrospace tests: a fresh instance with its own zorpd, a scratch directory for
// source and macrospace files, and short forms of the exports.
#pragma once

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "macrospace/macro_test_support.h"
#include "support/harness.h"

namespace zpmacro {

class MacroTest : public zptest::InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        ASSERT_TRUE(daemon_.Start()) << daemon_.Output();
        // The first call of the instance has the keeper build the queue space; after it the
        // instance's live segments change only with what the macrospace does.
        uint16_t position = 0;
        ASSERT_EQ(ZPMACROQUERY("", &position), MacroNoSuchName);
    }
    void TearDown() override { ZpHostClearFaults(); }

    std::string Path(const std::string &file) const { return dir_.Path(file); }

    // Writes `source` to a file of its own and adds or replaces the macro from it.
    uint16_t Change(const std::string &name, const std::string &source, uint16_t position = 1) {
        const std::string file = Path("source" + std::to_string(++sources_) + ".zrp");
        WriteFile(file, source);
        return ZPMACROCHANGE(name.c_str(), file.c_str(), position);
    }

    // The text of ZPMACROSPACELIST (of the macrospace, or of a file); "<code>" when it fails
    // before there is a text.
    std::string List(const char *file = nullptr, uint16_t *code = nullptr) {
        ZpSelector selector = 0;
        const uint16_t rc = ZPMACROSPACELIST(&selector, 0, file);
        if (code != nullptr) *code = rc;
        if (selector == 0) return "<" + std::to_string(rc) + ">";
        std::string text = static_cast<const char *>(ZpFarToPointer(ZP_MAKEFAR(selector, 0)));
        DosFreeSeg(selector);
        return text;
    }

    // The image bytes of a macro as ZPMACROFUNCTIONEXECUTE hands them out.
    std::string Image(const std::string &name) {
        CountedString image{0xDEAD, 0xBEEF};
        EXPECT_EQ(ZPMACROFUNCTIONEXECUTE(name.c_str(), &image), MacroOk) << name;
        return ImageBytes(image);
    }

    uint16_t Position(const std::string &name) {
        uint16_t position = 0xFFFF;
        EXPECT_EQ(ZPMACROQUERY(name.c_str(), &position), MacroOk) << name;
        return position;
    }

    // How many segments of the instance are live: a failed call that leaks memory, in this
    // process or in the keeper's, shows as a count that does not come back down to what it was
    // (frees that the keeper has still to do from earlier calls can only lower it).
    static int LiveSegments() {
        int live = 0;
        for (uint32_t selector = 2; selector < 0xFFFD; ++selector) {
            uint16_t holders = 0;
            ZpHostSegmentHolders(ZpSelector(selector), &holders);
            live += holders != 0;
        }
        return live;
    }
    // The count once the keeper has done the frees that earlier calls asked for.
    static int SettledLiveSegments() {
        int now = LiveSegments(), before = -1;
        for (int i = 0; i < 100 && now != before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            before = now;
            now = LiveSegments();
        }
        return now;
    }
    static bool SegmentsReturnTo(int baseline) {
        return zptest::Eventually([&] { return LiveSegments() <= baseline; }, std::chrono::seconds(10));
    }

    zptest::ScratchDirectory dir_{"zpmacro"};
    zptest::Daemon daemon_;
    int sources_ = 0;
};

} // namespace zpmacro

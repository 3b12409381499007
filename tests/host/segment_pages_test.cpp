// The pages behind segments: freed segments return theirs (beyond a bounded amount kept for reuse,
// in batches), a full file system still has every freed page to give, and a segment taken again
// before its pages went back starts as zero bytes all the same.
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cstring>
#include <vector>

#include "support/harness.h"
#include "zphost.h"

namespace {

using SegmentPagesTest = zptest::InstanceTest;

constexpr size_t Page = 4096;

TEST_F(SegmentPagesTest, HugeObjectTakenAgainAtOnceStartsAsZeroBytes) {
    // A huge object takes the lowest free run of selectors, so freeing one and allocating the same
    // shape again gives the same selectors back while their pages are still waiting to go.
    ZpSelector first = 0, again = 0;
    ASSERT_EQ(DosAllocHuge(2, 5000, &first, 0, 0), 0);
    uint16_t shift = 0;
    ASSERT_EQ(DosGetHugeShift(&shift), 0);
    const std::vector<std::pair<ZpSelector, size_t>> parts{
        {first, 65536}, {ZpSelector(first + (1u << shift)), 65536}, {ZpSelector(first + (2u << shift)), 5000}};
    for (auto [sel, size] : parts) std::memset(ZpFarToPointer(ZP_MAKEFAR(sel, 0)), 0xA5, size);
    ASSERT_EQ(DosFreeSeg(first), 0);
    ASSERT_EQ(DosAllocHuge(2, 5000, &again, 0, 0), 0);
    ASSERT_EQ(again, first) << "the test needs the same selectors again";
    for (auto [sel, size] : parts) {
        uint32_t reported = 0;
        ASSERT_EQ(DosSizeSeg(sel, &reported), 0);
        EXPECT_EQ(reported, size);
        const auto *bytes = static_cast<const unsigned char *>(ZpFarToPointer(ZP_MAKEFAR(sel, 0)));
        // Whole pages: the bytes past the size within the last page start as zero too.
        const size_t pages = (size + Page - 1) / Page * Page;
        size_t nonZero = 0;
        for (size_t i = 0; i < pages; ++i) nonZero += bytes[i] != 0;
        EXPECT_EQ(nonZero, 0u) << "selector " << sel;
    }
    EXPECT_EQ(DosFreeSeg(again), 0);
}

TEST_F(SegmentPagesTest, FreedSelectorWaitsForLaterFreesAndComesBackAsZeroBytes) {
    // A segment shrunk after it was written, then freed: its selector is not given again until 64
    // later frees wait behind it, and then it starts as zero bytes over its whole page.
    ZpSelector first = 0;
    ASSERT_EQ(DosAllocSeg(3000, &first, 0), 0);
    std::memset(ZpFarToPointer(ZP_MAKEFAR(first, 0)), 0xA5, 3000);
    ASSERT_EQ(DosReallocSeg(2000, first), 0);
    ASSERT_EQ(DosFreeSeg(first), 0);
    std::vector<ZpSelector> later(64);
    for (ZpSelector &sel : later) {
        ASSERT_EQ(DosAllocSeg(100, &sel, 0), 0);
        EXPECT_NE(sel, first) << "given again before 64 later frees";
    }
    for (ZpSelector sel : later) ASSERT_EQ(DosFreeSeg(sel), 0);
    ZpSelector again = 0;
    ASSERT_EQ(DosAllocSeg(3500, &again, 0), 0);
    EXPECT_EQ(again, first) << "the oldest freed selector comes back first";
    const auto *bytes = static_cast<const unsigned char *>(ZpFarToPointer(ZP_MAKEFAR(again, 0)));
    size_t nonZero = 0;
    for (size_t i = 0; i < Page; ++i) nonZero += bytes[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    EXPECT_EQ(DosFreeSeg(again), 0);
}

TEST_F(SegmentPagesTest, FreedPagesGoBackBoundedAndAFullFileSystemGetsThemAll) {
    // Whole segments go back to the shared list; small ones stay with the process that freed them
    // (at most 80 of two pages each), and a full file system gets those pages back as well.
    for (const uint32_t size : {65536u, 4096u}) {
        SCOPED_TRACE("segments of " + std::to_string(size) + " bytes");
        int status = zptest::RunInPrivateTmpfs("192m", [size](const std::string &dir) {
            auto freeBytes = [&] {
                struct statvfs fs {};
                return statvfs(dir.c_str(), &fs) == 0 ? uint64_t(fs.f_bfree) * fs.f_frsize : 0;
            };
            auto fill = [size](std::vector<ZpSelector> &segments) {
                ZpSelector sel = 0;
                while (DosAllocSeg(uint16_t(size), &sel, 0) == 0) {
                    std::memset(ZpFarToPointer(ZP_MAKEFAR(sel, 0)), 1, size);
                    segments.push_back(sel);
                }
            };
            ZpSelector probe = 0;
            if (DosAllocSeg(1, &probe, 0) != 0 || DosFreeSeg(probe) != 0) return 1; // instance files made
            const uint64_t before = freeBytes();
            std::vector<ZpSelector> first, second;
            fill(first);
            for (ZpSelector sel : first) DosFreeSeg(sel);
            // At most a bounded amount of pages (128 MiB kept for reuse, a 2 MiB batch and the
            // process's own 640 KiB) stays after the frees.
            const uint64_t retained = before > freeBytes() ? before - freeBytes() : 0;
            fill(second);
            for (ZpSelector sel : second) DosFreeSeg(sel);
            if (first.size() < 1000) return 2; // the file system must hold far more than is kept
            if (retained > (130u << 20) + (640u << 10) + 65536) return 3;
            if (second.size() != first.size()) return 4; // every freed page was there to be had again
            return 0;
        });
        if (WIFEXITED(status) && WEXITSTATUS(status) == zptest::NoPrivateTmpfs)
            GTEST_SKIP() << "no permission for a private tmpfs";
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

} // namespace

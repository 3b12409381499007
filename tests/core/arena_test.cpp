// The registry segment arena, on a registry of the test's own (a selector variable and a list
// head in the test), with a real zorpd as the keeper that holds the segments.
#include <cstring>
#include <string>
#include <vector>

#include "core/api_bracket.h"
#include "core/arena.h"
#include "core/shared_data.h"
#include "support/harness.h"

namespace {

using zorp::ArenaAlloc;
using zorp::ArenaFree;
using zorp::ArenaStrDup;

// A record with a link and three string pointers, like the registries' records.
struct Record {
    ZpFarPtr next, first, second, third;
};
static_assert(sizeof(Record) == 16);

class ArenaTest : public zptest::InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        ASSERT_TRUE(daemon_.Start()) << daemon_.Output();
        zorp::ApiEnter();
        entered_ = true;
        ASSERT_EQ(zorp::ApiAttach(), 0);
    }
    void TearDown() override {
        ZpHostClearFaults();
        if (entered_) zorp::ApiLeave();
    }

    static Record Read(ZpFarPtr at) {
        Record r;
        std::memcpy(&r, ZpFarToPointer(at), sizeof r);
        return r;
    }
    static void Write(ZpFarPtr at, const Record &r) { std::memcpy(ZpFarToPointer(at), &r, sizeof r); }
    static std::string Text(ZpFarPtr p) { return p == 0 ? "-" : static_cast<const char *>(ZpFarToPointer(p)); }
    static uint16_t Length(ZpFarPtr p) { return p == 0 ? 0 : static_cast<uint16_t>(Text(p).size() + 1); }

    zorp::ArenaHeader Header() const {
        zorp::ArenaHeader h{};
        std::memcpy(&h, ZpFarToPointer(ZP_MAKEFAR(selector_, 0)), sizeof h);
        return h;
    }
    uint32_t SegmentSize() const {
        uint32_t size = 0;
        EXPECT_EQ(DosSizeSeg(selector_, &size), 0);
        return size;
    }

    // Adds a record with its strings (null for nullptr) at the list head, as a registry does.
    ZpFarPtr Add(const char *a, const char *b, const char *c) {
        ZpFarPtr at = 0;
        EXPECT_EQ(ArenaAlloc(&at, sizeof(Record), &selector_), 0);
        Record r{};
        EXPECT_EQ(ArenaStrDup(&r.first, a, selector_), 1);
        EXPECT_EQ(ArenaStrDup(&r.second, b, selector_), 1);
        EXPECT_EQ(ArenaStrDup(&r.third, c, selector_), 1);
        r.next = head_;
        Write(at, r);
        head_ = at;
        return at;
    }
    // Unlinks a record and removes it with its strings.
    void Remove(ZpFarPtr victim) {
        const Record r = Read(victim);
        if (head_ == victim) {
            head_ = r.next;
        } else {
            for (ZpFarPtr at = head_; at != 0; at = Read(at).next) {
                Record before = Read(at);
                if (before.next == victim) {
                    before.next = r.next;
                    Write(at, before);
                    break;
                }
            }
        }
        const uint16_t size = sizeof(Record) + Length(r.first) + Length(r.second) + Length(r.third);
        ArenaFree(ZP_OFFSETOF(victim), size, &selector_, &head_);
    }
    std::vector<std::string> Walk() const {
        std::vector<std::string> seen;
        for (ZpFarPtr at = head_; at != 0 && seen.size() < 100;) {
            const Record r = Read(at);
            seen.push_back(Text(r.first) + "/" + Text(r.second) + "/" + Text(r.third));
            at = r.next;
        }
        return seen;
    }

    zptest::Daemon daemon_;
    bool entered_ = false;
    ZpSelector selector_ = 0;
    ZpFarPtr head_ = 0;
};

TEST_F(ArenaTest, FirstAllocationCreatesExactSegmentHeldByKeeper) {
    ZpFarPtr at = 0;
    ASSERT_EQ(ArenaAlloc(&at, 24, &selector_), 0);
    ASSERT_NE(selector_, 0);
    EXPECT_EQ(at, ZP_MAKEFAR(selector_, 4));
    EXPECT_EQ(SegmentSize(), 28u);
    EXPECT_EQ(Header().pointerCount, 4);
    EXPECT_EQ(Header().usedBytes, 28);
    uint16_t holders = 0;
    EXPECT_EQ(ZpHostSegmentHolders(selector_, &holders), 0);
    EXPECT_EQ(holders, 2) << "the caller and the keeper's process";

    // A full segment grows to exactly what is in use plus the request.
    ASSERT_EQ(ArenaAlloc(&at, 10, &selector_), 0);
    EXPECT_EQ(at, ZP_MAKEFAR(selector_, 28));
    EXPECT_EQ(SegmentSize(), 38u);
}

TEST_F(ArenaTest, RemovalCompactsAndCorrectsEveryPointer) {
    const ZpFarPtr oldest = Add("alpha", nullptr, "a3");
    const ZpFarPtr middle = Add("bravo", "b2", "b3");
    const ZpFarPtr newest = Add("charlie", "c2", nullptr);
    const uint16_t used = Header().usedBytes;
    const uint32_t size = SegmentSize();
    ASSERT_EQ(Walk(), (std::vector<std::string>{"charlie/c2/-", "bravo/b2/b3", "alpha/-/a3"}));

    // The middle record: the newest record and its strings move down.
    Remove(middle);
    EXPECT_EQ(Walk(), (std::vector<std::string>{"charlie/c2/-", "alpha/-/a3"}));
    EXPECT_EQ(Header().usedBytes, used - (16 + 6 + 3 + 3));
    EXPECT_EQ(ZP_OFFSETOF(head_), ZP_OFFSETOF(newest) - (16 + 6 + 3 + 3));

    // The oldest record lies first in the segment: everything behind it moves, the head too.
    Remove(oldest);
    EXPECT_EQ(Walk(), (std::vector<std::string>{"charlie/c2/-"}));
    EXPECT_EQ(ZP_OFFSETOF(head_), 4);

    // Appending into the room that removals left does not resize the segment.
    ASSERT_EQ(ZpHostInjectFault("DosReallocSeg", 1, ZP_ERROR_NOT_ENOUGH_MEMORY), 0);
    Add("delta", "d2", "d3");
    EXPECT_EQ(SegmentSize(), size) << "the segment never shrinks";
    EXPECT_EQ(Walk(), (std::vector<std::string>{"delta/d2/d3", "charlie/c2/-"}));
}

TEST_F(ArenaTest, RemovingLastRecordFreesSegment) {
    const ZpFarPtr only = Add("only", "o2", nullptr);
    const ZpSelector segment = selector_;
    Remove(only);
    EXPECT_EQ(selector_, 0);
    EXPECT_EQ(head_, 0u);
    // The caller let go at once; the keeper lets go when it serves the request.
    EXPECT_TRUE(zptest::Eventually([&] {
        uint16_t holders = 1;
        ZpHostSegmentHolders(segment, &holders);
        return holders == 0;
    }));
    // The next allocation starts a fresh segment.
    ZpFarPtr at = 0;
    ASSERT_EQ(ArenaAlloc(&at, 16, &selector_), 0);
    EXPECT_EQ(ZP_OFFSETOF(at), 4);
}

TEST_F(ArenaTest, MacrospaceRecordsCarryOnlyTheirLinkAndReturnToSelectorOne) {
    zorp::SharedData &data = zorp::Shared();
    ASSERT_EQ(data.macroSegment, 1);
    ZpFarPtr first = 0, second = 0;
    ASSERT_EQ(ArenaAlloc(&first, 274, &data.macroSegment), 0);
    ASSERT_EQ(ArenaAlloc(&second, 274, &data.macroSegment), 0);
    zorp::ArenaHeader header{};
    std::memcpy(&header, ZpFarToPointer(ZP_MAKEFAR(data.macroSegment, 0)), sizeof header);
    EXPECT_EQ(header.pointerCount, 1);

    // Only the link is corrected: bytes after it are left alone.
    unsigned char image[274] = {};
    std::memset(image + 4, 0x7A, 270); // 0x7A7A as an "offset" would be corrected if read as a pointer
    std::memcpy(ZpFarToPointer(second), image, sizeof image);
    data.macroHead = second;
    ArenaFree(ZP_OFFSETOF(first), 274, &data.macroSegment, &data.macroHead);
    EXPECT_EQ(ZP_OFFSETOF(data.macroHead), 4);
    EXPECT_EQ(std::memcmp(ZpFarToPointer(data.macroHead), image, sizeof image), 0);

    data.macroHead = 0;
    ArenaFree(4, 274, &data.macroSegment, &data.macroHead);
    EXPECT_EQ(data.macroSegment, 1);
}

TEST_F(ArenaTest, AllocationBeyond65535BytesFailsAndChangesNothing) {
    ZpFarPtr at = 1;
    EXPECT_EQ(ArenaAlloc(&at, 65532, &selector_), 1) << "65,536 bytes in use";
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(selector_, 0);

    ASSERT_EQ(ArenaAlloc(&at, 65000, &selector_), 0);
    EXPECT_EQ(ArenaAlloc(&at, 532, &selector_), 1);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(Header().usedBytes, 65004);
    EXPECT_EQ(SegmentSize(), 65004u);
    ASSERT_EQ(ArenaAlloc(&at, 531, &selector_), 0) << "exactly 65,535 bytes in use";
    EXPECT_EQ(Header().usedBytes, 65535);

    std::string longText(65535, 'x');
    ZpFarPtr copy = 1;
    EXPECT_EQ(ArenaStrDup(&copy, longText.c_str(), selector_), 0);
    EXPECT_EQ(copy, 0u);
}

TEST_F(ArenaTest, NullSourceAllocatesNothing) {
    Add("x", nullptr, nullptr);
    const uint16_t used = Header().usedBytes;
    ZpFarPtr destination = 0x12345678;
    EXPECT_EQ(ArenaStrDup(&destination, nullptr, selector_), 1);
    EXPECT_EQ(destination, 0x12345678u);
    EXPECT_EQ(Header().usedBytes, used);
}

// Live segments among the low selectors, which are all that a fresh instance issues here.
uint16_t LiveSegments() {
    uint16_t live = 0;
    for (uint32_t selector = 2; selector < 2048; ++selector) {
        uint16_t holders = 0;
        if (ZpHostSegmentHolders(static_cast<ZpSelector>(selector), &holders) == 0 && holders > 0) ++live;
    }
    return live;
}

// A failing host service leaves the registry as it was: a fresh registry stays without a
// segment (none is left behind), a grown one keeps its bytes in use and its records.
TEST_F(ArenaTest, FailingHostServiceLeavesRegistryAsItWas) {
    struct Fault {
        const char *service;
        bool existingSegment;
    };
    for (const Fault &fault : {Fault{"DosAllocSeg", false}, Fault{"DosGiveSeg", false}, Fault{"DosReallocSeg", true},
                               Fault{"DosGiveSeg", true}}) {
        SCOPED_TRACE(std::string(fault.service) + (fault.existingSegment ? " on growth" : " on creation"));
        if (fault.existingSegment) Add("kept", "k2", "k3");
        const ZpSelector before = selector_;
        const uint16_t usedBefore = fault.existingSegment ? Header().usedBytes : 0;
        const uint16_t liveBefore = LiveSegments();

        ASSERT_EQ(ZpHostInjectFault(fault.service, 1, ZP_ERROR_NOT_ENOUGH_MEMORY), 0);
        ZpFarPtr at = 1;
        EXPECT_EQ(ArenaAlloc(&at, 16, &selector_), 1);
        ZpHostClearFaults();
        EXPECT_EQ(at, 0u);
        EXPECT_EQ(selector_, before);
        EXPECT_EQ(LiveSegments(), liveBefore);
        if (fault.existingSegment) {
            EXPECT_EQ(Header().usedBytes, usedBefore);
            EXPECT_EQ(Walk(), std::vector<std::string>{"kept/k2/k3"});
            Remove(head_);
            ASSERT_EQ(selector_, 0);
            ASSERT_TRUE(zptest::Eventually([&] { return LiveSegments() == liveBefore - 1; })) << "the keeper let go";
        }
    }
}

} // namespace

// Segments across real processes: holders, give and get, huge objects, resizing, suballocation,
// selector ranges, fault injection and a full shared-memory file system.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "zphost.h"

namespace {

using zptest::Agent;
using zptest::ReplyText;
using zptest::Words;
using MemoryTest = zptest::InstanceTest;

// Gets the selector out of a reply whose first word is the return code and second word the
// selector. A non-zero code is only recorded as a failure, so if such a reply has no second word,
// at(1) throws and ends the test rather than letting it go on with a made-up selector.
uint16_t Sel(const std::string &reply) {
    auto w = Words(reply);
    EXPECT_EQ(w.at(0), "0") << reply;
    return static_cast<uint16_t>(std::stoul(w.at(1)));
}

// The segment is made with flag 1, which lets its holder give it away. The giver is killed rather
// than asked to free, so the holder count has to drop from 2 to 1 through the clean-up after a
// dead process, while the taker still reads the giver's bytes.
TEST_F(MemoryTest, GivenSegmentOutlivesGiverAndDiesWithLastHolder) {
    Agent giver, taker;
    uint16_t sel = Sel(giver.Call("alloc 100 1"));
    ASSERT_EQ(giver.Call("poke " + std::to_string(sel) + " 10 hello"), "0");
    EXPECT_EQ(giver.Call("give " + std::to_string(sel) + " " + std::to_string(taker.HostPid())),
              "0 " + std::to_string(sel));
    EXPECT_EQ(taker.Call("holders " + std::to_string(sel)), "0 2");

    uint16_t giverPid = giver.HostPid();
    giver.Kill();
    giver.Wait();
    // Wait only collects the killed child. The holder count of 1 below can be relied on only once
    // the instance itself reports that this pid has ended.
    ASSERT_EQ(ZpHostWaitEnded(giverPid, 10000), 0);
    EXPECT_EQ(taker.Call("peek " + std::to_string(sel) + " 10 5"), "0 hello");
    EXPECT_EQ(taker.Call("holders " + std::to_string(sel)), "0 1");

    EXPECT_EQ(taker.Call("free " + std::to_string(sel)), "0");
    EXPECT_EQ(ZpFarToPointer(ZP_MAKEFAR(sel, 0)), nullptr);
    EXPECT_EQ(taker.Call("peek " + std::to_string(sel) + " 0 1"), "null");
    // Nobody holds the segment now, so the selector names nothing and the answer is invalid
    // access. While another process still holds a segment, a second free gives access denied
    // instead, as the next test shows.
    EXPECT_EQ(taker.Call("free " + std::to_string(sel)), std::to_string(ZP_ERROR_INVALID_ACCESS));
}

// Flag 2 allows get, flag 1 allows give and 0 allows neither. The rows run in order against the
// same three segments, and the holder counts checked after the loop depend on the gets in the last
// rows having succeeded.
TEST_F(MemoryTest, GiveGetAndFreeFollowTheSegmentsRights) {
    Agent owner, other;
    ZpPidInfo info{};
    ASSERT_EQ(DosGetPID(&info), 0);
    // The test process serves only as a recipient that really exists, so the refused gives fail
    // for want of rights and not for want of a target.
    uint16_t me = info.pid;
    uint16_t gettable = Sel(owner.Call("alloc 64 2"));
    uint16_t privateSeg = Sel(owner.Call("alloc 64 0"));
    uint16_t giveable = Sel(owner.Call("alloc 64 1"));
    struct Case {
        Agent &by;
        std::string command;
        uint16_t expected;
    } cases[] = {
        {other, "get " + std::to_string(privateSeg), ZP_ERROR_ACCESS_DENIED},
        {other, "get " + std::to_string(giveable), ZP_ERROR_ACCESS_DENIED},
        {owner, "give " + std::to_string(gettable) + " " + std::to_string(me), ZP_ERROR_ACCESS_DENIED},
        {other, "give " + std::to_string(giveable) + " " + std::to_string(me), ZP_ERROR_ACCESS_DENIED}, // not its own
        {owner, "give " + std::to_string(giveable) + " 65000", ZP_ERROR_INVALID_PARAMETER}, // no such process
        {other, "get 0", ZP_ERROR_INVALID_ACCESS},
        {other, "get 1", ZP_ERROR_INVALID_ACCESS},
        {other, "get 65535", ZP_ERROR_INVALID_ACCESS},
        {other, "get 40000", ZP_ERROR_INVALID_ACCESS}, // never issued
        {other, "free " + std::to_string(privateSeg), ZP_ERROR_ACCESS_DENIED},
        {owner, "get " + std::to_string(privateSeg), ZP_NO_ERROR}, // its holder may
        {other, "get " + std::to_string(gettable), ZP_NO_ERROR},
        {other, "get " + std::to_string(gettable), ZP_NO_ERROR}, // holding is yes/no
    };
    for (const auto &c : cases) EXPECT_EQ(Words(c.by.Call(c.command)).at(0), std::to_string(c.expected)) << c.command;
    // The other agent got this segment twice and the owner made it, yet the count is 2 and not 3:
    // a repeated get adds no second hold.
    EXPECT_EQ(owner.Call("holders " + std::to_string(gettable)), "0 2");
    EXPECT_EQ(other.Call("free " + std::to_string(gettable)), "0");
    // One free undid both gets. The owner still holds the segment, so the selector stays valid and
    // the refusal is access denied.
    EXPECT_EQ(other.Call("free " + std::to_string(gettable)), std::to_string(ZP_ERROR_ACCESS_DENIED));
    EXPECT_EQ(owner.Call("holders " + std::to_string(gettable)), "0 1");

    ZpSelector out;
    EXPECT_EQ(DosAllocSeg(10, nullptr, 0), ZP_ERROR_INVALID_PARAMETER);
    // The test process does not hold this segment, so the null result pointer must be reported
    // ahead of the missing right. The DosSizeSeg call below relies on the same order.
    EXPECT_EQ(DosGiveSeg(giveable, me, nullptr), ZP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosGiveSeg(0, me, &out), ZP_ERROR_INVALID_ACCESS);
    EXPECT_EQ(DosSizeSeg(giveable, nullptr), ZP_ERROR_INVALID_PARAMETER);
}

// Selectors of a huge object lie 1 << shift apart. With a shift of 3 the step is 8, so the three
// segments answer to first, first + 8 and first + 16.
TEST_F(MemoryTest, HugeObjectStepsByTheShiftAndActsAsOne) {
    uint16_t shift = 0;
    ASSERT_EQ(DosGetHugeShift(&shift), 0);
    EXPECT_EQ(shift, 3);
    ZpSelector first = 0;
    ASSERT_EQ(DosAllocHuge(2, 100, &first, 0, 3), 0);
    // Two full segments of 65536 bytes and a last one of 100, as asked for by the arguments 2 and
    // 100.
    uint32_t expected[] = {65536, 65536, 100};
    for (unsigned k = 0; k < 3; ++k) {
        ZpSelector s = ZpSelector(first + (k << shift));
        uint32_t size = 0;
        ASSERT_EQ(DosSizeSeg(s, &size), 0) << k;
        EXPECT_EQ(size, expected[k]);
        auto *p = static_cast<unsigned char *>(ZpFarToPointer(ZP_MAKEFAR(s, 0)));
        ASSERT_NE(p, nullptr);
        // Marks the last byte of each segment, at offsets 65535, 65535 and 99, with 1, 2 and 3.
        // This proves that each is writable to its end, and the 3 is what the other process reads
        // later.
        p[expected[k] - 1] = static_cast<unsigned char>(k + 1);
    }
    EXPECT_EQ(DosFreeSeg(ZpSelector(first + (1 << shift))), ZP_ERROR_ACCESS_DENIED) << "only the first frees it";

    // Another process that gets the first selector sees every segment.
    Agent other;
    EXPECT_EQ(other.Call("get " + std::to_string(first)), "0");
    // The test process lets go first, so from here the object lives only through the other agent's
    // hold, which it took by naming the first selector alone.
    ASSERT_EQ(DosFreeSeg(first), 0);
    auto last = Words(other.Call("peek " + std::to_string(first + (2 << shift)) + " 99 1"));
    ASSERT_EQ(last.at(0), "0");
    EXPECT_EQ(static_cast<unsigned char>(last.at(1)[0]), 3);
    EXPECT_EQ(other.Call("free " + std::to_string(first)), "0");
    // The last holder freed only the first selector, and all three must be gone with it.
    for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(ZpFarToPointer(ZP_MAKEFAR(first + (k << shift), 0)), nullptr) << k;

    // No full segments and no partial one make an empty object, which is refused. Zero full
    // segments with 500 bytes, tried next, are a valid object of one segment.
    EXPECT_EQ(DosAllocHuge(0, 0, &first, 0, 3), ZP_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(DosAllocHuge(0, 500, &first, 0, 3), 0) << "a partial segment alone";
    uint32_t size = 0;
    EXPECT_EQ(DosSizeSeg(first, &size), 0);
    EXPECT_EQ(size, 500u);
}

// The pointer p is fetched once and used across every resize, so the test also fails if a segment
// moves in this process's address space.
TEST_F(MemoryTest, ResizingKeepsSelectorAndBytes) {
    ZpSelector sel = 0;
    ASSERT_EQ(DosAllocSeg(100, &sel, 3), 0);
    auto *p = static_cast<unsigned char *>(ZpFarToPointer(ZP_MAKEFAR(sel, 0)));
    for (int i = 0; i < 100; ++i) p[i] = static_cast<unsigned char>(i);
    ASSERT_EQ(DosReallocSeg(60000, sel), 0);
    uint32_t size = 0;
    EXPECT_EQ(DosSizeSeg(sel, &size), 0);
    EXPECT_EQ(size, 60000u);
    p[59999] = 0xAB; // reserved: no SIGBUS
    ASSERT_EQ(DosReallocSeg(50, sel), 0);
    // A size of 0 stands for the full 65536 bytes, as DosSizeSeg confirms below.
    ASSERT_EQ(DosReallocSeg(0, sel), 0);
    EXPECT_EQ(DosSizeSeg(sel, &size), 0);
    EXPECT_EQ(size, 65536u);
    // The shrink to 50 gave up everything behind it, so only bytes 0 to 49 are still promised
    // after growing again.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(p[i], i);
    EXPECT_EQ(ZpFarToPointer(ZP_MAKEFAR(sel, 7)), p + 7);
    EXPECT_EQ(DosReallocSeg(10, 40000), ZP_ERROR_INVALID_ACCESS);
}

// The segment has 4000 bytes but the area set up in it has only the first 2000, which leaves room
// both for an offset outside the area and for growing the area later. DosSubSet takes 1 to set up
// an area and 0 to enlarge it.
TEST_F(MemoryTest, SuballocatedBlocksNeverMoveAndFullGives311) {
    ZpSelector sel = 0;
    ASSERT_EQ(DosAllocSeg(4000, &sel, 3), 0);
    ASSERT_EQ(DosSubSet(sel, 1, 2000), 0);
    auto *base = static_cast<unsigned char *>(ZpFarToPointer(ZP_MAKEFAR(sel, 0)));
    std::vector<uint16_t> blocks;
    uint16_t off = 0, rc;
    while ((rc = DosSubAlloc(sel, &off, 100)) == 0) {
        EXPECT_EQ(off % 8, 0);
        // Block i is filled with the value i + 1, so the later check can tell whether a block
        // moved or was overwritten by a neighbour.
        memset(base + off, int(blocks.size() + 1), 100);
        blocks.push_back(off);
    }
    EXPECT_EQ(rc, ZP_ERROR_DOSSUB_NOMEM);
    // Offsets are multiples of 8, so blocks of 100 bytes lie at least 104 apart and no more than
    // 19 fit in 2000 bytes. The bound of 15 leaves some room for bookkeeping.
    ASSERT_GE(blocks.size(), 15u);
    // Free every other block and fill the holes with small ones: the rest stay put and intact.
    for (size_t i = 0; i < blocks.size(); i += 2) ASSERT_EQ(DosSubFree(sel, blocks[i], 100), 0);
    EXPECT_EQ(DosSubFree(sel, blocks[0], 100), ZP_ERROR_DOSSUB_BADBLOCK) << "twice";
    EXPECT_EQ(DosSubFree(sel, uint16_t(blocks[1] + 4), 8), ZP_ERROR_DOSSUB_BADBLOCK) << "misaligned";
    // Offset 3000 is a multiple of 8 and inside the segment, so only the area's limit of 2000 can
    // make it a bad block.
    EXPECT_EQ(DosSubFree(sel, 3000, 8), ZP_ERROR_DOSSUB_BADBLOCK) << "outside the area";
    for (size_t i = 0; i < blocks.size() / 2; ++i) ASSERT_EQ(DosSubAlloc(sel, &off, 40), 0);
    for (size_t i = 1; i < blocks.size(); i += 2)
        for (int b = 0; b < 100; ++b) ASSERT_EQ(base[blocks[i] + b], i + 1) << i;
    // Growing the segment and the area makes room again.
    EXPECT_EQ(DosSubAlloc(sel, &off, 1000), ZP_ERROR_DOSSUB_NOMEM);
    EXPECT_EQ(DosSubSet(sel, 0, 4000), 0);
    EXPECT_EQ(DosSubAlloc(sel, &off, 1000), 0);
    // The kept blocks still split the first 2000 bytes into holes too small for 1000, so the new
    // block must come from the added part.
    EXPECT_GE(off, 2000);
    EXPECT_EQ(DosSubSet(sel, 0, 8000), ZP_ERROR_INVALID_PARAMETER) << "beyond the segment";
    EXPECT_EQ(DosSubAlloc(sel, &off, 0), ZP_ERROR_INVALID_PARAMETER);
}

// Takes every selector there is with segments of one byte. The range 2 to 0xFFFC holds 65531
// numbers, and the bound of 65500 allows for those the instance and this process already use.
TEST_F(MemoryTest, SelectorsStayInRangeAndFreedOnesReturnOldestFirst) {
    std::vector<ZpSelector> taken;
    ZpSelector sel = 0;
    uint16_t rc;
    while ((rc = DosAllocSeg(1, &sel, 0)) == 0) taken.push_back(sel);
    EXPECT_EQ(rc, ZP_ERROR_NOT_ENOUGH_MEMORY);
    std::set<ZpSelector> unique(taken.begin(), taken.end());
    EXPECT_EQ(unique.size(), taken.size());
    EXPECT_GT(taken.size(), 65500u);
    EXPECT_GE(*unique.begin(), 2);
    EXPECT_LE(*unique.rbegin(), 0xFFFC);
    // These three are the only free selectors when allocation starts again. Their positions
    // neither rise nor fall, so getting them back in this order rules out both last-freed-first
    // and a plain search by position.
    ZpSelector order[] = {taken[500], taken[7], taken[30000]};
    for (ZpSelector s : order) ASSERT_EQ(DosFreeSeg(s), 0);
    for (ZpSelector s : order) {
        ASSERT_EQ(DosAllocSeg(1, &sel, 0), 0);
        EXPECT_EQ(sel, s);
    }
    // The three selectors allocated again have the same numbers as before, so the list still names
    // each live segment exactly once.
    for (ZpSelector s : taken) ASSERT_EQ(DosFreeSeg(s), 0);
}

TEST_F(MemoryTest, ConcurrentHoldsAndAllocationsAcrossProcessesStayConsistent) {
    ZpSelector shared = 0;
    ASSERT_EQ(DosAllocSeg(64, &shared, 3), 0);
    Agent a, b, c;
    // All three commands are sent before any reply is awaited; waiting for each in turn would run
    // the agents one after another and test no concurrency.
    for (Agent *agent : {&a, &b, &c}) agent->Send("getfree " + std::to_string(shared) + " 20000");
    for (Agent *agent : {&a, &b, &c}) EXPECT_EQ(agent->Reply(std::chrono::seconds(60)), "0");
    uint16_t holders = 0;
    EXPECT_EQ(ZpHostSegmentHolders(shared, &holders), 0);
    EXPECT_EQ(holders, 1) << "only the test process holds it again";
    for (Agent *agent : {&a, &b, &c}) agent->Send("churn 25000"); // more than the selectors: freed ones come back
    for (Agent *agent : {&a, &b, &c}) EXPECT_EQ(agent->Reply(std::chrono::seconds(60)), "0 0");
    EXPECT_NE(ZpFarToPointer(ZP_MAKEFAR(shared, 0)), nullptr);
    EXPECT_EQ(ZpFarToPointer(0), nullptr);
}

// Every figure is compared with a base taken before the agents start, so whatever the instance and
// the test process already hold cancels out.
TEST_F(MemoryTest, CountsFollowProcessesSessionsAndSegmentsAcrossProcesses) {
    constexpr uint32_t SelectorsIssued = 0xFFFC - 2 + 1;
    ZpHostCounts base{};
    ASSERT_EQ(ZpHostQueryCounts(&base), 0);
    EXPECT_EQ(ZpHostQueryCounts(nullptr), ZP_ERROR_INVALID_PARAMETER);
    Agent a, b({}, /*newSession=*/true);
    // Asking for the pid has to come before the first count, because it is what makes each agent
    // hold its information segment, and the expected figures include those two.
    const uint16_t aPid = a.HostPid(), bPid = b.HostPid(); // each now holds its information segment
    auto counts = [](Agent &agent) { return agent.Call("counts"); };
    auto expect = [&](uint32_t processes, uint32_t sessions, uint32_t inUse) {
        return "0 " + std::to_string(base.processes + processes) + " " + std::to_string(base.sessions + sessions) +
               " " + std::to_string(base.segmentsInUse + inUse) + " " +
               std::to_string(SelectorsIssued - base.segmentsInUse - inUse);
    };
    uint16_t own = Sel(a.Call("alloc 100 1"));
    uint16_t given = Sel(a.Call("alloc 0 1"));
    Sel(a.Call("huge 2 10 0")); // three selectors
    Sel(b.Call("alloc 10 0"));
    EXPECT_EQ(a.Call("give " + std::to_string(given) + " " + std::to_string(b.HostPid())),
              "0 " + std::to_string(given));
    // Eight selectors: two information segments, own, given, three for the huge object and one of
    // b's. Only b opened a new session, hence two processes but one session more.
    EXPECT_EQ(counts(a), expect(2, 1, 8));
    EXPECT_EQ(counts(b), counts(a)) << "every process sees the same counts";
    EXPECT_EQ(a.Call("free " + std::to_string(given)), "0");
    EXPECT_EQ(a.Call("free " + std::to_string(own)), "0");
    EXPECT_EQ(counts(a), expect(2, 1, 7)) << "a given segment lives on with its other holder";

    a.Kill();
    a.Wait();
    ASSERT_EQ(ZpHostWaitEnded(aPid, 10000), 0);
    // Of the seven, a's information segment and its three huge selectors go. What stays is b's
    // information segment, its own allocation and the segment it was given.
    EXPECT_EQ(counts(b), expect(1, 1, 3)) << "the dead process's huge object went with it";
    b.Kill();
    b.Wait();
    ASSERT_EQ(ZpHostWaitEnded(bPid, 10000), 0);
    ZpHostCounts after{};
    ASSERT_EQ(ZpHostQueryCounts(&after), 0);
    EXPECT_EQ(after.processes, base.processes);
    EXPECT_EQ(after.sessions, base.sessions) << "the new session's number is free again";
    EXPECT_EQ(after.segmentsInUse, base.segmentsInUse);
    EXPECT_EQ(after.segmentsFree, base.segmentsFree);
}

TEST_F(MemoryTest, StashesOfProcessesKilledWhileAllocatingComeBackWhole) {
    // Processes take and hand back free selectors in batches: two are killed in the middle of
    // allocating and freeing while two others go on; once all have ended, every selector not in
    // use can be allocated again, none lost in a stash or in an allocation left half made.
    ZpHostCounts base{};
    ASSERT_EQ(ZpHostQueryCounts(&base), 0);
    Agent victim1, victim2, survivor1, survivor2;
    std::vector<uint16_t> victims{victim1.HostPid(), victim2.HostPid()};
    // Asked only for its effect: both survivors are attached and hold their information segments
    // before the churning starts.
    survivor1.HostPid();
    survivor2.HostPid();
    // A count far beyond what can finish in the 100 ms below, so the victims are still at work
    // when killed. The survivors get a count they can finish, since their replies are awaited.
    for (Agent *agent : {&victim1, &victim2}) agent->Send("churn 100000000");
    for (Agent *agent : {&survivor1, &survivor2}) agent->Send("churn 20000");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (Agent *agent : {&victim1, &victim2}) {
        agent->Kill();
        agent->Wait();
    }
    for (uint16_t pid : victims) ASSERT_EQ(ZpHostWaitEnded(pid, 10000), 0);
    for (Agent *agent : {&survivor1, &survivor2}) EXPECT_EQ(agent->Reply(std::chrono::seconds(60)), "0 0");
    // A live process keeps its stash; once it has ended, its stash is free for everyone.
    std::vector<uint16_t> survivors{survivor1.HostPid(), survivor2.HostPid()};
    for (Agent *agent : {&survivor1, &survivor2}) {
        agent->Kill();
        agent->Wait();
    }
    for (uint16_t pid : survivors) ASSERT_EQ(ZpHostWaitEnded(pid, 10000), 0);

    ZpHostCounts after{};
    ASSERT_EQ(ZpHostQueryCounts(&after), 0);
    // A process killed between clearing its hold and counting it down leaves that segment held by
    // nobody yet live (a window of two instructions in DosFreeSeg, older than the stashes).
    EXPECT_LE(after.segmentsInUse, base.segmentsInUse + 2);
    std::vector<ZpSelector> taken;
    ZpSelector sel = 0;
    while (DosAllocSeg(1, &sel, 0) == 0) taken.push_back(sel);
    // The free count must match what can really be allocated, and together with those in use it
    // must make up all 65531 selectors. A selector stuck in a dead process's stash would break one
    // of the two sums.
    EXPECT_EQ(taken.size(), after.segmentsFree);
    EXPECT_EQ(taken.size() + after.segmentsInUse, 0xFFFCu - 2 + 1);
    for (ZpSelector s : taken) ASSERT_EQ(DosFreeSeg(s), 0);
}

TEST_F(MemoryTest, InjectedFaultFailsExactlyTheNthCall) {
    ZpSelector sel = 0;
    // The count is relative to this moment: calls one and two succeed, the third fails and the
    // fourth succeeds again, so a fault fires once and is then spent.
    ASSERT_EQ(ZpHostInjectFault("DosAllocSeg", 3, ZP_ERROR_NOT_ENOUGH_MEMORY), 0);
    EXPECT_EQ(DosAllocSeg(10, &sel, 0), 0);
    EXPECT_EQ(DosAllocSeg(10, &sel, 0), 0);
    ZpSelector before = sel;
    EXPECT_EQ(DosAllocSeg(10, &sel, 0), ZP_ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(sel, before) << "a failed call changes nothing";
    EXPECT_EQ(DosAllocSeg(10, &sel, 0), 0);
    ASSERT_EQ(ZpHostInjectFault("DosFreeSeg", 1, ZP_ERROR_ACCESS_DENIED), 0);
    EXPECT_EQ(DosFreeSeg(sel), ZP_ERROR_ACCESS_DENIED);
    // The injected failure must come before any effect, so the segment is still mapped and the
    // free after it succeeds.
    EXPECT_NE(ZpFarToPointer(ZP_MAKEFAR(sel, 0)), nullptr);
    EXPECT_EQ(DosFreeSeg(sel), 0);

    // The same through the environment of a child.
    Agent child({"ZORP_FAULTS=DosAllocSeg:2:8,DosGetSeg:1:5"});
    // Each item in the variable is a service, the number of the call to fail and the code to
    // return. DosAllocSeg:2:8 therefore lets this call pass, fails the second with 8 and lets the
    // third pass.
    EXPECT_EQ(Words(child.Call("alloc 10 3"))[0], "0");
    EXPECT_EQ(Words(child.Call("alloc 10 3"))[0], ReplyText(ZP_ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(Words(child.Call("alloc 10 3"))[0], "0");
    EXPECT_EQ(child.Call("get 2"), ReplyText(ZP_ERROR_ACCESS_DENIED));
    EXPECT_EQ(child.Call("get 2"), "0");
}

TEST_F(MemoryTest, FaultForAnUnknownServiceIsRefused) {
    // Names are matched exactly: a wrong letter, wrong case and an empty name are all turned down.
    for (const char *name : {"DosAllocSek", "dosallocseg", "", "KillPoints"})
        EXPECT_EQ(ZpHostInjectFault(name, 1, ZP_ERROR_NOT_ENOUGH_MEMORY), ZP_ERROR_INVALID_PARAMETER) << name;
    EXPECT_EQ(ZpHostInjectFault(nullptr, 1, ZP_ERROR_NOT_ENOUGH_MEMORY), ZP_ERROR_INVALID_PARAMETER);
    ZpSelector sel = 0;
    ASSERT_EQ(DosAllocSeg(10, &sel, 0), 0) << "a refused fault is not armed under another name";
    EXPECT_EQ(DosFreeSeg(sel), 0);

    // In the environment the misspelled item is named on standard error; the others still fire.
    const std::string faults = "ZORP_FAULTS=DosAllocSek:1:8,DosAllocSeg:1:8";
    const auto run = zptest::Run({zptest::BuildPath("bin/zorpctl"), "list", "functions"}, {faults});
    EXPECT_NE(run.err.find("no fault-injectable service \"DosAllocSek\""), std::string::npos) << run.err;
    Agent child({faults});
    // The refused item stands first in the list, so this failure shows that reading goes on past
    // it and arms the next one.
    EXPECT_EQ(Words(child.Call("alloc 10 3"))[0], ReplyText(ZP_ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(Words(child.Call("alloc 10 3"))[0], "0");
}

TEST_F(MemoryTest, FullSharedMemoryFileSystemFailsAllocationWithoutSignal) {
    // The body runs in a child and reports through its exit status, so it folds all its checks
    // into one result of 0 or 1. A child that dies from a signal is told apart by WIFEXITED below.
    int status = zptest::RunInPrivateTmpfs("10m", [](const std::string &) {
        ZpSelector sel = 0;
        unsigned ok = 0;
        uint16_t rc = 0;
        // Full segments of 65536 bytes use up 10 MiB after at most 160, so the limit of 1000 only
        // stops a run in which the file system never fills. In that case rc stays 0 and the result
        // is 1.
        while (ok < 1000 && (rc = DosAllocSeg(0, &sel, 0)) == 0) {
            // Touches every byte, because an allocation that succeeded without its pages being
            // reserved would show up only here, as a fatal signal on writing.
            memset(ZpFarToPointer(ZP_MAKEFAR(sel, 0)), 1, 65536);
            ++ok;
        }
        // Fill the last pages with small segments: growing one then fails the same way.
        ZpSelector small = 0;
        while (DosAllocSeg(4096, &sel, 0) == 0) small = sel;
        uint32_t size = 0;
        // Growing the last small segment to 65536 bytes must fail. If not even one small segment
        // fitted, there is nothing to grow, and the 1 makes the result a failure.
        uint16_t grow = small ? DosReallocSeg(0, small) : 1;
        // A refused resize must leave the segment at its old 4096 bytes; any other size overrides
        // the code and fails the test.
        if (small && (DosSizeSeg(small, &size) != 0 || size != 4096)) grow = 1;
        return ok > 0 && rc == ZP_ERROR_NOT_ENOUGH_MEMORY && grow == ZP_ERROR_NOT_ENOUGH_MEMORY ? 0 : 1;
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == zptest::NoPrivateTmpfs)
        GTEST_SKIP() << "no permission for a private tmpfs";
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

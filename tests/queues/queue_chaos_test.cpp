// The chaos run of the ring: ZORP_CHAOS_ELEMENTS elements (10,000,000 by default) pass through one
// queue from 4 producers to 4 consumers (2 that reserve and acknowledge, 2 that pull) while
// producers and reserving consumers are killed with SIGKILL at random moments and replaced.
// Every ID must arrive exactly once, except the one a killed producer was adding (at most once);
// one that a killed consumer had acknowledged counts as arrived.  Not in the default run (its
// name begins with DISABLED_): run it with --gtest_also_run_disabled_tests.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "queues/queue_fixture.h"
#include "support/chaos_ledger.h"

namespace {

using namespace zqtest;
using zptest::Agent;
using zptest::ChaosLedger;

class QueueChaos : public QueueTest {
protected:
    void SetUp() override {
        setenv("ZORP_QUEUE_MEMORY", "4G", 1); // room for what the producers run ahead by
        QueueTest::SetUp();
    }
    void TearDown() override { unsetenv("ZORP_QUEUE_MEMORY"); }
};

TEST_F(QueueChaos, DISABLED_TenMillionElementsThroughKilledAddersAndPullers) {
    const char *wanted = std::getenv("ZORP_CHAOS_ELEMENTS");
    const uint64_t total = wanted != nullptr ? std::stoull(wanted) : 10'000'000;
    char path[] = "/dev/shm/zorp-chaos-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path); // the agents open it by its /proc name, which lives as long as this process
    const std::string ledgerPath = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    ASSERT_EQ(ftruncate(fd, off_t(ChaosLedger::Bytes(total))), 0);
    auto *ledger = static_cast<ChaosLedger *>(
        mmap(nullptr, ChaosLedger::Bytes(total), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(ledger, MAP_FAILED);
    ledger->total = total;

    Agent creator;
    ASSERT_EQ(creator.Call("qcreate chaos 64"), "0 CHAOS 0");
    struct Role {
        std::string command;
        bool killable;
        std::unique_ptr<Agent> agent;
    };
    std::vector<Role> roles;
    for (unsigned slot = 0; slot < 8; ++slot) {
        const std::string args = " CHAOS " + ledgerPath + " " + std::to_string(slot);
        if (slot < 4)
            roles.push_back({"qchaosproduce" + args, true, nullptr});
        else
            roles.push_back({"qchaosconsume" + args + (slot < 6 ? " reserve" : " pull"), slot < 6, nullptr});
    }
    for (Role &role : roles) {
        role.agent = std::make_unique<Agent>();
        role.agent->HostPid(); // known before the agent is busy
        role.agent->Send(role.command);
    }
    std::set<uint64_t> maybeAdded; // IDs a killed producer was adding
    std::mt19937 random(20270102);
    unsigned kills = 0, producersDone = 0;
    const auto start = std::chrono::steady_clock::now();
    while (producersDone < 4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
        producersDone = 0;
        for (unsigned slot = 0; slot < 4; ++slot)
            if (roles[slot].agent->ReplyReady(0ms)) {
                ASSERT_EQ(roles[slot].agent->Reply(), "0") << roles[slot].command;
                roles[slot].killable = false; // done: not killed again
            }
        for (unsigned slot = 0; slot < 4; ++slot) producersDone += roles[slot].killable ? 0 : 1;
        Role &victim = roles[random() % roles.size()];
        if (!victim.killable || std::atomic_ref<uint64_t>(ledger->next).load() >= total) continue;
        const uint16_t pid = victim.agent->HostPid();
        victim.agent->Kill(9);
        ASSERT_EQ(creator.Call("waitended " + std::to_string(pid) + " 20000"), "0");
        const size_t slot = &victim - roles.data();
        if (uint64_t pending = std::atomic_ref<uint64_t>(ledger->pending[slot]).exchange(0); pending != 0 && slot < 4)
            maybeAdded.insert(pending - 1);
        else if (pending != 0) // acknowledged by the consumer that died before it could mark it
            ChaosLedger::Mark(ledger->ReceivedBits(), pending - 1);
        victim.agent = std::make_unique<Agent>();
        victim.agent->HostPid();
        victim.agent->Send(victim.command);
        ++kills;
    }
    for (unsigned consumer = 4; consumer < 8; ++consumer) ASSERT_EQ(creator.Call("qchaosstop CHAOS"), "0");
    for (unsigned slot = 4; slot < 8; ++slot)
        EXPECT_EQ(Word(roles[slot].agent->Reply(std::chrono::minutes(10)), 0), "0");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    uint64_t lost = 0, extra = 0, received = 0;
    for (uint64_t id = 0; id < total; ++id) {
        const bool sent = ChaosLedger::IsSet(ledger->SentBits(), id),
                   got = ChaosLedger::IsSet(ledger->ReceivedBits(), id);
        received += got;
        if (sent && !got && !maybeAdded.count(id)) ++lost;
        if (!sent && got && !maybeAdded.count(id)) ++extra;
    }
    std::printf(
        "%llu elements in %.1f s, %u processes killed: %llu received, %llu lost, %llu duplicated, "
        "%llu received unsent, %zu in a killed add\n",
        (unsigned long long)total, seconds, kills, (unsigned long long)received, (unsigned long long)lost,
        (unsigned long long)ledger->duplicates, (unsigned long long)extra, maybeAdded.size());
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(ledger->duplicates, 0u);
    EXPECT_EQ(extra, 0u);
    EXPECT_GT(kills, 0u);
    EXPECT_EQ(creator.Call("qquery CHAOS"), "0 0");
    EXPECT_EQ(creator.Call("qrecords"), "0 0") << "no record of the store left in use";
    munmap(ledger, ChaosLedger::Bytes(total));
    close(fd);
}

} // namespace

// Queue elements on a shared-memory file system without room: an add gives QueueNoMemory, never a
// signal, and a pulled and freed element makes room for the next add at once (its pages leave the
// freeing process's stash of released segments when an allocation finds the file system full).
#include <sys/wait.h>

#include <vector>

#include "support/harness.h"
#include "zorpapi.h"

namespace {

using QueueMemoryTest = zptest::InstanceTest;

TEST_F(QueueMemoryTest, FullFileSystemGivesNoMemoryAndAFreedElementMakesRoom) {
    const int status = zptest::RunInPrivateTmpfs("32m", [](const std::string &) {
        zptest::Daemon daemon;
        if (!daemon.Start()) return 2;
        std::vector<char> element(60000, 'e');
        unsigned added = 0;
        uint16_t rc = 0;
        while (added < 1000 && (rc = ZPQUEUEADD("SESSION", element.data(), uint16_t(element.size()), 0)) == QueueOk)
            ++added;
        if (added < 8 || rc != QueueNoMemory) return 3;
        for (int round = 0; round < 20; ++round) { // more rounds than a stash holds segments
            ZpFarPtr data = 0;
            uint16_t length = 0;
            QueueTimestamp stamp{};
            if (ZPQUEUEPULL("SESSION", &data, &length, &stamp, 0) != QueueOk || length != element.size()) return 4;
            if (DosFreeSeg(ZP_SELECTOROF(data)) != 0) return 5;
            if (ZPQUEUEADD("SESSION", element.data(), uint16_t(element.size()), 0) != QueueOk) return 6;
        }
        if (ZPQUEUEADD("SESSION", element.data(), uint16_t(element.size()), 0) != QueueNoMemory) return 7;
        uint32_t count = 0;
        if (ZPQUEUEQUERY("SESSION", &count) != QueueOk || count != added) return 8;
        return daemon.Stop() == 0 ? 0 : 9;
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == zptest::NoPrivateTmpfs)
        GTEST_SKIP() << "no permission for a private tmpfs";
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

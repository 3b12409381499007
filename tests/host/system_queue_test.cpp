// Named system queues across real processes: waiting reads, order, capacity, ownership and the
// deletion of a queue with its owner.
#include "support/harness.h"
#include "zphost.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zptest::Agent;

namespace {

constexpr const char *Name = "\\QUEUES\\HOSTTEST";

// A reply line as numbers ("0 12 7" -> {0, 12, 7}).
std::vector<unsigned long> Numbers(const std::string &line) {
    std::vector<unsigned long> out;
    // std::stoul throws on a word that does not start with a number. An empty line gives an empty
    // vector, which is why callers check the return code with at(0), which throws, before they
    // index with [].
    for (const auto &word : zptest::Words(line)) out.push_back(std::stoul(word));
    return out;
}

// The return code and outputs of one DosReadQueue call, zeroed beforehand so that a failed read
// never leaves a test comparing indeterminate values.
struct Read {
    uint16_t rc = 0;
    ZpQueueResult result{};
    uint16_t length = 0;
    ZpFarPtr buffer = 0;
    uint8_t priority = 0;
};

// With wait 0 the call blocks until an element arrives or the queue is deleted. With wait 1 it
// answers ZP_ERROR_QUE_EMPTY at once, so tests use 1 wherever the element must already be there,
// and a missing one fails instead of hanging.
Read ReadQueue(uint16_t handle, uint8_t wait) {
    Read r;
    r.rc = DosReadQueue(handle, &r.result, &r.length, &r.buffer, 0, wait, &r.priority, 0);
    return r;
}

// The pid that the host gives this process, which is the kind that queue results carry. EXPECT is
// used because a fatal ASSERT cannot return from a function that has a value.
uint16_t OwnPid() {
    ZpPidInfo info{};
    EXPECT_EQ(DosGetPID(&info), 0);
    return info.pid;
}

using SystemQueueTest = zptest::InstanceTest;

TEST_F(SystemQueueTest, ReaderWaitsUntilAnotherProcessWrites) {
    Agent owner, writer;
    auto created = Numbers(owner.Call(std::string("sysq-create ") + Name));
    // The agent's reply is the return code followed by the new handle; a reply to sysq-open adds
    // the owner's pid as a third number.
    ASSERT_EQ(created.at(0), 0u);
    // Names are compared without regard to case; the open reports the owner.
    auto opened = Numbers(writer.Call("sysq-open \\queues\\hosttest"));
    ASSERT_EQ(opened.at(0), 0u);
    EXPECT_EQ(opened.at(2), owner.HostPid());

    // Send does not wait for the answer as Call does. The read blocks inside the agent, so its
    // reply can only be collected after the writer has run.
    owner.Send("sysq-read " + std::to_string(created[1]) + " 0");
    EXPECT_FALSE(owner.ReplyReady(300ms)) << "the read returned before anything was written";
    // The third value needs more than 16 bits, so a cut to one word on the way through the queue
    // would show in the reply below.
    ASSERT_EQ(writer.Call("sysq-write " + std::to_string(opened[1]) + " 7 42 305419896 9"), "0");
    EXPECT_EQ(Numbers(owner.Reply(10s)), (std::vector<unsigned long>{0, writer.HostPid(), 7, 42, 305419896, 9}));
}

TEST_F(SystemQueueTest, FifoAndLifoOrder) {
    struct Case {
        uint16_t order;
        std::vector<uint16_t> expected;
    };
    // Both rounds create a queue of the same name, so the second one also depends on the close at
    // the end of the first having deleted it.
    for (const Case &c : {Case{ZP_QUE_FIFO, {1, 2, 3}}, Case{ZP_QUE_LIFO, {3, 2, 1}}}) {
        SCOPED_TRACE(c.order);
        uint16_t queue = 0;
        ASSERT_EQ(DosCreateQueue(&queue, c.order, Name), 0);
        Agent writer;
        auto opened = Numbers(writer.Call(std::string("sysq-open ") + Name));
        ASSERT_EQ(opened.at(0), 0u);
        // Call waits for the reply to one write before the next is sent, so the elements enter the
        // queue in the order 1, 2, 3.
        for (int request = 1; request <= 3; ++request)
            ASSERT_EQ(writer.Call("sysq-write " + std::to_string(opened[1]) + " " + std::to_string(request) + " 0"),
                      "0");
        for (uint16_t request : c.expected) {
            Read r = ReadQueue(queue, 1);
            ASSERT_EQ(r.rc, 0);
            EXPECT_EQ(r.result.request, request);
            EXPECT_EQ(r.result.pid, writer.HostPid());
        }
        EXPECT_EQ(ReadQueue(queue, 1).rc, ZP_ERROR_QUE_EMPTY);
        ASSERT_EQ(DosCloseQueue(queue), 0);
    }
}

// Writers in several processes at once, a reader waiting meanwhile: every element arrives once,
// and each writer's elements in the order it wrote them.
TEST_F(SystemQueueTest, ConcurrentWritersLoseNothing) {
    // The product is 60000, below the 65536 elements a queue holds, so no write can fail on a full
    // queue however far the reader lags. It also keeps the highest request number, 59999, within
    // 16 bits.
    constexpr unsigned Writers = 3, Each = 20000;
    uint16_t queue = 0;
    ASSERT_EQ(DosCreateQueue(&queue, ZP_QUE_FIFO, Name), 0);
    std::vector<std::unique_ptr<Agent>> writers;
    for (unsigned w = 0; w < Writers; ++w) {
        writers.push_back(std::make_unique<Agent>());
        writers[w]->HostPid(); // asked now: later the agent is busy writing
        auto opened = Numbers(writers[w]->Call(std::string("sysq-open ") + Name));
        ASSERT_EQ(opened.at(0), 0u);
        // Writer w numbers its elements from w * Each, so writer 1 sends 20000 to 39999. The
        // request number alone then tells who wrote an element and in which position.
        writers[w]->Send("sysq-writen " + std::to_string(opened[1]) + " " + std::to_string(w * Each) + " " +
                         std::to_string(Each));
    }
    // For each writer, how many of its elements have been read, which is also the position
    // expected next.
    std::vector<unsigned> next(Writers);
    for (unsigned i = 0; i < Writers * Each; ++i) {
        Read r = ReadQueue(queue, 0);
        ASSERT_EQ(r.rc, 0);
        // Request 45003 gives writer 2, whose expected position must then be 5003, since 2 * 20000
        // + 5003 = 45003. A lost, repeated or reordered element breaks that equality.
        unsigned w = r.result.request / Each;
        // This has to be a fatal check before w is used as an index into next and writers.
        ASSERT_LT(w, Writers);
        ASSERT_EQ(r.result.request, w * Each + next[w]) << "writer " << w;
        ASSERT_EQ(r.result.pid, writers[w]->HostPid());
        ++next[w];
    }
    for (auto &writer : writers) EXPECT_EQ(writer->Reply(), "0 " + std::to_string(Each));
    EXPECT_EQ(ReadQueue(queue, 1).rc, ZP_ERROR_QUE_EMPTY);
}

TEST_F(SystemQueueTest, FullQueueAnswersNoMemoryUntilAnElementIsRead) {
    uint16_t queue = 0;
    ASSERT_EQ(DosCreateQueue(&queue, ZP_QUE_FIFO, Name), 0);
    // The counter is 32 bits wide because a 16-bit one would wrap to 0 and never reach 65536. The
    // request numbers run from 0 to 65535 without repeating.
    for (uint32_t i = 0; i < 65536; ++i)
        ASSERT_EQ(DosWriteQueue(queue, static_cast<uint16_t>(i), 0, 0, 0), 0) << "element " << i;
    EXPECT_EQ(DosWriteQueue(queue, 1, 0, 0, 0), ZP_ERROR_QUE_NO_MEMORY);
    Read first = ReadQueue(queue, 1);
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(first.result.request, 0);
    // Reading one element made room for exactly this kind of single write; the queue does not have
    // to be emptied first.
    EXPECT_EQ(DosWriteQueue(queue, 1, 0, 0, 0), 0);
}

TEST_F(SystemQueueTest, CreatingBeyondTheInstancesQueuesAnswersNoMemory) {
    std::vector<uint16_t> queues;
    uint16_t rc = 0;
    // The size bound only stops the loop if the host never refuses. In that case rc is still 0 and
    // the check after the loop fails.
    while (rc == 0 && queues.size() <= 1000) {
        uint16_t queue = 0;
        // A distinct name for each queue keeps ZP_ERROR_QUE_DUPLICATE from ending the loop before
        // the limit is reached.
        rc = DosCreateQueue(&queue, ZP_QUE_FIFO, ("\\QUEUES\\Q" + std::to_string(queues.size())).c_str());
        if (rc == 0) queues.push_back(queue);
    }
    EXPECT_EQ(rc, ZP_ERROR_QUE_NO_MEMORY);
    EXPECT_GE(queues.size(), 64u);
    // Every queue is intact and separate.
    for (size_t i = 0; i < queues.size(); ++i)
        ASSERT_EQ(DosWriteQueue(queues[i], static_cast<uint16_t>(i), 0, 0, 0), 0);
    // Queue i received only the value i, so storage shared between two queues would return a wrong
    // number here.
    for (size_t i = 0; i < queues.size(); ++i) EXPECT_EQ(ReadQueue(queues[i], 1).result.request, i);
    uint16_t queue = 0;
    // Closing the creator's handle deletes the queue, which must free a place for the new name
    // below.
    ASSERT_EQ(DosCloseQueue(queues.back()), 0);
    EXPECT_EQ(DosCreateQueue(&queue, ZP_QUE_FIFO, "\\QUEUES\\AGAIN"), 0);
}

// On a shared-memory file system without room, creating a queue fails with 334 instead of a
// later SIGBUS, and a queue created before can still be filled completely.
TEST_F(SystemQueueTest, FullSharedMemoryFileSystemFailsCreateWithoutSignal) {
    // The body runs in a child process, so it reports through its exit code instead of through
    // assertions: 2 when the first create fails, 1 when a later condition does not hold, 0 on
    // success.
    int status = zptest::RunInPrivateTmpfs("64m", [](const std::string &dir) {
        uint16_t first = 0, second = 0;
        if (DosCreateQueue(&first, ZP_QUE_FIFO, "\\QUEUES\\FIRST") != 0) return 2;
        // Take every page that is left.
        int filler = open((dir + "/filler").c_str(), O_CREAT | O_WRONLY, 0600);
        static char page[4096];
        // Writes until the file system accepts no more. From here on, anything that needs a new
        // page in it cannot get one.
        while (write(filler, page, sizeof page) > 0) {
        }
        uint16_t rc = DosCreateQueue(&second, ZP_QUE_FIFO, "\\QUEUES\\SECOND");
        bool filled = true;
        // These writes succeed only if the first queue's pages were already taken when it was
        // created. A page first touched now would have nothing behind it.
        for (uint32_t i = 0; filled && i < 65536; ++i) filled = DosWriteQueue(first, 1, 0, 0, 0) == 0;
        return filled && rc == ZP_ERROR_QUE_NO_MEMORY ? 0 : 1;
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == zptest::NoPrivateTmpfs)
        GTEST_SKIP() << "no permission for a private tmpfs";
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SystemQueueTest, QueuesOfAKilledOwnerAreGoneAtOnceAndDeletedWhenItIsEnded) {
    Agent owner;
    auto created = Numbers(owner.Call(std::string("sysq-create ") + Name));
    ASSERT_EQ(created.at(0), 0u);
    // The pid has to be asked for while the agent still runs, as it is needed after the kill.
    uint16_t ownerPid = owner.HostPid(), queue = 0, reported = 0;
    ASSERT_EQ(DosOpenQueue(&reported, &queue, Name), 0);
    EXPECT_EQ(reported, ownerPid);

    // Signal 9 is SIGKILL, which cannot be caught, so the owner gets no chance to close its queue.
    owner.Kill(9);
    owner.Wait();
    // Dead, and not yet ended (this process runs no reaper): nobody will read the queue any more.
    uint16_t live = 0, again = 0;
    ASSERT_EQ(ZpHostLiveProcesses(&live), 0);
    // The two are this process and the dead owner, which stays counted until it is ended below.
    EXPECT_EQ(live, 2) << "the owner is not ended yet";
    EXPECT_EQ(DosOpenQueue(&reported, &again, Name), ZP_ERROR_QUE_NAME_NOT_EXIST);
    EXPECT_EQ(DosWriteQueue(queue, 1, 0, 0, 0), ZP_ERROR_QUE_INVALID_HANDLE);

    uint16_t ended = 0;
    ASSERT_EQ(ZpHostEndDeadProcesses(&ended), 0);
    ASSERT_EQ(ZpHostWaitEnded(ownerPid, 20000), 0);

    EXPECT_EQ(DosOpenQueue(&reported, &again, Name), ZP_ERROR_QUE_NAME_NOT_EXIST);
    EXPECT_EQ(DosWriteQueue(queue, 1, 0, 0, 0), ZP_ERROR_QUE_INVALID_HANDLE);
    EXPECT_EQ(DosCloseQueue(queue), 0) << "closing a handle of a deleted queue releases it";
    // The name and the slot are free again, and the stale handle does not reach the new queue.
    uint16_t fresh = 0;
    // If the old queue still held the name, this would answer ZP_ERROR_QUE_DUPLICATE.
    ASSERT_EQ(DosCreateQueue(&fresh, ZP_QUE_FIFO, Name), 0);
    EXPECT_EQ(DosWriteQueue(queue, 1, 0, 0, 0), ZP_ERROR_QUE_INVALID_HANDLE);
}

TEST_F(SystemQueueTest, ClosingTheCreatorHandleDeletesTheQueueAndReleasesItsReader) {
    uint16_t queue = 0;
    ASSERT_EQ(DosCreateQueue(&queue, ZP_QUE_FIFO, Name), 0);
    Agent writer;
    auto opened = Numbers(writer.Call(std::string("sysq-open ") + Name));
    ASSERT_EQ(opened.at(0), 0u);
    const std::string handle = std::to_string(opened[1]);

    uint16_t readerRc = 0;
    std::thread reader([&] { readerRc = ReadQueue(queue, 0).rc; });
    // Gives the reader time to block in the read. Should it start only after the close, it meets a
    // handle that is no longer valid and gets the same code.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(DosCloseQueue(queue), 0);
    reader.join();
    EXPECT_EQ(readerRc, ZP_ERROR_QUE_INVALID_HANDLE);

    EXPECT_EQ(writer.Call("sysq-write " + handle + " 1 0"), std::to_string(ZP_ERROR_QUE_INVALID_HANDLE));
    EXPECT_EQ(Numbers(writer.Call(std::string("sysq-open ") + Name)).at(0), ZP_ERROR_QUE_NAME_NOT_EXIST);
    // The writer's handle outlives the queue: using it fails, but it still has to be closed, and
    // that succeeds.
    EXPECT_EQ(writer.Call("sysq-close " + handle), "0");
}

TEST_F(SystemQueueTest, OnlyTheOwnerReadsAndOtherHandlesCloseWithoutDeleting) {
    uint16_t queue = 0;
    ASSERT_EQ(DosCreateQueue(&queue, ZP_QUE_FIFO, Name), 0);
    Agent other;
    auto opened = Numbers(other.Call(std::string("sysq-open ") + Name));
    ASSERT_EQ(opened.at(0), 0u);
    const std::string handle = std::to_string(opened[1]);
    ASSERT_EQ(other.Call("sysq-write " + handle + " 5 0"), "0");
    // An element is waiting, so the refusal comes from the reader not being the owner and not from
    // an empty queue.
    EXPECT_EQ(Numbers(other.Call("sysq-read " + handle + " 1")).at(0), ZP_ERROR_QUE_INVALID_HANDLE);
    EXPECT_EQ(other.Call("sysq-close " + handle), "0");
    EXPECT_EQ(other.Call("sysq-close " + handle), std::to_string(ZP_ERROR_QUE_INVALID_HANDLE));
    EXPECT_EQ(other.Call("sysq-write " + handle + " 5 0"), std::to_string(ZP_ERROR_QUE_INVALID_HANDLE));
    // The queue and its element are still there.
    EXPECT_EQ(Numbers(other.Call(std::string("sysq-open ") + Name)).at(0), 0u);
    Read r = ReadQueue(queue, 1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.result.request, 5);
}

TEST_F(SystemQueueTest, ArgumentAndHandleErrors) {
    uint16_t queue = 0, owner = 0, other = 0;
    ASSERT_EQ(DosCreateQueue(&queue, ZP_QUE_LIFO, Name), 0);
    // The name differs only in case and the order differs too; neither makes it a separate queue.
    EXPECT_EQ(DosCreateQueue(&other, ZP_QUE_FIFO, "\\Queues\\HostTest"), ZP_ERROR_QUE_DUPLICATE);
    EXPECT_EQ(DosOpenQueue(&owner, &other, "\\QUEUES\\MISSING"), ZP_ERROR_QUE_NAME_NOT_EXIST);

    // The prefix has 8 characters, so the whole name is 128 long.
    const std::string tooLong = "\\QUEUES\\" + std::string(120, 'X');
    for (const char *bad :
         {static_cast<const char *>(nullptr), "", "\\QUEUES\\", "QUEUES\\X", "\\PIPES\\X", tooLong.c_str()}) {
        SCOPED_TRACE(bad ? bad : "(null)");
        EXPECT_EQ(DosCreateQueue(&other, ZP_QUE_FIFO, bad), ZP_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(DosOpenQueue(&owner, &other, bad), ZP_ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(DosCreateQueue(&other, 2, "\\QUEUES\\OTHER"), ZP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateQueue(nullptr, ZP_QUE_FIFO, "\\QUEUES\\OTHER"), ZP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosOpenQueue(nullptr, &other, Name), ZP_ERROR_INVALID_PARAMETER);

    ZpQueueResult result{};
    uint16_t length = 0;
    ZpFarPtr buffer = 0;
    // The wait argument is 1 here and in the next call, so a check that let the bad argument
    // through would return at once instead of blocking on the empty queue.
    EXPECT_EQ(DosReadQueue(queue, nullptr, &length, &buffer, 0, 1, nullptr, 0), ZP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosReadQueue(queue, &result, &length, &buffer, 1, 1, nullptr, 0), ZP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosReadQueue(queue, &result, &length, &buffer, 0, 2, nullptr, 0), ZP_ERROR_INVALID_PARAMETER);

    for (uint16_t unknown : {0, 4097, 65535}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(DosWriteQueue(unknown, 1, 0, 0, 0), ZP_ERROR_QUE_INVALID_HANDLE);
        EXPECT_EQ(ReadQueue(unknown, 1).rc, ZP_ERROR_QUE_INVALID_HANDLE);
        EXPECT_EQ(DosCloseQueue(unknown), ZP_ERROR_QUE_INVALID_HANDLE);
    }
    // None of the refused calls left an element behind.
    EXPECT_EQ(ReadQueue(queue, 1).rc, ZP_ERROR_QUE_EMPTY);
}

TEST_F(SystemQueueTest, AForkedChildHasNoHandlesOfItsParent) {
    uint16_t queue = 0;
    ASSERT_EQ(DosCreateQueue(&queue, ZP_QUE_FIFO, Name), 0);
    pid_t child = fork();
    if (child == 0) {
        // A new host process: the parent's handle is not its own, but it can open the queue.
        uint16_t owner = 0, mine = 0;
        bool ok = DosWriteQueue(queue, 1, 0, 0, 0) == ZP_ERROR_QUE_INVALID_HANDLE &&
                  DosOpenQueue(&owner, &mine, Name) == 0 && DosWriteQueue(mine, 2, 0, 0, 0) == 0;
        // _exit skips the exit handlers and static destructors that the child inherited from the
        // test process.
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Read r = ReadQueue(queue, 1);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.result.request, 2);
    // The element carries the child's own host pid, which confirms that the fork became a separate
    // process to the host.
    EXPECT_NE(r.result.pid, OwnPid());
    EXPECT_EQ(ReadQueue(queue, 1).rc, ZP_ERROR_QUE_EMPTY);
}

TEST_F(SystemQueueTest, InjectedFaultsFailTheCallAndChangeNothing) {
    uint16_t queue = 0, owner = 0, other = 0;
    // The fault applies to the next call of the named service and is then used up, as the
    // successful create further down shows.
    ASSERT_EQ(ZpHostInjectFault("DosCreateQueue", 1, ZP_ERROR_QUE_NO_MEMORY), 0);
    EXPECT_EQ(DosCreateQueue(&queue, ZP_QUE_FIFO, Name), ZP_ERROR_QUE_NO_MEMORY);
    EXPECT_EQ(DosOpenQueue(&owner, &other, Name), ZP_ERROR_QUE_NAME_NOT_EXIST);

    ASSERT_EQ(DosCreateQueue(&queue, ZP_QUE_FIFO, Name), 0);
    ASSERT_EQ(ZpHostInjectFault("DosWriteQueue", 1, ZP_ERROR_QUE_NO_MEMORY), 0);
    EXPECT_EQ(DosWriteQueue(queue, 1, 0, 0, 0), ZP_ERROR_QUE_NO_MEMORY);
    // The failed write must not have queued its element.
    EXPECT_EQ(ReadQueue(queue, 1).rc, ZP_ERROR_QUE_EMPTY);
    EXPECT_EQ(DosWriteQueue(queue, 1, 0, 0, 0), 0);
}

} // namespace

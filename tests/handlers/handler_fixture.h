// Shared by the handler and command tests: a fresh instance with its own zorpd, the calling
// process's identity, a walk of the stored registry lists, and standard output captured.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/shared_data.h"
#include "support/harness.h"
#include "zorpapi.h"

namespace zptest {

// The module of handler procedures built from tests/modules/libhandlertest.cpp.
inline constexpr const char *TestModule = "HANDLERTEST";

class HandlerTest : public InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        ASSERT_TRUE(daemon_.Start()) << daemon_.Output();
    }
    Daemon daemon_;
};

// The calling process's host process ID and session number.
struct Identity {
    uint16_t pid = 0, session = 0;
};
inline Identity Self() {
    ZpSelector global = 0, local = 0;
    EXPECT_EQ(DosGetInfoSeg(&global, &local), 0);
    const auto *info = static_cast<const ZpLocalInfo *>(ZpFarToPointer(ZP_MAKEFAR(local, 0)));
    return info != nullptr ? Identity{info->pid, info->session} : Identity{};
}

// A stored entry read back through its far pointers.
struct Listed {
    std::string name, dllname, dllproc; // "-" for a null module or procedure
    uint16_t drop = 0, pid = 0, session = 0, modhand = 0;
    uint64_t procaddr = 0;
    unsigned char userArea[8] = {};
};

inline std::string Stored(ZpFarPtr text) {
    const char *p = static_cast<const char *>(ZpFarToPointer(text));
    return text == 0 ? "-" : (p != nullptr ? p : "<bad pointer>");
}

// The list of a registry, newest first: the subcommand list from the head that ZPSUBCOMDUMP hands
// out; the exit list, which has no dump, from the shared data after a query has given this process
// access to its segment.
inline std::vector<Listed> ListRegistry(bool exitRegistry = false) {
    ZpFarPtr head = 0;
    if (exitRegistry) {
        uint16_t flag = 0;
        ZPEXITQUERY("", "", &flag, nullptr);
        head = zorp::Shared().exitHead;
    } else {
        EXPECT_EQ(ZPSUBCOMDUMP(&head), HandlerOk);
    }
    std::vector<Listed> list;
    for (ZpFarPtr at = head; at != 0 && list.size() < 1000;) {
        const auto *entry = static_cast<const StoredHandlerEntry *>(ZpFarToPointer(at));
        if (entry == nullptr) {
            ADD_FAILURE() << "list link names no live segment";
            break;
        }
        Listed item;
        item.name = Stored(entry->name);
        item.dllname = Stored(entry->dllname);
        item.dllproc = Stored(entry->dllproc);
        item.drop = entry->drop;
        item.pid = entry->Pid;
        item.session = entry->Session;
        item.modhand = entry->modhand;
        item.procaddr = entry->procaddr;
        std::memcpy(item.userArea, entry->userArea, sizeof item.userArea);
        list.push_back(item);
        at = entry->next;
    }
    return list;
}

// "NAME/MODULE/PROC" of each entry, newest first: a compact picture of a list.
inline std::vector<std::string> Names(const std::vector<Listed> &list) {
    std::vector<std::string> names;
    for (const Listed &item : list) names.push_back(item.name + "/" + item.dllname + "/" + item.dllproc);
    return names;
}

// What `action` writes to file handle 1.
inline std::string CaptureStdout(const std::function<void()> &action) {
    std::fflush(stdout);
    char path[] = "/tmp/zphandlerout.XXXXXX";
    const int file = mkstemp(path);
    const int saved = dup(1);
    dup2(file, 1);
    action();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    lseek(file, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(file);
    unlink(path);
    return text;
}

// A registration block by module or, with a null module, by address.
inline HandlerEntry Block(const char *name, const char *dllname, const char *dllproc, uint16_t drop = 0,
                          void *procaddr = nullptr, const char *user = "") {
    HandlerEntry block{};
    block.name = name;
    block.dllname = dllname;
    block.dllproc = dllproc;
    block.drop = drop;
    block.procaddr = procaddr;
    std::memcpy(block.userArea, user, strnlen(user, sizeof block.userArea));
    return block;
}

} // namespace zptest

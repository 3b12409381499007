// What the tests of the keeper's end share: registrations in every family, and the attach codes
// that every family gives once no keeper serves.
#pragma once

#include <string>
#include <utility>

#include "support/harness.h"

namespace zktest {

using zptest::Code;
using zptest::ReplyText;

// What a client registered with the keeper: one entry in every registry, a created queue and an
// element in its session queue.
inline void RegisterInEveryFamily(zptest::Agent &client, const std::string &source) {
    ASSERT_EQ(client.Call("fn-register-addr OLDFN"), "0");
    ASSERT_EQ(client.Call("fn-call OLDFN 1").substr(0, 4), "0 2 "); // its address now kept by the caller
    ASSERT_EQ(client.Call("mchange OLDMAC " + source + " 1"), "0");
    ASSERT_EQ(client.Call("hreg sub OLDSUB - - 0"), "0");
    ASSERT_EQ(client.Call("hexec sub OLDSUB"), "0 9");
    ASSERT_EQ(client.Call("hreg exit OLDEXIT - - 0"), "0");
    ASSERT_EQ(client.Call("qcreate old 64"), "0 OLD 0");
    ASSERT_EQ(client.Call("qadd SESSION lost 0"), "0");
}

// Every family's answer while no keeper serves: its attach code, for reads and for changes alike.
inline void ExpectAttachCodes(zptest::Agent &agent) {
    const std::pair<const char *, unsigned> calls[] = {
        {"fn-query OLDFN", FunctionApiUnavailable},
        {"fn-register-addr NEWFN", FunctionApiUnavailable},
        {"fn-erase", FunctionApiUnavailable},
        {"fn-call OLDFN 1", FunctionApiUnavailable},
        {"mquery OLDMAC", MacroNotReady},
        {"mdrop OLDMAC", MacroNotReady},
        {"hquery sub OLDSUB", HandlerApiUnavailable},
        {"hreg sub NEWSUB - - 0", HandlerApiUnavailable},
        {"hdrop exit OLDEXIT", HandlerApiUnavailable},
        {"hexec sub OLDSUB", HandlerApiUnavailable},
        {"qquery OLD", QueueSpaceUnavailable},
        {"qquery SESSION", QueueSpaceUnavailable},
        {"qadd OLD x 0", QueueSpaceUnavailable},
        {"qpull SESSION 0", QueueSpaceUnavailable},
        {"qcreate new 64", QueueSpaceUnavailable},
        {"qdelete OLD", QueueSpaceUnavailable},
        {"qclear 1", QueueSpaceUnavailable},
    };
    for (const auto &[call, code] : calls) EXPECT_EQ(Code(agent.Call(call)), ReplyText(code)) << call;
    EXPECT_EQ(agent.Call("hexec exit OLDEXIT"), "0 " + ReplyText(ExitUnresolved));
}

// A new zorpd serves the instance as a fresh system: nothing of the old registries and queues is
// left, and every family works again.
inline void ExpectFreshSystem(zptest::Agent &client) {
    EXPECT_EQ(client.Call("fn-query OLDFN"), ReplyText(FunctionNotRegistered));
    EXPECT_EQ(Code(client.Call("mquery OLDMAC")), ReplyText(MacroNoSuchName));
    EXPECT_EQ(client.Call("hquery sub OLDSUB"), client.Call("hquery sub NEVERSUB"));
    EXPECT_EQ(client.Call("qquery OLD"), ReplyText(QueueNotRegistered) + " 0");
    EXPECT_EQ(client.Call("qquery SESSION"), "0 0");
    EXPECT_EQ(client.Call("fn-register-addr NEWFN"), "0");
    EXPECT_EQ(client.Call("qcreate old 64"), "0 OLD 0");
}

} // namespace zktest

// What the tests of the keeper's end share: registrations in every family, and the attach codes
// that every family gives once no keeper serves.
#pragma once

#include <string>
#include <utility>

#include "support/harness.h"

namespace zktest {

inline std::string Code(const std::string &reply) {
    auto words = zptest::Words(reply);
    return words.empty() ? "" : words[0];
}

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
    const std::pair<const char *, const char *> calls[] = {
        {"fn-query OLDFN", "60"},        {"fn-register-addr NEWFN", "60"}, {"fn-erase", "60"},
        {"mquery OLDMAC", "9"},          {"mdrop OLDMAC", "9"},            {"hquery sub OLDSUB", "1004"},
        {"hreg sub NEWSUB - - 0", "1004"}, {"hdrop exit OLDEXIT", "1004"},   {"qquery OLD", "1000"},
        {"qquery SESSION", "1000"},      {"qadd OLD x 0", "1000"},         {"qpull SESSION 0", "1000"},
        {"qcreate new 64", "1000"},      {"qdelete OLD", "1000"},          {"qclear 1", "1000"},
        {"fn-call OLDFN 1", "60"},       {"hexec sub OLDSUB", "1004"},
    };
    for (const auto &[call, code] : calls) EXPECT_EQ(Code(agent.Call(call)), code) << call;
    EXPECT_EQ(agent.Call("hexec exit OLDEXIT"), "0 65535");
}

// A new zorpd serves the instance as a fresh system: nothing of the old registries and queues is
// left, and every family works again.
inline void ExpectFreshSystem(zptest::Agent &client) {
    EXPECT_EQ(client.Call("fn-query OLDFN"), "30");
    EXPECT_EQ(Code(client.Call("mquery OLDMAC")), "2");
    EXPECT_EQ(client.Call("hquery sub OLDSUB"), client.Call("hquery sub NEVERSUB"));
    EXPECT_EQ(client.Call("qquery OLD"), "9 0");
    EXPECT_EQ(client.Call("qquery SESSION"), "0 0");
    EXPECT_EQ(client.Call("fn-register-addr NEWFN"), "0");
    EXPECT_EQ(client.Call("qcreate old 64"), "0 OLD 0");
}

} // namespace zktest

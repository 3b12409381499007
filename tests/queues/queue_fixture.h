// A fresh instance with 3 sessions and a running zorpd; every call of the queue family is made by
// test agents, real processes of the instance.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "support/harness.h"

namespace zqtest {

using namespace std::chrono_literals;
using zptest::Code;
using zptest::ReplyText;

inline std::string Word(const std::string &reply, size_t index) {
    auto words = zptest::Words(reply);
    return index < words.size() ? words[index] : "";
}

inline std::string SessionQueue(const std::string &session, int number = 0) {
    return "\\ZPQUEUE\\SESSION\\" + session + "\\" + std::to_string(number);
}

// Hundredths of the day from a time stamp's reply "hh:mm:ss.hh/...", and of the local time now.
inline long Hundredths(const std::string &stamp) {
    int h = 0, m = 0, s = 0, c = 0;
    std::sscanf(stamp.c_str(), "%d:%d:%d.%d", &h, &m, &s, &c);
    return ((h * 60L + m) * 60 + s) * 100 + c;
}
inline long NowHundredths() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    return ((local.tm_hour * 60L + local.tm_min) * 60 + local.tm_sec) * 100 + now.tv_nsec / 10000000;
}

class QueueTest : public zptest::InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        setenv("ZORP_SESSIONS", Sessions(), 1);
        if (Version() != nullptr) setenv("ZORP_VERSION", Version(), 1);
        ASSERT_TRUE(daemon_.Start()) << daemon_.Output();
    }
    // Session maxima and host version of the fresh instance.
    virtual const char *Sessions() const { return "3,0,0"; }
    virtual const char *Version() const { return nullptr; }
    // The caller's session number as the host gives it.
    static std::string SessionOf(zptest::Agent &agent) { return Word(agent.Call("qsession"), 1); }

    zptest::Daemon daemon_;
};

} // namespace zqtest

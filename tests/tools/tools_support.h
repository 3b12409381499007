// What the tests of the programs share: running zorpctl and shell pipelines of the build's
// programs, and reading JSON output through a real JSON parser (python3's json).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/harness.h"

namespace zptools {

// zorpctl with these arguments, standard input from /dev/null.
zptest::RunResult Ctl(const std::vector<std::string> &args, const std::vector<std::string> &extraEnv = {});

// `script` run by /bin/sh with build/bin first on PATH.
zptest::RunResult Shell(const std::string &script, const std::vector<std::string> &extraEnv = {});

// The JSON that `command` (a shell command) prints, parsed by python3 and flattened to one entry
// per scalar: "registries.functions" -> "2", "0.name" -> "JOBS", null -> "null".  The command's
// failure, or output that does not parse, fails the test (the map is then empty).
std::map<std::string, std::string> ParsedJson(const std::string &command);

// A shell word for `text` (single-quoted).
std::string Quoted(const std::string &text);

// A fresh instance with its zorpd and a created queue JOBS.
class JobsQueueTest : public zptest::InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        ASSERT_TRUE(daemon_.Start()) << daemon_.Output();
        ASSERT_EQ(Ctl({"queue", "create", "jobs"}).out, "JOBS\n");
    }
    // The elements JOBS holds, as zorpctl prints them ("3\n").
    std::string Count() { return Ctl({"queue", "query", "JOBS"}).out; }
    zptest::Daemon daemon_;
};

} // namespace zptools

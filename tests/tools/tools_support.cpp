/*
 * Builds argument lists and environments for zptest::Run, so that tests start the build's programs
 * directly or through /bin/sh. ParsedJson combines the helpers: it pipes a command into a quoted
 * python3 script and reads back key=value lines.
 */
#include "tools/tools_support.h"

#include <cstdlib>

namespace zptools {

zptest::RunResult Ctl(const std::vector<std::string> &args, const std::vector<std::string> &extraEnv) {
    std::vector<std::string> argv{zptest::BuildPath("bin/zorpctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return zptest::Run(argv, extraEnv);
}

zptest::RunResult Shell(const std::string &script, const std::vector<std::string> &extraEnv) {
    // PATH must be set in the test's environment, as a null from getenv cannot be appended.
    std::vector<std::string> env{"PATH=" + zptest::BuildPath("bin") + ":" + std::getenv("PATH")};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return zptest::Run({"/bin/sh", "-c", script}, env);
}

std::string Quoted(const std::string &text) {
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so it closes the word, adds \' and
    // reopens it: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

namespace {

// Empty objects and lists print nothing, so an empty listing gives an empty map.
const char Flatten[] = R"(import json, sys
def walk(path, value):
    if isinstance(value, dict):
        for key, item in value.items(): walk(path + [key], item)
    elif isinstance(value, list):
        for index, item in enumerate(value): walk(path + [str(index)], item)
    else:
        text = 'null' if value is None else str(value).lower() if isinstance(value, bool) else str(value)
        sys.stdout.write('.'.join(path) + '=' + text + '\n')
walk([], json.loads(sys.stdin.buffer.read().decode('utf-8')))
)";

} // namespace

std::map<std::string, std::string> ParsedJson(const std::string &command) {
    std::map<std::string, std::string> values;
    const auto result = Shell(command + " | python3 -c " + Quoted(Flatten), {"PYTHONIOENCODING=utf-8"});
    EXPECT_EQ(result.status, 0) << command << ": " << result.err;
    if (result.status != 0) return values;
    size_t start = 0;
    for (size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = result.out.substr(start, end - start);
        const size_t equals = line.find('=');
        // Splitting at the first equals sign keeps later ones in the value: "0.name=a=b" gives
        // "a=b".
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

} // namespace zptools

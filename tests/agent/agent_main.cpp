// The test agent's main loop: one command per input line, one reply line per command.
//
// Input is read with read(2) one byte at a time and replies are written with write(2), so that no
// stdio buffer holds a command that a re-executed image would lose, or a reply that a forked child
// would print again.
#include "agent/agent.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace zpagent {

static std::map<std::string, Command> &Commands() {
    static std::map<std::string, Command> commands;
    return commands;
}

// Names that two command files register: which one would run depends on the link order, so
// neither does (the command replies "error duplicate").
static std::set<std::string> &Duplicates() {
    static std::set<std::string> duplicates;
    return duplicates;
}

Registrar::Registrar(const char *name, Command command) {
    if (!Commands().emplace(name, std::move(command)).second) Duplicates().insert(name);
}

unsigned long Number(const Args &args, size_t index) {
    if (index >= args.size()) throw std::invalid_argument("missing number");
    const std::string &word = args[index];
    char *end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(word.c_str(), &end, 10);
    if (word.empty() || *end != '\0' || errno != 0) throw std::invalid_argument("bad number");
    return value;
}

std::string Hex(const unsigned char *bytes, size_t count) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

} // namespace zpagent

namespace {

// One line of standard input without its newline; false at end of input.
bool ReadLine(std::string &line) {
    line.clear();
    for (;;) {
        char c;
        ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line.empty();
        if (c == '\n') return true;
        line.push_back(c);
    }
}

void WriteLine(std::string line) {
    line.push_back('\n');
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(1, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::_Exit(1); // the test has gone
        done += static_cast<size_t>(n);
    }
}

std::vector<std::string> SplitWords(const std::string &line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string Dispatch(const std::vector<std::string> &words) {
    auto found = zpagent::Commands().find(words[0]);
    if (found == zpagent::Commands().end()) return "error unknown";
    if (zpagent::Duplicates().count(words[0])) return "error duplicate";
    try {
        return found->second(zpagent::Args(words.begin() + 1, words.end()));
    } catch (const std::invalid_argument &) {
        return "error usage";
    }
}

} // namespace

int main(int argc, char **argv) {
    for (const auto &name : zpagent::Duplicates())
        std::fprintf(stderr, "zptestagent: command \"%s\" is registered twice; it replies \"error duplicate\"\n",
                     name.c_str());
    // A re-executed agent announces that its new image runs: that is the reply to "exec".
    if (argc > 1 && std::string(argv[1]) == "--execed") WriteLine("0");
    for (std::string line; ReadLine(line);) {
        auto words = SplitWords(line);
        if (!words.empty()) WriteLine(Dispatch(words));
    }
    return 0;
}

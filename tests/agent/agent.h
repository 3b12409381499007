// The test agent: reads one command per line on standard input and answers each with one line on
// standard output.  Each family adds its commands in a file of its own with ZP_AGENT_COMMAND.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zpagent {

using Args = std::vector<std::string>;                    // the words after the command name
using Command = std::function<std::string(const Args &)>; // returns the reply line

struct Registrar {
    Registrar(const char *name, Command command);
};

// Numbers in commands and replies are decimal; selectors and far pointers too.
unsigned long Number(const Args &args, size_t index);
// Bytes in replies: two lower-case hexadecimal digits each.
std::string Hex(const unsigned char *bytes, size_t count);

} // namespace zpagent

#define ZP_AGENT_CONCAT2(a, b) a##b
#define ZP_AGENT_CONCAT(a, b) ZP_AGENT_CONCAT2(a, b)
// ZP_AGENT_COMMAND("alloc", [](const zpagent::Args &a) { ... return std::string("0 ..."); });
#define ZP_AGENT_COMMAND(name, ...) \
    static zpagent::Registrar ZP_AGENT_CONCAT(zpAgentCommand_, __LINE__)(name, __VA_ARGS__)

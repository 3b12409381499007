// zorpctl: the status, listings and queue, macro and function commands of a ZORPAPI instance,
// for shells and scripts.  Built on the public functions of zorpapi.h and zphost.h only.
#include <cstdio>
#include <cstring>

#include "control/zorpctl.h"
#include "programs/checked_output.h"

namespace {

// Turns the command line into one subcommand call and that call's result into the exit status. Run
// reads the options in front of the command, gathers the words after it into an Args and picks the
// subcommand by exact, case-sensitive name; the subcommand then parses its own words. The status
// comes back through Run to main, which hands it to OutputChecked before the process ends. The
// usage text here is separate from that parsing, so a changed option has to be changed in both
// places.
const char HelpText[] =
    "Usage: zorpctl [--json] COMMAND [ARGUMENTS]\n"
    "The status, registries and queues of the ZORPAPI instance named by ZORP_INSTANCE.\n"
    "\n"
    "  status                          the instance, its keeper (whether it is kept, and\n"
    "                                  unattended) and a count per registry\n"
    "  list functions|handlers|exits|macros|queues [--all]\n"
    "                                  one line per entry (--all: every session queue too)\n"
    "  queue create [NAME] [--exist-ok]\n"
    "                                  create a queue (a generated name without NAME;\n"
    "                                  --exist-ok: a queue NAME that exists is no failure)\n"
    "  queue delete NAME               delete a created queue and its elements\n"
    "  queue query NAME                the number of elements\n"
    "  queue add NAME [--lifo] [--raw] [--] [DATA...]\n"
    "                                  add each DATA, or each line of standard input, as one\n"
    "                                  element (--raw: all of standard input as one element)\n"
    "  queue pull NAME [--wait | --timeout SECONDS] [--count N] [--raw]\n"
    "                                  write elements to standard output, one per line (--raw:\n"
    "                                  one element's bytes exactly); an element that cannot be\n"
    "                                  written goes back to the front of the queue;\n"
    "                                  --timeout: wait at most SECONDS for each element\n"
    "  queue clear NAME | --session N  discard the elements of a queue or a session queue\n"
    "  macro save FILE [NAME...]       save every macro, or the named ones, to a file\n"
    "  macro load FILE [NAME...]       load every macro, or the named ones, from a file\n"
    "  macro list [FILE]               the names in the macrospace, or in a file\n"
    "  macro drop NAME | macro erase   remove one macro, or every macro\n"
    "  macro change NAME FILE [--position 1|2]\n"
    "                                  translate FILE into the macro NAME (first or last)\n"
    "  function query NAME             status 0 when the function is registered\n"
    "  function drop NAME | function erase\n"
    "                                  deregister one function, or every function\n"
    "  instance remove [--force]       remove the instance and all it holds (a kept one\n"
    "                                  too); refused while a process is attached to it,\n"
    "                                  unless --force\n"
    "\n"
    "  --json      status and list print JSON\n"
    "  --help      this text\n"
    "  --version   the version\n"
    "\n"
    "Exit status: 0 done, 1 a call failed (the message names its result code) or output could\n"
    "not be written, 2 usage error.\n";

// Returns a status on every path instead of exiting, so that even --help and --version pass
// through the output check in main. For example, "--json list queues --all" gives json true,
// command "list" and rest {"queues", "--all"}.
int Run(int argc, char **argv) {
    using namespace zorpctl;
    bool json = false;
    // Both loops share this index: the first leaves it on the command, the second moves on from
    // there. An empty argument does not start with '-', so it ends the options and is then refused
    // as an unknown command.
    int i = 1;
    // Options before the command; after it every word belongs to the command (queue data may
    // look like an option), except --json, which status and list also take after their name.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string arg = argv[i];
        // Acts as soon as it is read: "--help bogus" prints the text and returns 0, while "--bogus
        // --help" has already failed with 2.
        if (arg == "--help" || arg == "-h") {
            std::fputs(HelpText, stdout);
            return Done;
        }
        if (arg == "--version") {
            std::printf("zorpctl %s\n", ZORP_VERSION_TEXT);
            return Done;
        }
        if (arg != "--json") return Usage("unknown option '" + arg + "'");
        json = true;
    }
    // Must come before argv[i] is read: with no words left, argv[argc] is a null pointer, from
    // which no std::string can be made.
    if (i >= argc) return Usage("a command is needed");
    const std::string command = argv[i];
    Args rest;
    for (++i; i < argc; ++i) {
        // The flag is taken out here, so Status and List get it only as a parameter. For other
        // commands it stays a plain word: "queue add Q --json" adds the element "--json".
        if ((command == "status" || command == "list") && std::strcmp(argv[i], "--json") == 0)
            json = true;
        else
            rest.push_back(argv[i]);
    }
    // For other commands json can only have been set in front of the command, so "--json queue
    // query Q" ends here with 2 before any call is made.
    if (json && command != "status" && command != "list") return Usage("--json is for status and list");
    if (command == "status") return Status(rest, json);
    if (command == "list") return List(rest, json);
    if (command == "queue") return Queue(rest);
    if (command == "macro") return Macro(rest);
    if (command == "function") return Function(rest);
    if (command == "instance") return Instance(rest);
    return Usage("unknown command '" + command + "'");
}

} // namespace

// Whatever the command, output that was not written makes the status 1.
int main(int argc, char **argv) { return zpprograms::OutputChecked("zorpctl", Run(argc, argv)); }

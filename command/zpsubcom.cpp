// zpsubcom: registers, queries, drops and loads subcommand handlers from the command line, and
// lists the subcommand-handler registry.
//
//   zpsubcom REGISTER name module procedure
//   zpsubcom QUERY [name [module]]
//   zpsubcom DROP name [module]
//   zpsubcom LOAD name [module]
//
// Keywords are accepted in any letter case; operands are upper-cased.  The exit status is the
// library's result code as a shell sees it, its low 8 bits: 0 done, 10 registered though the name
// exists, 30 not registered (or already held), 40 drop not allowed, 50 module or procedure not
// found, 234 (1002) no memory, 236 (1004) the library is not available, 255 (65535) a usage error,
// whose message from ZRP.MSG is written to standard error.  --help and --version print to
// standard output and exit with 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zorpapi.h"

namespace {

constexpr uint16_t FirstMessage = 115;
constexpr uint16_t UsageError = 0xFFFF;

// The program uses only the library's public interface, so it folds letters itself: the ASCII
// letters a-z only, every other byte as it is.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool KeywordIs(const char *argument, const char *keyword) {
    for (; *argument && *keyword; ++argument, ++keyword)
        if (UpperAscii(*argument) != *keyword) return false;
    return *argument == *keyword;
}

// What a shell sees of a 16-bit result: its low 8 bits.
int ExitStatus(uint16_t result) { return result & 0xFF; }

// Messages 115 + n: 0 usage, 1 REGISTER incomplete, 2 DROP without a name, 3 LOAD without a name.
[[noreturn]] void ShowMessageAndExit(uint16_t n) {
    char buffer[256];
    std::memset(buffer, 0, sizeof buffer);
    uint16_t length = 0;
    DosTrueGetMessage(nullptr, 0, buffer, sizeof buffer, static_cast<uint16_t>(FirstMessage + n), "ZRP.MSG", &length);
    DosPutMessage(2, length, buffer);
    std::exit(ExitStatus(UsageError));
}

// Operand i (1 = the name) upper-cased, or the empty string when the command line stops before it.
char *Operand(int argc, char **argv, int i) {
    static char empty[1] = "";
    if (i + 1 >= argc) return empty;
    for (char *c = argv[i + 1]; *c; ++c) *c = UpperAscii(*c);
    return argv[i + 1];
}

int Register(int argc, char **argv) {
    if (argc < 5) ShowMessageAndExit(1);
    HandlerEntry block{};
    block.name = Operand(argc, argv, 1);
    block.dllname = Operand(argc, argv, 2);
    block.dllproc = Operand(argc, argv, 3);
    block.drop = 0; // any process may drop it
    return ExitStatus(ZPSUBCOMREGISTER(&block));
}

int Query(int argc, char **argv) {
    if (argc < 3) {
        ZPSUBCOMDUMP(nullptr); // the listing is the answer, whatever the library says
        return 0;
    }
    uint16_t registered = 0;
    unsigned char userArea[8] = {};
    const char *name = Operand(argc, argv, 1);
    return ExitStatus(ZPSUBCOMQUERY(name, Operand(argc, argv, 2), &registered, userArea));
}

int Drop(int argc, char **argv) {
    if (argc < 3) ShowMessageAndExit(2);
    const char *name = Operand(argc, argv, 1);
    return ExitStatus(ZPSUBCOMDROP(name, Operand(argc, argv, 2)));
}

int Load(int argc, char **argv) {
    if (argc < 3) ShowMessageAndExit(3);
    const char *name = Operand(argc, argv, 1);
    return ExitStatus(ZPSUBCOMLOAD(name, Operand(argc, argv, 2)));
}

} // namespace

// --help and --version answer on standard output with status 0, before the keywords are looked
// at; every other first argument is treated as the system's rules say.
bool AnswerOption(const char *argument) {
    if (std::strcmp(argument, "--help") == 0) {
        std::fputs(
            "Usage: zpsubcom REGISTER name module procedure\n"
            "       zpsubcom QUERY [name [module]]\n"
            "       zpsubcom DROP name [module]\n"
            "       zpsubcom LOAD name [module]\n"
            "Registers, queries, drops and loads subcommand handlers; QUERY alone lists them.\n"
            "Keywords in any letter case; operands are upper-cased.  The exit status is the low\n"
            "8 bits of the library's result code: 0 done, 10 registered though the name exists,\n"
            "30 not registered (or already held), 40 drop not allowed, 50 module or procedure\n"
            "not found, 234 (1002) no memory, 236 (1004) the library is not available, 255 (-1)\n"
            "a usage error, with a message from ZRP.MSG on standard error.\n",
            stdout);
        return true;
    }
    if (std::strcmp(argument, "--version") == 0) {
        std::printf("zpsubcom %s\n", ZORP_VERSION_TEXT);
        return true;
    }
    return false;
}

int main(int argc, char **argv) {
    if (argc < 2) ShowMessageAndExit(0);
    if (AnswerOption(argv[1])) return 0;
    struct Command {
        const char *keyword;
        int (*run)(int, char **);
    };
    static const Command commands[] = {{"REGISTER", Register}, {"QUERY", Query}, {"DROP", Drop}, {"LOAD", Load}};
    for (const Command &command : commands)
        if (KeywordIs(argv[1], command.keyword)) return command.run(argc, argv);
    ShowMessageAndExit(0);
}

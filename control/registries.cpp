// zorpctl macro and zorpctl function: the macrospace and function-registry exports from a shell.
#include <cstdio>
#include <cstring>

#include "control/zorpctl.h"

namespace zorpctl {

namespace {

// The names as the array of pointers the macrospace file exports take (count 0 = every macro).
std::vector<const char *> NamePointers(const Args &names) {
    // The pointers borrow the text of `names`, so they hold only while that vector lives
    // unchanged; a temporary passed here would leave them dangling.
    std::vector<const char *> pointers;
    for (const auto &name : names) pointers.push_back(name.c_str());
    return pointers;
}

// Prints the name list text of a ZPMACROSPACELIST segment (one name per line) and frees it.
void PrintNameList(ZpSelector selector) {
    // The text is written as it stands, up to its terminating zero, with no line feed added. A
    // selector that maps to no address prints nothing.
    if (const char *text = static_cast<const char *>(ZpFarToPointer(ZP_MAKEFAR(selector, 0)))) std::fputs(text, stdout);
    // Freed only after the text has been written, and the caller must not use the selector again.
    DosFreeSeg(selector);
}

// Save and load share one argument form: the first word is the file, the others are macro names.
int MacroFile(const Args &args, bool save) {
    const char *what = save ? "ZPMACROSAVE" : "ZPMACROLOAD";
    if (args.empty()) return Usage(std::string("macro ") + (save ? "save" : "load") + " needs a file name");
    const Args names(args.begin() + 1, args.end());
    // The count is passed in 16 bits: 65536 names would become 0, which means every macro instead
    // of the named ones.
    if (names.size() > 0xFFFF) return Usage("too many macro names");
    const auto pointers = NamePointers(names);
    const uint16_t count = uint16_t(pointers.size());
    const uint16_t code = save ? ZPMACROSAVE(count, count ? pointers.data() : nullptr, args[0].c_str())
                               : ZPMACROLOAD(count, count ? pointers.data() : nullptr, args[0].c_str());
    return code ? CallError(std::string(what) + " " + args[0], ZpFamilyMacrospace, code) : Done;
}

// Runs any export that takes just a name; `command` words the usage message, while `what` and
// `family` word the report of a nonzero code.
int NameCommand(const Args &args, const char *command, uint16_t (*call)(const char *), const char *what,
                uint16_t family) {
    if (args.size() != 1) return Usage(std::string(command) + " needs one name");
    const uint16_t code = call(args[0].c_str());
    return code ? CallError(std::string(what) + " " + args[0], family, code) : Done;
}

// macro change NAME FILE [--position 1|2]: translates FILE into the macro NAME (default: first in
// the search order).
int MacroChange(const Args &args) {
    Args operands;
    unsigned long position = 1;
    for (size_t i = 0; i < args.size(); ++i) {
        // The option may stand anywhere: "M --position 2 F" gives the operands M and F and
        // position 2. The bounds test comes first, so ++i never steps past the end, and it also
        // consumes the value. Limit 2 and the zero test leave only 1 or 2; when the option is
        // repeated, the last one counts.
        if (args[i] != "--position") {
            operands.push_back(args[i]);
        } else if (i + 1 >= args.size() || !ParseNumber(args[++i], 2, &position) || position == 0) {
            return Usage("macro change --position needs 1 or 2");
        }
    }
    if (operands.size() != 2) return Usage("macro change needs a name and a source file");
    const uint16_t code = ZPMACROCHANGE(operands[0].c_str(), operands[1].c_str(), uint16_t(position));
    return code ? CallError("ZPMACROCHANGE " + operands[0], ZpFamilyMacrospace, code) : Done;
}

} // namespace

int Macro(const Args &args) {
    if (args.empty()) return Usage("macro needs one of: save load list drop erase change");
    const Args rest(args.begin() + 1, args.end());
    const std::string &command = args[0];
    if (command == "save") return MacroFile(rest, true);
    if (command == "load") return MacroFile(rest, false);
    if (command == "drop") return NameCommand(rest, "macro drop", ZPMACRODROP, "ZPMACRODROP", ZpFamilyMacrospace);
    if (command == "change") return MacroChange(rest);
    if (command == "erase") {
        // Without this refusal, "macro erase M", typed for "macro drop M", would remove every
        // macro.
        if (!rest.empty()) return Usage("macro erase takes no arguments");
        const uint16_t code = ZPMACROERASE();
        return code ? CallError("ZPMACROERASE", ZpFamilyMacrospace, code) : Done;
    }
    if (command == "list") {
        // The names of the macrospace, or of a macrospace file.
        if (rest.size() > 1) return Usage("macro list takes at most a file name");
        ZpSelector selector = 0;
        const uint16_t code = ZPMACROSPACELIST(&selector, 0, rest.empty() ? nullptr : rest[0].c_str());
        // Returns before PrintNameList, so a failed call's selector is neither read nor freed.
        if (code) return CallError("ZPMACROSPACELIST", ZpFamilyMacrospace, code);
        PrintNameList(selector);
        return Done;
    }
    return Usage("macro: unknown command '" + command + "'");
}

int Function(const Args &args) {
    if (args.empty()) return Usage("function needs one of: query drop erase");
    const Args rest(args.begin() + 1, args.end());
    const std::string &command = args[0];
    // Prints nothing on success; the exit status is the answer, and a nonzero code is reported and
    // gives 1.
    if (command == "query")
        return NameCommand(rest, "function query", ZPFUNCTIONQUERY, "ZPFUNCTIONQUERY", ZpFamilyFunctions);
    if (command == "drop")
        return NameCommand(rest, "function drop", ZPFUNCTIONDEREGISTER, "ZPFUNCTIONDEREGISTER", ZpFamilyFunctions);
    if (command == "erase") {
        // As with macros, a name after erase is refused, so that it cannot deregister every
        // function by mistake.
        if (!rest.empty()) return Usage("function erase takes no arguments");
        const uint16_t code = ZPFUNCTIONTABLEERASE();
        return code ? CallError("ZPFUNCTIONTABLEERASE", ZpFamilyFunctions, code) : Done;
    }
    return Usage("function: unknown command '" + command + "'");
}

} // namespace zorpctl

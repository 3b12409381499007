// Macrospace commands of the test agent.  Names and file names are single words.
//   mchange NAME FILE POSITION      -> "<code>"
//   mdrop NAME                      -> "<code>"
//   mquery NAME                     -> "<code> <position>"
//   mreorder NAME POSITION          -> "<code>"
//   merase                          -> "<code>"
//   msave FILE [NAME...]            -> "<code>"   (no names: every macro)
//   mload FILE [NAME...]            -> "<code>"
//   mlist FILE                      -> "<code>"   (ZPMACROSPACELIST of the file; the text is freed)
//   mexec NAME OUTFILE              -> "<code> <length>", the image's bytes written to OUTFILE
//   mhold NAME                      -> "<code> <length>", the image kept for mheld
//   mheld OUTFILE                   -> "0", the kept image's bytes as they are now written to OUTFILE
//   mfree                           -> "<code>", DosFreeSeg of the kept image's selector
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "macrospace/macro_test_support.h"
#include "support/reply_text.h"
#include "zorpapi.h"

namespace {

using zptest::ReplyText;

// The names after the file name, as the array the exports take (null for none).
struct NameList {
    explicit NameList(const zpagent::Args &args) {
        for (size_t i = 1; i < args.size(); ++i) pointers.push_back(args[i].c_str());
    }
    uint16_t Count() const { return uint16_t(pointers.size()); }
    const char *const *Names() const { return pointers.empty() ? nullptr : pointers.data(); }
    std::vector<const char *> pointers;
};

const std::string &Word(const zpagent::Args &args, size_t index) {
    if (index >= args.size()) throw std::invalid_argument("missing word");
    return args[index];
}

ZP_AGENT_COMMAND("mchange", [](const zpagent::Args &a) {
    return ReplyText(ZPMACROCHANGE(Word(a, 0).c_str(), Word(a, 1).c_str(), uint16_t(zpagent::Number(a, 2))));
});

ZP_AGENT_COMMAND("mdrop", [](const zpagent::Args &a) { return ReplyText(ZPMACRODROP(Word(a, 0).c_str())); });

ZP_AGENT_COMMAND("mquery", [](const zpagent::Args &a) {
    uint16_t position = 0;
    const uint16_t rc = ZPMACROQUERY(Word(a, 0).c_str(), &position);
    return ReplyText(rc) + " " + std::to_string(position);
});

ZP_AGENT_COMMAND("mreorder", [](const zpagent::Args &a) {
    return ReplyText(ZPMACROREORDER(Word(a, 0).c_str(), uint16_t(zpagent::Number(a, 1))));
});

ZP_AGENT_COMMAND("merase", [](const zpagent::Args &) { return ReplyText(ZPMACROERASE()); });

ZP_AGENT_COMMAND("msave", [](const zpagent::Args &a) {
    const NameList names(a);
    return ReplyText(ZPMACROSAVE(names.Count(), names.Names(), Word(a, 0).c_str()));
});

ZP_AGENT_COMMAND("mload", [](const zpagent::Args &a) {
    const NameList names(a);
    return ReplyText(ZPMACROLOAD(names.Count(), names.Names(), Word(a, 0).c_str()));
});

ZP_AGENT_COMMAND("mlist", [](const zpagent::Args &a) {
    ZpSelector text = 0;
    const uint16_t rc = ZPMACROSPACELIST(&text, 0, Word(a, 0).c_str());
    if (text != 0) DosFreeSeg(text);
    return ReplyText(rc);
});

ZP_AGENT_COMMAND("mexec", [](const zpagent::Args &a) {
    CountedString image{0, 0};
    const uint16_t rc = ZPMACROFUNCTIONEXECUTE(Word(a, 0).c_str(), &image);
    zpmacro::WriteFile(Word(a, 1), zpmacro::ImageBytes(image));
    return ReplyText(rc) + " " + std::to_string(image.length);
});

CountedString g_heldImage{0, 0};

ZP_AGENT_COMMAND("mhold", [](const zpagent::Args &a) {
    const uint16_t rc = ZPMACROFUNCTIONEXECUTE(Word(a, 0).c_str(), &g_heldImage);
    return ReplyText(rc) + " " + std::to_string(g_heldImage.length);
});

ZP_AGENT_COMMAND("mheld", [](const zpagent::Args &a) {
    zpmacro::WriteFile(Word(a, 0), zpmacro::ImageBytes(g_heldImage));
    return std::string("0");
});

ZP_AGENT_COMMAND("mfree",
                 [](const zpagent::Args &) { return ReplyText(DosFreeSeg(ZP_SELECTOROF(g_heldImage.pointer))); });

} // namespace

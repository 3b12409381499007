// What zorpctl's subcommands share: error reports, numbers, listing segments and JSON strings.
#include <cstdio>
#include <cstring>

#include "control/zorpctl.h"

namespace zorpctl {

// Reports go to standard error, and CallError and Usage also return a fixed code, so a caller can
// report and return in one statement. A ListView holds a segment of records behind a header;
// addresses taken from it die with it, while Text and JsonString return strings of their own.
int CallError(const std::string &what, uint16_t family, uint16_t code) {
    std::fprintf(stderr, "zorpctl: %s: code %u (%s)\n", what.c_str(), unsigned(code), ZpResultText(family, code));
    return CallFailed;
}

int Usage(const std::string &text) {
    std::fprintf(stderr, "zorpctl: %s\nTry 'zorpctl --help'.\n", text.c_str());
    return UsageError;
}

void Complain(const std::string &text) { std::fprintf(stderr, "zorpctl: %s\n", text.c_str()); }

// Takes decimal digits only, with no sign or blanks and at most 10 characters, leading zeros
// included. On false, *value is left untouched.
bool ParseNumber(const std::string &text, unsigned long limit, unsigned long *value) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + unsigned(c - '0');
    }
    if (n > limit) return false;
    *value = n;
    return true;
}

ListView::ListView(ZpSelector selector)
    : selector_(selector), base_(static_cast<const unsigned char *>(ZpFarToPointer(ZP_MAKEFAR(selector, 0)))) {}

// The view owns the segment, so the selector must not be freed elsewhere.
ListView::~ListView() { DosFreeSeg(selector_); }

uint16_t ListView::Count() const {
    ZpListHeader header{};
    if (base_ != nullptr) std::memcpy(&header, base_, sizeof header);
    return header.count;
}

// Neither the base nor i is checked: call this only with i below Count(), which is 0 for a null
// base. The stride is the header's recordSize, not a compiled-in size.
const unsigned char *ListView::RecordAddress(uint16_t i) const {
    ZpListHeader header{};
    std::memcpy(&header, base_, sizeof header);
    return base_ + sizeof header + size_t(i) * header.recordSize;
}

std::string Text(ZpFarPtr pointer) {
    const char *text = pointer != 0 ? static_cast<const char *>(ZpFarToPointer(pointer)) : nullptr;
    return text != nullptr ? text : "";
}

namespace {

// The length of the UTF-8 sequence that starts at text[i] (1 to 4), or 0 when it is not one.
size_t Utf8Length(const std::string &text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length;
    uint32_t point;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, point = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, point = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, point = lead & 0x07;
    else
        return 0;
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        point = point << 6 | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and points beyond Unicode are not UTF-8.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by length: E0 80 80 decodes to 0, below 0x800, and is refused.
    if (point < least[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return 0;
    return length;
}

} // namespace

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = Utf8Length(text, i);
        char escaped[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || length == 0) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
            out += escaped;
        } else {
            out.append(text, i, length);
            i += length;
            continue;
        }
        ++i;
    }
    return out + "\"";
}

} // namespace zorpctl

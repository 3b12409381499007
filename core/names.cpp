/*
 * Works on ASCII letters alone, whatever the locale: comparison folds both sides without writing
 * to them, while upper-casing rewrites the caller's buffer.
 */
#include "core/names.h"

#include <cstring>

namespace zorp {

static char FoldToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool NamesEqual(const char *a, const char *b) {
    // Two null names are equal; null and an empty string are not.
    if (a == nullptr || b == nullptr) return a == b;
    for (; FoldToLower(*a) == FoldToLower(*b); ++a, ++b)
        if (*a == '\0') return true;
    return false;
}

void UpperCase(char *text) {
    for (; text != nullptr && *text != '\0'; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

void UpperCaseModuleName(char *name) {
    if (name != nullptr && std::strchr(name, '/') == nullptr) UpperCase(name);
}

} // namespace zorp

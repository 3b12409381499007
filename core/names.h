// Name comparison and case rules shared by the registries.
#pragma once

namespace zorp {

// Equal after folding ASCII A-Z to a-z, every other byte compared unchanged.
bool NamesEqual(const char *a, const char *b);
// Turns ASCII a-z into A-Z in place, nothing else.
void UpperCase(char *text);

} // namespace zorp

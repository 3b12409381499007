// Name comparison and case rules shared by the registries.
#pragma once

namespace zorp {

// Equal after folding ASCII A-Z to a-z, every other byte compared unchanged.
bool NamesEqual(const char *a, const char *b);
// Turns ASCII a-z into A-Z in place, nothing else.
void UpperCase(char *text);
// A module name as the registries keep it: a bare name upper-cased, a path (a name with a '/')
// as the caller gave it, since the host loads a path with a lower-case letter exactly as written.
void UpperCaseModuleName(char *name);

} // namespace zorp

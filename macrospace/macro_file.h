// Macrospace files as the other macrospace exports use them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorp {

// The names of a macrospace file, in file order, each followed by a line feed, into `text`.
uint16_t ListMacroFile(const char *fileName, char *text);

} // namespace zorp

// Module resolution: a procedure by module and procedure name in the calling process.
#pragma once

#include <cstdint>

namespace zorp {

// codes[0] when the module cannot be found or loaded, codes[1] when the procedure is not found.
uint16_t ResolveProc(const char *module, const char *procedure, const uint16_t codes[2], void **addressOut);

} // namespace zorp

// What the file services share with the rest of the host (never included outside host/).
#pragma once

#include <cstdint>

namespace zphost {

// Writes all `count` bytes to a handle of DosOpen or a standard stream (0 to 2) unless an error
// stops it; *written receives how many were written.  0 or a host result code.
uint16_t WriteToHandle(uint16_t handle, const void *buffer, uint16_t count, uint16_t *written);

} // namespace zphost

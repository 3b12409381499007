// Module resolution in the calling process.  A module that has to be loaded stays loaded.
#include "core/resolve.h"

#include "zphost.h"

namespace zorp {

uint16_t ResolveProc(const char *module, const char *procedure, const uint16_t codes[2], void **addressOut) {
    if (module == nullptr) return codes[0];
    if (procedure == nullptr) return codes[1];
    uint16_t handle = 0;
    uint16_t rc = DosGetModHandle(module, &handle);
    if (rc == ZP_ERROR_MOD_NOT_FOUND) rc = DosLoadModule(nullptr, 0, module, &handle);
    if (rc != 0) return codes[0];

    rc = DosGetProcAddr(handle, procedure, addressOut);
    if (rc == ZP_ERROR_INVALID_HANDLE) {
        // The handle went stale (the module was freed meanwhile): load it again and retry once.
        if (DosLoadModule(nullptr, 0, module, &handle) != 0) return codes[0];
        rc = DosGetProcAddr(handle, procedure, addressOut);
    }
    return rc == 0 ? 0 : codes[1];
}

} // namespace zorp

// The module whose function `zpbench call` calls by module ("ZPBENCHCALL"): it does next to nothing,
// so that the figure is the cost of the call itself.
#include <cstdint>

extern "C" uint16_t CountCall(const char *, uint16_t arg1, void *, void *, void *) {
    return static_cast<uint16_t>(arg1 + 1);
}

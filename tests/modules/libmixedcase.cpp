// A module for the module tests, loaded by name ("MIXEDCASE"): exports in mixed letter case, a
// hidden definition, and an import (printf) that must not be found through it.
#include <cstdint>
#include <cstdio>

extern "C" {

uint16_t MixedProc(void) { return 42; }

int mixedCounter = 7;

__attribute__((visibility("hidden"))) uint16_t HiddenProc(void) { return 1; }

// Uses printf, so that the module imports it.
int PrintNumber(int number) { return std::printf("%d\n", number + HiddenProc()); }

} // extern "C"

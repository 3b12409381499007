// The frame every macrospace export runs in: ApiEnter; ApiAttach, whose failure makes the result
// MacroNotReady and skips the work; the work; ApiLeave exactly once.
#pragma once

#include <cstdint>

#include "core/api_bracket.h"
#include "zorpapi.h"

namespace zorp {

template <typename Work>
uint16_t InMacroFrame(Work work) {
    ApiEnter();
    const uint16_t code = ApiAttach() != 0 ? uint16_t(MacroNotReady) : uint16_t(work());
    ApiLeave();
    return code;
}

} // namespace zorp

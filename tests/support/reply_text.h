// How the test agent writes a result code in its replies, so that tests compare replies with the
// code's name (ReplyText(QueueEmpty)) rather than with its number.
#pragma once

#include <string>

#include "zorpapi.h" // the result-code names (and the host's, through zphost.h)

namespace zptest {

inline std::string ReplyText(unsigned code) { return std::to_string(code); }

} // namespace zptest

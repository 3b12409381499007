// The instance's durable part, read into a state file's encoder and put back from a decoded file:
// created queues with their elements, registrations by module of functions, subcommand handlers
// and exit handlers, and the macrospace.  Address registrations and session queues are left out:
// their processes and sessions mean nothing to a later instance.
#pragma once

#include <cstdint>
#include <string>

#include "state/state_encoding.h"

namespace zorp {

struct StateFigures {
    uint32_t queues = 0, elements = 0, functions = 0, subcoms = 0, exits = 0, macros = 0;
};
// A one-line account of the figures ("3 queues with 10000 elements, 2 functions, ...").
std::string DescribeFigures(const StateFigures &figures);

// Reads the instance into the encoder's sections, in the calling process (which must be able to
// reach the keeper): true, or false and why.
bool SaveInstanceState(StateEncoder &encoder, StateFigures *figures, std::string *why);
// Puts the content into the instance through the families' own calls: true, or false and the
// call that failed.
bool LoadInstanceState(const StateContent &content, StateFigures *figures, std::string *why);

} // namespace zorp

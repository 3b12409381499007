// The keeper's protocol: the name of its system queue and the requests it reads from it.  The
// library, the keeper (ZORPINIT) and zorpd speak it; this header is its one definition.
#pragma once

#include <cstdint>

namespace zorp {

inline constexpr const char KeeperQueueName[] = "\\QUEUES\\ZPQUEUE";

// A request is the element's request word; any other value names a selector whose hold the keeper
// frees.
inline constexpr uint16_t KeeperStop = 0xFFFF;         // -1
inline constexpr uint16_t KeeperFreeSelector = 0xFFFE; // -2, the selector in the data word (length)
inline constexpr uint16_t KeeperBuildQueues = 0xFFFD;  // -3

} // namespace zorp

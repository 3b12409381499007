// The keeper channel: requests to the keeper thread through its system queue.
#pragma once

#include <cstdint>

namespace zorp {

constexpr uint16_t KeeperStop = 0xFFFF;       // -1
constexpr uint16_t KeeperFreeSelector = 0xFFFE; // -2, selector in the data word
constexpr uint16_t KeeperBuildQueues = 0xFFFD;  // -3

uint16_t KeeperRequest(uint16_t request, uint16_t data);   // 1 = written
uint16_t FreeViaKeeper(uint16_t selector);                 // KeeperRequest(-2, selector)
uint16_t OpenKeeperQueue(uint16_t *handleOut);             // 1 = open and the keeper's
uint16_t WriteKeeperQueue(uint16_t handle, uint16_t request, uint16_t data); // 1 = written
uint16_t EnsureQueueSpace();                               // 1 = the queue space is built

} // namespace zorp

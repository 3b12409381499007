// The roles of zpbench queue (queue_roles.cpp) and what the benchmark's own process tells them.
#pragma once

#include <string>
#include <vector>

namespace zpbench::queue {

// A role reads its part from the environment.
inline constexpr char RoleVariable[] = "ZPBENCH_QUEUE_ROLE";
inline constexpr char NameVariable[] = "ZPBENCH_QUEUE_NAME";   // queue or message queue names, comma-separated
inline constexpr char CountVariable[] = "ZPBENCH_QUEUE_COUNT"; // elements to send, round trips, stop markers
inline constexpr char CpuVariable[] = "ZPBENCH_CPU";           // the processors of the role, comma-separated

// The parts of `text` between the separators.
std::vector<std::string> Split(const std::string &text, char separator);

// The kinds of transfer: "queue" (pull and free) and "reserve" (reserve and acknowledge), both
// through the instance's queues, "python" (the Python package's get and put on them), "mq",
// "deque" and "mp" (multiprocessing.Queue).  A role's kind is its prefix
// ("queue-consumer"); InInstance tells the kinds whose queues the instance holds.
bool InInstance(const std::string &kind);

// Runs the role `role` with elements of `size` bytes: the process's exit status.  A consumer says
// "ready" and then "count first last" (nanoseconds of the steady clock), a pinger the round trip in
// microseconds, a backlog "added adds/s takes/s", a filler how many it added, a drainer its rate.
int RunRole(const std::string &role, long size);

} // namespace zpbench::queue

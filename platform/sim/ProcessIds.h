#pragma once
// Reuse of process ids. Host processes get fresh ids for a long time, but Windows hands the id of an
// ended process out again soon; tests use this to bring that about.

#include <cstdint>

namespace platform::sim {

// The next process this process starts gets `id` instead of a fresh one. False (ERROR_ALREADY_EXISTS)
// while a process of the machine still has it.
bool ReuseProcessIdForNextStart(uint32_t id);

} // namespace platform::sim

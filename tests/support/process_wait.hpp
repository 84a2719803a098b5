#pragma once

// Waiting for a process to end, woken by its end (a pidfd), not by polling.

#include <sys/types.h>

#include <chrono>

namespace vq_test {

// Blocks until the process `pid` has ended (a zombie has ended) or `bound` has passed; answers whether it ended.
// A pid that names no process has ended. Works for any process of this user, not only for children.
bool wait_process_end(pid_t pid, std::chrono::milliseconds bound);

}  // namespace vq_test

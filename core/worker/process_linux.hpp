#pragma once

// The Linux process services behind process_port::ProcessPort.
//
// - Every descriptor is made close-on-exec (pipe2 with O_CLOEXEC; descriptors opened elsewhere without it are
//   marked in the child before the exec), so one worker never holds another's pipe ends and a dead worker's
//   output ends for the host.
// - The child leads a process group of its own from its first instruction (set in the child and in the parent),
//   so nothing it starts can slip out of the job; the job is that group, and closing it sends SIGKILL to the group.
// - The child asks for SIGKILL when the thread that forked it ends (PR_SET_PDEATHSIG), so workers die with the
//   host. Spawn from long-lived threads (the runtime's), never from a short-lived helper thread.
// - The exit is awaited on a pidfd; the process is reaped only when its Child is released, so its pid and group
//   id stay reserved while the job is closed.
// - SIGPIPE is ignored process-wide, so writing to a worker that went away answers EPIPE (write_error).

#include <memory>

#include "core/worker/process_port.hpp"

namespace desktop_core::worker::process_linux {

// The process-wide instance.
std::shared_ptr<process_port::ProcessPort> linux_process_port();

// Makes the process ignore SIGPIPE; later calls do nothing.
void ignore_sigpipe();

}  // namespace desktop_core::worker::process_linux

#pragma once

// The start task: the one task in which a normal start happens. It runs the start sequence under the lifecycle's
// start runner, which races it against an exit that begins meanwhile: a started app is handed over to the
// lifecycle; a start that failed, panicked, was overtaken by the exit or was refused is unwound, and then the exit
// kind that the lifecycle settles goes to the native side, with a non-zero exit code when the start failed. A
// handed-over start's end asks for no exit.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/app/lifecycle/lifecycle.hpp"
#include "shell/startup/sequence.hpp"

namespace velquarin_desktop_lib::startup {

struct StartTaskInput {
  std::shared_ptr<lifecycle::Lifecycle> lifecycle;
  // The start sequence (run_start over the start context and plan); not started until the task awaits it.
  std::function<asio::awaitable<StartAnswer>()> start;
  // The shell wiring's closing step, told whether the start was handed over.
  std::function<void(bool handed_over)> finish_start_handoff;
  // Asks the desktop shell for the native exit (with the process's exit code) or restart.
  std::function<void(lifecycle::ExitKind, int exit_code)> native_requester;
};

// The process's exit code after a start that failed or panicked; a start overtaken by an exit ends with 0.
inline constexpr int kFailedStartExitCode = 1;

// Spawned detached by the loop's setup hook; answers the outcome for those who await it.
asio::awaitable<lifecycle::StartOutcome> start_task(StartTaskInput input);

}  // namespace velquarin_desktop_lib::startup

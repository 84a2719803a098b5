#pragma once

// The two tasks one of which ends every exit: the exit task of a handed-over start (the shutdown through the
// stored runner) and the unwinding of a start that was never handed over (its teardowns, newest first). Both then
// wait for the launch-state writes, decide the plan and publish it. Spawned by the lifecycle only.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/app/lifecycle/lifecycle.hpp"

namespace desktop_core::app::lifecycle {

asio::awaitable<void> run_exit(std::shared_ptr<Lifecycle> lifecycle, ExitCause cause,
                               std::unique_ptr<ExitRunner> runner, std::optional<CleanExitMark> mark);

asio::awaitable<void> unwind_start(std::shared_ptr<Lifecycle> lifecycle);

// Waits, until `deadline`, for the lifecycle's launch-state writes and then the attached tracker's to reach 0.
// Answers true in time; false after WARN "a launch-state write did not finish in time".
asio::awaitable<bool> write_exit_launch_state(Lifecycle& lifecycle, rt::Instant deadline);

// RestartAfterShutdown only for a restart cause (1, 2) and a clean exit; a restart cause with an unclean exit
// logs WARN "the exit did not finish cleanly; no restart, the process ends".
ExitKind plan_after_exit(ExitCause cause, bool unclean);

}  // namespace desktop_core::app::lifecycle

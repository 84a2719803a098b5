#include "shell/startup/start_task.hpp"

#include <optional>
#include <utility>

#include "core/log/log.hpp"

namespace velquarin_desktop_lib::startup {

namespace {

// The sequence as the lifecycle's runner takes it: the started app's shutdown, or none after a start error,
// which is kept aside for the line logged once the start is unwound.
asio::awaitable<std::optional<StartedApp>> runner_of(std::function<asio::awaitable<StartAnswer>()> start,
                                                     std::shared_ptr<std::optional<StartError>> failure) {
  StartAnswer answer = co_await start();
  if (!answer) {
    *failure = answer.error();
    co_return std::nullopt;
  }
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<lifecycle::StartOutcome> start_task(StartTaskInput input) {
  auto failure = std::make_shared<std::optional<StartError>>();
  const lifecycle::StartOutcome outcome =
      co_await input.lifecycle->run_start(runner_of(std::move(input.start), failure));
  const bool handed_over = outcome == lifecycle::StartOutcome::handed_over;
  if (input.finish_start_handoff) input.finish_start_handoff(handed_over);
  if (outcome == lifecycle::StartOutcome::failed && *failure) {
    const StartError& error = **failure;
    if (error.cause.empty()) {
      VQ_WARN(kLogTarget, "the start failed", {"error", error.display()});
    } else {
      VQ_WARN(kLogTarget, "the start failed", {"error", error.display()}, {"cause", error.cause});
    }
  }
  if (handed_over) co_return outcome;

  const std::uint8_t plan = input.lifecycle->hand_over_to_native();
  if (plan == lifecycle::kNoPlan || !input.native_requester) co_return outcome;
  // A start that failed or panicked did not start the app, and the process says so in its exit code. An import
  // that another process runs, or a move handed back to the older build, is no failure: that process goes on.
  const bool handed_elsewhere = *failure && ((*failure)->error == StartError::Case::ImportBusy ||
                                             (*failure)->error == StartError::Case::HandedBack);
  const bool failed =
      (outcome == lifecycle::StartOutcome::failed || outcome == lifecycle::StartOutcome::panicked) && !handed_elsewhere;
  try {
    input.native_requester(static_cast<lifecycle::ExitKind>(plan), failed ? kFailedStartExitCode : 0);
  } catch (...) {
    VQ_WARN(kLogTarget, "the native finalisation panicked; the watchdog ends the process");
  }
  co_return outcome;
}

}  // namespace velquarin_desktop_lib::startup

/*
 * Runs the first install as a blocking job on the sequence's pool and turns its result into an
 * answer: go on, enter safe mode, or end. A committed install goes on with the string it returned,
 * and a busy import lock ends the launch. When the install reports that the profile is not fresh,
 * the scan decision it carried is classified through the ports. A pending move then goes to the
 * bridge in a second pool job.
 */
#include <utility>

#include "core/log/log.hpp"
#include "shell/startup/run_blocking.hpp"
#include "shell/startup/sequence.hpp"

namespace velquarin_desktop_lib::startup {

using safe_mode::SafeModeReason;

namespace {

// Log text only. The caller has already taken out kMoveHandedBack, so the default case covers 2,
// which also stands for a missing bridge port.
std::string_view bridge_failure_text(std::uint8_t code) {
  switch (code) {
    case 0: return "the bridge was not confirmed";
    case 1: return "the bridge changed after its confirmation";
    default: return "the bridge could not be started";
  }
}

// Runs safe mode here and wraps the resulting app as Ended. `unfinished` marks a pool job that
// gave no result and goes through step_unfinished; otherwise the safe mode port is called
// directly.
asio::awaitable<FirstInstallAnswer> ended_in_safe_mode(std::shared_ptr<const StartSequence> sequence,
                                                       SafeModeReason reason, bool unfinished) {
  StartedApp app;
  if (unfinished) {
    app = co_await step_unfinished(*sequence, std::move(reason));
  } else {
    app = co_await sequence->ports.safe_mode(std::move(reason));
  }
  co_return FirstInstallAnswer{FirstInstallAnswer::Ended{StartAnswer(std::move(app))}};
}

FirstInstallAnswer ended_with(StartError::Case error) {
  return FirstInstallAnswer{FirstInstallAnswer::Ended{std::unexpected(StartError::of(error))}};
}

}  // namespace

// The sequence is held by value because the coroutine suspends: its frame keeps the ports
// reference below valid across each co_await.
asio::awaitable<FirstInstallAnswer> run_first_install(std::shared_ptr<const StartSequence> sequence,
                                                      std::optional<FallbackSeed> seed, bool profile) {
  const StartPorts& ports = sequence->ports;
  auto install = ports.first_install;
  // The job owns its copy of the port and the seed. It is mutable so that the seed can be moved
  // out, which makes it good for one run.
  auto job = [install, seed = std::move(seed), profile]() mutable { return install(std::move(seed), profile); };
  auto installed = co_await run_blocking(*sequence->pool, std::move(job));
  // Two layers: an empty outer value means the job gave no result, while the inner one holds the
  // install's own success or error.
  if (!installed) co_return co_await ended_in_safe_mode(sequence, SafeModeReason::store_damaged(2), true);
  if (installed->has_value()) {
    VQ_INFO(kLogTarget, "first install committed");
    co_return FirstInstallAnswer{FirstInstallAnswer::GoOn{std::move(**installed)}};
  }
  const first_install::FirstInstallError& error = installed->error();
  using Case = first_install::FirstInstallError::Case;
  // Tested before the general failure branch, which would otherwise turn a busy lock into safe
  // mode.
  if (error.error == Case::ImportLockBusy) {
    VQ_INFO(kLogTarget, "an import holds the import lock; exiting", {"code", "import_busy"});
    co_return ended_with(StartError::Case::ImportBusy);
  }
  if (error.error != Case::NotFresh) {
    VQ_WARN(kLogTarget, "the first install did not finish; safe mode, the next launch retries",
            {"error", error.display()});
    co_return FirstInstallAnswer{FirstInstallAnswer::SafeMode{SafeModeReason::store_damaged(2)}};
  }

  // The profile is no longer fresh: act on the decision the first install's scan made under the import lock.
  VQ_INFO(kLogTarget, "the profile is no longer fresh; acting on the new decision");
  const first_install::ScanDecision scan = error.decision.value_or(first_install::ScanDecision{});
  const ImportDecision decision =
      ports.classify_decision ? ports.classify_decision(scan) : ImportDecision{ImportDecision::NothingPending{}};
  if (std::holds_alternative<ImportDecision::Start>(decision.value)) {
    // No string to pass on, as this launch installed nothing.
    co_return FirstInstallAnswer{FirstInstallAnswer::GoOn{std::nullopt}};
  }
  if (const auto* damaged = std::get_if<ImportDecision::StoreDamaged>(&decision.value)) {
    co_return FirstInstallAnswer{FirstInstallAnswer::SafeMode{SafeModeReason::store_damaged(damaged->store)}};
  }
  const auto* move = std::get_if<ImportDecision::Move>(&decision.value);
  // Revoked, Busy and NothingPending all land here, and so does a missing classify port.
  if (!move) co_return FirstInstallAnswer{FirstInstallAnswer::SafeMode{SafeModeReason::store_damaged(2)}};

  auto bridge = ports.check_bridge;
  auto hand_back = [bridge, text = move->text] { return bridge ? bridge(text) : std::uint8_t{2}; };
  auto handed = co_await run_blocking(*sequence->pool, std::move(hand_back));
  if (!handed) co_return co_await ended_in_safe_mode(sequence, SafeModeReason::store_damaged(2), true);
  if (*handed == kMoveHandedBack) {
    VQ_INFO(kLogTarget, "the move was handed back to the bridge; exiting");
    co_return ended_with(StartError::Case::HandedBack);
  }
  VQ_WARN(kLogTarget, "the bridge could not be started; safe mode", {"error", bridge_failure_text(*handed)});
  // The job did answer, so this is not an unfinished step.
  co_return co_await ended_in_safe_mode(sequence, SafeModeReason::store_damaged(2), false);
}

}  // namespace velquarin_desktop_lib::startup

/*
 * Turns a stored install attempt into a decision: still open, newly handed off, or closed with a
 * reported outcome. Judging rests on classify_attempt, and settling works on the class its caller
 * passes in. The outcome goes to the sink first and the settled record is written after it, so an
 * error on the way leaves the stored attempt unsettled.
 */
#include "core/updater/intent/settle.hpp"

#include "core/log/log.hpp"

namespace desktop_core::updater::intent {

namespace {

using store::launch_state::InstallIntent;
using store::launch_state::IntentPhase;
using util::io::ErrorKind;
using util::io::IoError;

std::unexpected<IoError> other(std::string text) { return std::unexpected(IoError(ErrorKind::Other, std::move(text))); }

}  // namespace

// The empty text stays out of the log, because settle_attempt returns before asking for the name
// of such a class.
std::string_view outcome_name(AttemptClass attempt_class) {
  switch (attempt_class) {
    case AttemptClass::installed: return "installed";
    case AttemptClass::not_applied: return "not_applied";
    case AttemptClass::launch_failed: return "launch_failed";
    default: return "";
  }
}

std::optional<std::string> open_attempt(const std::optional<InstallIntent>& attempt, std::string_view running_version,
                                        std::uint64_t now_ms) {
  // With a hand-off at 1000000, a now of 1599999 is 599999 ms later and still open; at 1600000 the
  // class is launch_failed and no id is answered.
  const AttemptClass found = classify_attempt(attempt, running_version, now_ms);
  if (found != AttemptClass::still_open && found != AttemptClass::unknown) return std::nullopt;
  // Reading through the optional needs no check here: an empty attempt is classified as none and
  // has returned above.
  return attempt->attempt_id;
}

InstallIntent mark_handed_off(InstallIntent attempt, std::uint64_t now_ms) {
  // Both fields belong together: classify_attempt reads handed_off without a time as launch_failed
  // at once, with no open window.
  attempt.state = IntentPhase::handed_off;
  attempt.handed_off_at = now_ms;
  return attempt;
}

std::expected<void, IoError> settle_attempt(AttemptRecorder& recorder, const ReportSink& sink,
                                            AttemptClass attempt_class, const InstallIntent& classified,
                                            const InstallIntent& stored, const ReportAdmission& admission) {
  if (attempt_class != AttemptClass::installed && attempt_class != AttemptClass::not_applied &&
      attempt_class != AttemptClass::launch_failed) {
    return {};
  }
  // The report is built from `classified` but `stored` is what gets closed, so differing ids would
  // close an attempt whose outcome was not reported.
  if (classified.attempt_id != stored.attempt_id) {
    VQ_WARN(kLogTarget, "updater: a closure of another attempt is not settled");
    return other("the closure is of another attempt");
  }
  const std::string_view outcome = outcome_name(attempt_class);
  if (std::holds_alternative<AnalyticsOff>(sink)) {
    VQ_INFO(kLogTarget, "updater: the analytics are off; the attempt is settled without an event",
            {"outcome", outcome});
  } else if (std::holds_alternative<QueuedAlready>(sink)) {
    VQ_INFO(kLogTarget, "updater: the report was queued already; the attempt is settled", {"outcome", outcome});
  } else if (auto* const* root = std::get_if<RootOutbox*>(&sink)) {
    // Either success value, no_event included, goes on to close the attempt; only an error keeps
    // it open.
    const auto recorded = (*root)->record_attempt(classified, attempt_class);
    if (!recorded) {
      VQ_WARN(kLogTarget, "updater: the attempt could not be recorded; it closes on the next start",
              {"outcome", outcome});
      return std::unexpected(recorded.error());
    }
  } else if (auto* const* owner = std::get_if<OutboxOwner*>(&sink)) {
    // report_failed carries a single flag, true for launch_failed and false for not_applied, so it
    // has no way to express an installed version.
    if (attempt_class == AttemptClass::installed) {
      VQ_WARN(kLogTarget, "updater: only a failure in session goes through the outbox owner; the attempt stays open",
              {"outcome", outcome});
      return other("not a failure in session");
    }
    // An empty admission function counts as a refusal.
    if (!admission || !admission()) {
      VQ_INFO(kLogTarget, "updater: the report was not admitted; the attempt stays open", {"outcome", outcome});
      return other("the report was not admitted");
    }
    (*owner)->report_failed(classified.attempt_id, classified.to, attempt_class == AttemptClass::launch_failed);
  }
  // Built from `stored`, so that every field but the state is written back as it was recorded.
  InstallIntent closed = stored;
  closed.state = IntentPhase::settled;
  if (auto written = recorder.set_update_attempt(closed); !written) return std::unexpected(written.error());
  VQ_INFO(kLogTarget, "updater: the update attempt is settled", {"outcome", outcome});
  return {};
}

}  // namespace desktop_core::updater::intent

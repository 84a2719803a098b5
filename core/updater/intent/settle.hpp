#pragma once

// The settling of an install attempt that an earlier process (or this one) handed to an installer: the id of an
// attempt still counted as open, the hand-off stamp, and the settlement that reports the outcome once through the
// analytics and closes the attempt in the launch state. The analytics' sinks and the launch tracker are ports that
// the app side implements; nothing here holds state.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/store/launch_state.hpp"
#include "core/updater/intent/classify.hpp"
#include "core/util/io.hpp"

namespace desktop_core::updater::intent {

inline constexpr std::string_view kLogTarget = "desktop_core::updater::intent";

// "installed", "not_applied", "launch_failed": the log field `outcome`; empty for the other classes.
std::string_view outcome_name(AttemptClass attempt_class);

// The id of an attempt the install flow still counts as open: one handed off less than 600000 ms ago, or one
// stamped after now (the clock was set back), which stays open until the clock passes its window. None otherwise.
std::optional<std::string> open_attempt(const std::optional<store::launch_state::InstallIntent>& attempt,
                                        std::string_view running_version, std::uint64_t now_ms);

// A copy of the attempt handed off now.
store::launch_state::InstallIntent mark_handed_off(store::launch_state::InstallIntent attempt, std::uint64_t now_ms);

// Writes an attempt's new state through the launch tracker: done, or why not (another attempt is stored, an exit
// is under way, the write failed).
class AttemptRecorder {
 public:
  virtual ~AttemptRecorder() = default;
  virtual std::expected<void, util::io::IoError> set_update_attempt(
      const store::launch_state::InstallIntent& attempt) = 0;
};

// The launch's root outbox, used at the start: builds the attempt's event and writes it.
class RootOutbox {
 public:
  virtual ~RootOutbox() = default;
  enum class Recorded : std::uint8_t { recorded, no_event };
  virtual std::expected<Recorded, util::io::IoError> record_attempt(const store::launch_state::InstallIntent& attempt,
                                                                     AttemptClass attempt_class) = 0;
};

// The running outbox owner, used during a session: takes a failed attempt's report.
class OutboxOwner {
 public:
  virtual ~OutboxOwner() = default;
  virtual void report_failed(const std::string& attempt_id, const std::string& to, bool launch_failed) = 0;
};

// Where the settlement reports: analytics off, the root outbox, the outbox owner, or nowhere because the report
// was queued before. The ports are borrowed for the call.
struct AnalyticsOff {};
struct QueuedAlready {};
using ReportSink = std::variant<AnalyticsOff, RootOutbox*, OutboxOwner*, QueuedAlready>;

// Whether the caller admits a report now.
using ReportAdmission = std::function<bool()>;

// Settles `classified` (the attempt the class was computed for) as `attempt_class`: none, still_open and unknown
// are left as they are; an attempt other than `stored` is refused; the outcome goes to the sink, then `stored` is
// written back settled. A failure leaves the stored attempt as it is, for the next start.
std::expected<void, util::io::IoError> settle_attempt(AttemptRecorder& recorder, const ReportSink& sink,
                                                      AttemptClass attempt_class,
                                                      const store::launch_state::InstallIntent& classified,
                                                      const store::launch_state::InstallIntent& stored,
                                                      const ReportAdmission& admission);

}  // namespace desktop_core::updater::intent

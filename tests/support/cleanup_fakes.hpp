#pragma once

// Doubles for the Electron clean-up pass: a scripted CleanupPort, a StateStore wrapper that fails a chosen
// operation and can answer a scripted import source, and a scripted reporter.
//
//   vq_test::ScriptedCleanupPort port;
//   port.script.ask_removal = {0};                 // Remove
//   vq_test::ScriptedStore store(file_store);
//   store.fail(vq_test::StoreOp::write_state, 2);  // the second state write fails
//   vq_test::ScriptedReporter reporter;            // answers 1 (queued) unless scripted
//
// Each operation answers its script in order and, once the script is used up, the default its comment names.
// The doubles are used by the one thread that runs the pass.

#include <cstddef>
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/analytics/cleanup_report.hpp"
#include "core/app/electron_cleanup/cleanup_port.hpp"
#include "core/app/electron_cleanup/run/state_store.hpp"

namespace vq_test {

namespace cleanup = desktop_core::app::electron_cleanup;

// What check_candidate answers: a candidate with `held` open handles, or a refusal.
struct ScriptedCandidate {
  cleanup::run::CleanupInstall install;
  std::array<std::uint64_t, 3> version{2, 4, 0};
  std::size_t held = 2;
};
using CandidateAnswer = std::variant<ScriptedCandidate, cleanup::CandidateRefusal>;

// What run_uninstaller does: calls the recorder before the start (no process) and, when that answer is not 0,
// after it with `started`; then answers `run`. Without `records` the recorder is not called (a refusal before
// the start). A recorder that answers 0 makes it answer (3, launch_refused).
struct ScriptedRun {
  cleanup::UninstallRun run{cleanup::uninstall_run::kEnded, 0};
  bool records = true;
  cleanup::run::RunningAttempt started{4242, 133'500'000'000'000'000, false};
};

// One port call: its line ("ask_removal machine", "probe_old_exe C:\\Old") and the candidate handles open then.
struct PortCall {
  std::string line;
  std::size_t open_handles = 0;
};

class ScriptedCleanupPort final : public cleanup::CleanupPort {
 public:
  struct Script {
    std::deque<std::uint8_t> rewrite_shortcut;        // then 255
    std::deque<cleanup::FlagAnswer> check_shortcut;   // then (0, true)
    std::deque<cleanup::RecordAnswer> read_record;    // then no record
    std::deque<cleanup::run::Presence> probe_old_exe;  // then present
    std::deque<CandidateAnswer> check_candidate;      // then refusal 255
    std::deque<std::uint8_t> probe_running;           // then 0 (not running)
    std::deque<std::uint8_t> ask_removal;             // then 1 (not now)
    std::deque<ScriptedRun> run_uninstaller;          // then (4, 0) without recorder calls
    std::deque<std::uint8_t> probe_attempt;           // then 2 (unknown)
    std::deque<std::uint8_t> open_apps_settings;      // then 255
    std::deque<cleanup::FlagAnswer> still_installed;  // then (1, -)
  };
  // Mutable: the port's operations are const, the script is used up as they answer.
  mutable Script script;
  // Called with each call's line as the call comes, before it answers (to look at the files then).
  std::function<void(std::string_view line)> on_call;

  std::uint8_t rewrite_shortcut() const override;
  cleanup::FlagAnswer check_shortcut() const override;
  cleanup::RecordAnswer read_uninstall_record(cleanup::run::InstallScope scope) const override;
  cleanup::run::Presence probe_old_exe(const std::string& dir) const override;
  std::variant<cleanup::run::CleanupCandidate, cleanup::CandidateRefusal> check_candidate(
      const cleanup::UninstallRecord& record, cleanup::run::InstallScope scope) const override;
  std::uint8_t probe_running(const std::string& dir_physical) const override;
  std::uint8_t ask_removal(cleanup::run::InstallScope scope) const override;
  cleanup::UninstallRun run_uninstaller(cleanup::run::CleanupCandidate candidate,
                                        cleanup::AttemptRecorder& recorder) const override;
  std::uint8_t probe_attempt(const cleanup::run::RunningAttempt& running) const override;
  std::uint8_t open_apps_settings() const override;
  cleanup::FlagAnswer still_installed(const cleanup::run::CleanupInstall& install) const override;
  cleanup::ShortcutCounts migrate_shortcuts(const cleanup::run::CleanupInstall& install) const override;
  std::uint8_t remove_uninstaller(const cleanup::run::CleanupInstall& install) const override;

  const std::vector<PortCall>& calls() const { return calls_; }
  std::vector<std::string> lines() const;
  // How many calls' lines begin with `prefix`.
  std::size_t count(std::string_view prefix) const;
  // The candidate handles open now.
  std::size_t open_handles() const { return *open_; }
  // What the recorder answered, in order.
  const std::vector<std::uint8_t>& recorder_answers() const { return recorder_answers_; }

 private:
  void log(std::string line) const;

  // The port's operations are const (the port holds no state the pass sees); the script and the log are the
  // double's own.
  mutable std::vector<PortCall> calls_;
  mutable std::vector<std::uint8_t> recorder_answers_;
  std::shared_ptr<std::size_t> open_ = std::make_shared<std::size_t>(0);
};

enum class StoreOp : std::uint8_t { import_source, marker_present, write_state, write_marker, move_damaged };

// Forwards to `inner` but for the operations scripted to fail, and the import sources scripted to be answered.
// `inner` must outlive the wrapper.
class ScriptedStore final : public cleanup::run::StateStore {
 public:
  explicit ScriptedStore(cleanup::run::StateStore& inner) : inner_(&inner) {}

  // The n-th call (from 1) of `op` fails: an unavailable source, an unknown marker, a failed write or move.
  void fail(StoreOp op, std::size_t nth) { faults_.push_back({op, nth}); }
  // Answered by the next import_source calls, in order; the inner store's answer after them.
  std::deque<cleanup::run::SourceAnswer> sources;

  cleanup::run::SourceAnswer import_source() override;
  cleanup::run::Presence blocked_marker_present() override;
  desktop_core::store::atomic_file::ReplaceOutcome write_state(const cleanup::run::CleanupState& state) override;
  desktop_core::store::atomic_file::ReplaceOutcome write_blocked_marker(cleanup::run::CleanupCode code) override;
  std::expected<void, desktop_core::util::io::IoError> move_damaged_state() override;

  // Every state written, in order (the failed writes left out).
  const std::vector<cleanup::run::CleanupState>& written() const { return written_; }
  std::size_t calls(StoreOp op) const { return counts_[static_cast<std::size_t>(op)]; }

 private:
  // Counts the call; true when it is to fail.
  bool failing(StoreOp op);

  struct Fault {
    StoreOp op;
    std::size_t nth;
  };
  cleanup::run::StateStore* inner_;
  std::vector<Fault> faults_;
  std::array<std::size_t, 5> counts_{};
  std::vector<cleanup::run::CleanupState> written_;
};

// The pass's reporter: keeps every report and answers its script in order, then 1 (queued).
class ScriptedReporter {
 public:
  std::deque<std::uint8_t> answers;

  std::uint8_t operator()(const desktop_core::analytics::CleanupReport& report);
  // A callable over this reporter, which must outlive it.
  std::function<std::uint8_t(const desktop_core::analytics::CleanupReport&)> callback() {
    return [this](const desktop_core::analytics::CleanupReport& report) { return (*this)(report); };
  }
  const std::vector<desktop_core::analytics::CleanupReport>& reports() const { return reports_; }

 private:
  std::vector<desktop_core::analytics::CleanupReport> reports_;
};

}  // namespace vq_test

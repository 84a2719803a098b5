/*
 * Answers the clean-up pass from queues that a test fills. Each port operation logs its line first
 * and then, save for two with fixed answers, pops the front of its own script or gives a default
 * when that is empty. Scripted candidates carry handles that share one counter with the port, so
 * the log shows how many were open at each call. The store wrapper counts a call before it decides
 * whether to fail it or pass it on. Nothing here takes a lock.
 */
#include "tests/support/cleanup_fakes.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace vq_test {

namespace run = cleanup::run;
using desktop_core::store::atomic_file::ReplaceOutcome;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;

namespace {

// Counts itself among the open handles while it lives.
class CountedHandle final : public run::HeldHandle {
 public:
  // The counter is shared by pointer, so a handle that outlives its port still counts down on live
  // memory.
  explicit CountedHandle(std::shared_ptr<std::size_t> open) : open_(std::move(open)) { ++*open_; }
  ~CountedHandle() override { --*open_; }
  // A copy would count down without having counted up, and the unsigned counter would wrap below
  // zero.
  CountedHandle(const CountedHandle&) = delete;
  CountedHandle& operator=(const CountedHandle&) = delete;

 private:
  std::shared_ptr<std::size_t> open_;
};

// A script of {0} with fallback 1 answers 0 once and 1 from then on. Both parameters deduce T, so
// callers must spell out the type, as in std::uint8_t{255}; a plain 255 would not compile.
template <typename T>
T next(std::deque<T>& script, T fallback) {
  if (script.empty()) return fallback;
  T answer = std::move(script.front());
  script.pop_front();
  return answer;
}

std::string_view scope_name(run::InstallScope scope) { return run::name(scope); }

IoError injected() { return IoError(ErrorKind::Other, "injected failure"); }

}  // namespace

void ScriptedCleanupPort::log(std::string line) const {
  // The handle count is taken now, before the operation opens or closes anything of its own.
  calls_.push_back({std::move(line), *open_});
  // The hook gets a view into the stored line. It must copy the text to keep it, since a later
  // call can grow calls_ and move the strings.
  if (on_call) on_call(calls_.back().line);
}

std::vector<std::string> ScriptedCleanupPort::lines() const {
  std::vector<std::string> out;
  for (const auto& call : calls_) out.push_back(call.line);
  return out;
}

std::size_t ScriptedCleanupPort::count(std::string_view prefix) const {
  return static_cast<std::size_t>(std::count_if(
      calls_.begin(), calls_.end(), [&](const PortCall& call) { return call.line.starts_with(prefix); }));
}

std::uint8_t ScriptedCleanupPort::rewrite_shortcut() const {
  log("rewrite_shortcut");
  return next(script.rewrite_shortcut, std::uint8_t{255});
}

cleanup::FlagAnswer ScriptedCleanupPort::check_shortcut() const {
  log("check_shortcut");
  return next(script.check_shortcut, cleanup::FlagAnswer{0, true});
}

cleanup::RecordAnswer ScriptedCleanupPort::read_uninstall_record(run::InstallScope scope) const {
  log(fmt::format("read_uninstall_record {}", scope_name(scope)));
  return next(script.read_record, cleanup::RecordAnswer(cleanup::NoRecord{}));
}

run::Presence ScriptedCleanupPort::probe_old_exe(const std::string& dir) const {
  log(fmt::format("probe_old_exe {}", dir));
  return next(script.probe_old_exe, run::Presence::present);
}

std::variant<run::CleanupCandidate, cleanup::CandidateRefusal> ScriptedCleanupPort::check_candidate(
    const cleanup::UninstallRecord& record, run::InstallScope scope) const {
  log(fmt::format("check_candidate {} {}", scope_name(scope), record.install_location));
  auto answer = next(script.check_candidate, CandidateAnswer(cleanup::CandidateRefusal{255}));
  if (const auto* refusal = std::get_if<cleanup::CandidateRefusal>(&answer)) return *refusal;
  auto& scripted = std::get<ScriptedCandidate>(answer);
  run::CleanupCandidate candidate;
  candidate.install = std::move(scripted.install);
  candidate.version = scripted.version;
  // The handles open after the call was logged, so the check_candidate line does not count them;
  // with held = 2 the counter then rises by 2.
  for (std::size_t i = 0; i < scripted.held; ++i) candidate.held.push_back(std::make_unique<CountedHandle>(open_));
  return candidate;
}

std::uint8_t ScriptedCleanupPort::probe_running(const std::string& dir_physical) const {
  log(fmt::format("probe_running {}", dir_physical));
  return next(script.probe_running, std::uint8_t{0});
}

std::uint8_t ScriptedCleanupPort::ask_removal(run::InstallScope scope) const {
  log(fmt::format("ask_removal {}", scope_name(scope)));
  return next(script.ask_removal, std::uint8_t{1});
}

cleanup::UninstallRun ScriptedCleanupPort::run_uninstaller(run::CleanupCandidate candidate,
                                                           cleanup::AttemptRecorder& recorder) const {
  // The candidate is still held here, so its handles count in this line.
  log(fmt::format("run_uninstaller {}", candidate.install.dir_physical));
  const ScriptedRun scripted = next(script.run_uninstaller,
                                    ScriptedRun{{cleanup::uninstall_run::kWaitFailed, 0}, false, {}});
  // The handles close whatever the run answers, as the real run closes them.
  const run::CleanupCandidate closing = std::move(candidate);
  // An unscripted run has records = false, so it leaves here and adds nothing to
  // recorder_answers_.
  if (!scripted.records) return scripted.run;
  // This attempt names no process yet. An answer of 0 ends the run with one recorded answer;
  // otherwise there are two. The candidate's handles stay open through both recorder calls, until
  // the function returns.
  const std::uint8_t first = recorder.record(run::RunningAttempt{});
  recorder_answers_.push_back(first);
  if (first == 0) {
    return {cleanup::uninstall_run::kNotStarted, static_cast<std::uint32_t>(run::CleanupCode::launch_refused)};
  }
  // The second answer is only kept for the test; it does not change what the run returns.
  recorder_answers_.push_back(recorder.record(scripted.started));
  return scripted.run;
}

std::uint8_t ScriptedCleanupPort::probe_attempt(const run::RunningAttempt& running) const {
  // An attempt without a pid is logged as "probe_attempt 0".
  log(fmt::format("probe_attempt {}", running.pid.value_or(0)));
  return next(script.probe_attempt, std::uint8_t{2});
}

std::uint8_t ScriptedCleanupPort::open_apps_settings() const {
  log("open_apps_settings");
  return next(script.open_apps_settings, std::uint8_t{255});
}

cleanup::FlagAnswer ScriptedCleanupPort::still_installed(const run::CleanupInstall& install) const {
  log(fmt::format("still_installed {}", install.dir_physical));
  return next(script.still_installed, cleanup::FlagAnswer{1, false});
}

cleanup::ShortcutCounts ScriptedCleanupPort::migrate_shortcuts(const run::CleanupInstall& install) const {
  log(fmt::format("migrate_shortcuts {}", install.dir_physical));
  return {};
}

std::uint8_t ScriptedCleanupPort::remove_uninstaller(const run::CleanupInstall& install) const {
  log(fmt::format("remove_uninstaller {}", install.dir_physical));
  return 255;
}

bool ScriptedStore::failing(StoreOp op) {
  // The counter rises on failed calls too. After fail(write_state, 2), call 1 passes, call 2 fails
  // and call 3 passes; an nth of 0 never matches. The array needs a slot for each StoreOp value,
  // so a new operation means a larger counts_.
  const std::size_t n = ++counts_[static_cast<std::size_t>(op)];
  return std::any_of(faults_.begin(), faults_.end(), [&](const Fault& f) { return f.op == op && f.nth == n; });
}

run::SourceAnswer ScriptedStore::import_source() {
  const bool fails = failing(StoreOp::import_source);
  // A scripted source is used up even when the call fails: with sources {A, B} and the first call
  // failing, the second call answers B.
  run::SourceAnswer answer = sources.empty() ? inner_->import_source() : next(sources, run::SourceAnswer());
  if (fails) return std::unexpected(run::SourceError::unavailable);
  return answer;
}

run::Presence ScriptedStore::blocked_marker_present() {
  if (failing(StoreOp::marker_present)) return run::Presence::unknown;
  return inner_->blocked_marker_present();
}

ReplaceOutcome ScriptedStore::write_state(const run::CleanupState& state) {
  // An injected failure returns before the inner store is reached, so the stored state stays as it
  // was.
  if (failing(StoreOp::write_state)) return ReplaceOutcome::failed(injected());
  ReplaceOutcome outcome = inner_->write_state(state);
  // A write that the inner store itself reports as failed is left out as well.
  if (outcome.written()) written_.push_back(state);
  return outcome;
}

ReplaceOutcome ScriptedStore::write_blocked_marker(run::CleanupCode code) {
  if (failing(StoreOp::write_marker)) return ReplaceOutcome::failed(injected());
  return inner_->write_blocked_marker(code);
}

std::expected<void, IoError> ScriptedStore::move_damaged_state() {
  if (failing(StoreOp::move_damaged)) return std::unexpected(injected());
  return inner_->move_damaged_state();
}

std::uint8_t ScriptedReporter::operator()(const desktop_core::analytics::CleanupReport& report) {
  // The report is kept before the answer is chosen, so it is there whatever the script answers.
  reports_.push_back(report);
  return next(answers, std::uint8_t{1});
}

}  // namespace vq_test

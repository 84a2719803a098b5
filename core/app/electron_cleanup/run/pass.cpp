/*
 * Runs one clean-up pass: it reads the stored state and the import source, settles what an earlier
 * pass left open, then decides whether to remove the old install silently, to ask the user or to
 * leave it. Steps answer with a Flow: go_on leads to the next step, report ends the pass with a
 * report, and quiet ends it without one. A decision is usually built by transition as a new state
 * and written by store_state, which changes the state in memory only after the file was written.
 * Attempts and offers are stored before they start, so a later pass can settle one that was cut
 * short.
 */
#include "core/app/electron_cleanup/run/pass.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/log/log.hpp"
#include "core/store/atomic_file.hpp"
#include "core/updater/nsis/path_form.hpp"

namespace desktop_core::app::electron_cleanup::run {

namespace {

constexpr std::string_view kLogTarget = "desktop_core::app::electron_cleanup::run";

// The last version of the old build whose removal is not proven safe without asking.
constexpr std::array<std::uint64_t, 3> kLastOldVersion = {2, 1, 2};

bool above_last_old(const std::array<std::uint64_t, 3>& version) { return version > kLastOldVersion; }

bool contains(const std::vector<ReportPair>& pairs, const ReportPair& pair) {
  return std::find(pairs.begin(), pairs.end(), pair) != pairs.end();
}

// None for a pending state, which has nothing to report yet.
std::optional<ReportPair> pair_of(const CleanupState& state) {
  const auto outcome = report_outcome_of(state.outcome);
  if (!outcome) return std::nullopt;
  return ReportPair{*outcome, state.code};
}

// A check that failed counts like a wrong shortcut, so no removal goes ahead on an answer that
// could not be told.
bool shortcut_ok(const FlagAnswer& answer) { return answer.code == 0 && answer.value; }

// The codes a refusal may finish with in any scope; in user scope every code below 10 may.
bool refusal_in_any_scope(CleanupCode code) {
  switch (code) {
    case CleanupCode::no_install:
    case CleanupCode::registry_invalid:
    case CleanupCode::registry_mismatch:
    case CleanupCode::scope_unknown:
    case CleanupCode::ownership:
    case CleanupCode::prefix_overlap:
    case CleanupCode::version_unreadable: return true;
    default: return false;
  }
}

constexpr std::uint8_t kLastNotApplicableCode = static_cast<std::uint8_t>(CleanupCode::version_unreadable);

// A process's code as the clean-up records it: one it never gives (or no code at all) becomes launch_refused.
CleanupCode not_started_code(std::uint32_t value) {
  // The range is checked on the wide number before the cast, since the cast to a narrower enum
  // could turn a large value into a valid code. The last code is 25, so 26 already becomes
  // launch_refused.
  if (value > static_cast<std::uint32_t>(CleanupCode::state_damaged)) return CleanupCode::launch_refused;
  const auto code = static_cast<CleanupCode>(value);
  if (code == CleanupCode::attempt_unknown || code == CleanupCode::state_damaged) return CleanupCode::launch_refused;
  return code;
}

}  // namespace

// The recorder the pass hands the uninstaller run. Its first write failing stops the run and every later call.
class CleanupPass::Recorder final : public AttemptRecorder {
 public:
  Recorder(CleanupPass& pass, CleanupInstall install) : pass_(pass), install_(std::move(install)) {}

  // Each call builds on the pass's current state and, once written, replaces it, so after the run
  // the pass holds the running record. With a first write that succeeds and a second that fails,
  // both calls answer 1 and the state keeps the record without pid and created, which
  // settle_attempt later gives up on.
  std::uint8_t record(const RunningAttempt& running) override {
    if (stopped_) return 0;
    const bool first = calls_++ == 0;
    CleanupState next = *pass_.state_;
    next.install = install_;
    next.running = running;
    if (pass_.store_.write_state(next).written()) {
      pass_.state_ = std::move(next);
      return 1;
    }
    // A later write that fails leaves the first record in place: the next pass cannot prove the process and
    // gives up rather than guessing.
    if (!first) return 1;
    stopped_ = true;
    return 0;
  }

  bool stopped() const { return stopped_; }

 private:
  CleanupPass& pass_;
  CleanupInstall install_;
  std::size_t calls_ = 0;
  bool stopped_ = false;
};

// The store, the port and the path form are kept by reference and must outlive the pass; the
// directory and the reporter are owned.
CleanupPass::CleanupPass(std::filesystem::path dir, StateStore& store, const CleanupPort& port, Reporter reporter,
                         const updater::nsis::PathForm& paths)
    : dir_(std::move(dir)), port_(port), reporter_(std::move(reporter)), store_(store), paths_(paths) {}

std::vector<ReportPair> CleanupPass::run() {
  // A pass object is good for one run: a second call does nothing and answers an empty list.
  if (ran_) return {};
  ran_ = true;

  // An unavailable source counts as none for the whole pass; the re-reads before a removal keep their answers.
  if (auto source = store_.import_source(); source && *source) import_ = std::move(**source);

  const Presence marker = store_.blocked_marker_present();
  // When the marker or the state file cannot be read, the pass ends before it changes anything,
  // because it cannot tell whether the clean-up is blocked or an attempt is open.
  if (marker == Presence::unknown) return reported_;
  StateLoad load = load_state(dir_);
  if (load.kind == StateLoad::Kind::unreadable) return reported_;
  (void)store::atomic_file::sweep_temp_files(dir_, kStateFileName);
  (void)store::atomic_file::sweep_temp_files(dir_, kBlockedMarkerName);

  bool blocked = marker == Presence::present;
  if (load.kind == StateLoad::Kind::present) {
    state_ = std::move(load.state);
  } else if (load.kind == StateLoad::Kind::damaged && !blocked) {
    // The marker comes first: if the pass ends before the damaged file is moved or the fresh state
    // is written, the next pass still finds the clean-up blocked. With the marker already there, a
    // damaged file is left alone, no state is loaded and settle_blocked ends the pass quietly.
    if (!store_.write_blocked_marker(CleanupCode::state_damaged).written()) return reported_;
    VQ_WARN(kLogTarget, "electron cleanup: the state file is damaged; the cleanup is blocked");
    if (!store_.move_damaged_state()) return reported_;
    CleanupState fresh;
    fresh.outcome = CleanupOutcome::gave_up;
    fresh.code = CleanupCode::state_damaged;
    if (!store_state(std::move(fresh))) return reported_;
    blocked = true;
  }

  // The shortcut is pointed at this build before any decision. A failure here makes with_source
  // stop before it decides, and report adds it as failed with shortcut_failed.
  if ((state_ && state_->running) || import_) shortcut_result_ = port_.rewrite_shortcut();

  Flow flow = Flow::go_on;
  if (blocked) {
    flow = settle_blocked();
  } else if (state_ && state_->running) {
    flow = settle_attempt();
  }
  if (flow == Flow::go_on && state_) {
    // The loaded or just settled outcome is queued now, because a retry further down may replace
    // it. After a failure that is followed by a successful removal, both failed and removed are
    // reported.
    if (const auto pair = pair_of(*state_); pair && !contains(state_->reported, *pair) && !contains(to_report_, *pair)) {
      to_report_.push_back(*pair);
    }
    if (state_->offered && state_->outcome == CleanupOutcome::pending && !state_->running) {
      // A window was shown and never answered (the start that showed it ended first).
      if (!store_state(transition(*state_, CleanupOutcome::declined, std::nullopt))) flow = Flow::quiet;
    }
  }
  if (flow == Flow::go_on) flow = settle_handed_off();
  if (flow == Flow::go_on) flow = import_ ? with_source() : without_source();
  // A lost report needs no handling here: the pair is not added to the state's reported list, so a
  // later pass can send it again.
  if (flow == Flow::report) (void)report();
  return reported_;
}

// ---- the steps before the decision ----

CleanupPass::Flow CleanupPass::settle_blocked() {
  if (!state_) return Flow::quiet;
  if (state_->outcome != CleanupOutcome::gave_up) {
    const CleanupCode code = read_blocked_code(dir_).value_or(CleanupCode::state_damaged);
    if (!store_state(transition(*state_, CleanupOutcome::gave_up, code))) return Flow::quiet;
  }
  shortcut_migration();
  return Flow::report;
}

CleanupPass::Flow CleanupPass::give_up_attempt() {
  // Written before the state, so that a failed state write still leaves the clean-up blocked.
  // settle_blocked then reads attempt_unknown back from this marker and completes the state.
  if (!store_.write_blocked_marker(CleanupCode::attempt_unknown).written()) return Flow::quiet;
  VQ_WARN(kLogTarget, "electron cleanup: an earlier attempt cannot be proven over; gave up");
  return settle_blocked();
}

// Settles an attempt whose end no pass has recorded. It goes by whether the process is gone and
// whether the build is still installed; an exit code is no longer at hand. When either the process
// or the install is in doubt, no new attempt starts: an unprovable process gives up for good,
// while an install check that fails keeps the record for the next pass.
CleanupPass::Flow CleanupPass::settle_attempt() {
  const RunningAttempt& running = *state_->running;
  // Only the recorder's first write happened: whether a process was started cannot be told.
  if (!running.created || !running.pid) return give_up_attempt();
  switch (port_.probe_attempt(running)) {
    case 0: return Flow::quiet;  // the uninstaller of an earlier pass still runs
    case 1: break;
    default: return give_up_attempt();
  }
  if (!state_->install) return give_up_attempt();
  const CleanupInstall install = *state_->install;
  const FlagAnswer installed = port_.still_installed(install);
  if (installed.code != 0) return Flow::quiet;
  CleanupState next = *state_;
  // Only the copy loses its record. The reference above points into the current state, so
  // timed_out can still be read below and tells timeout from interrupted.
  next.running.reset();
  if (installed.value) {
    next = record_failure(next, running.timed_out ? CleanupCode::timeout : CleanupCode::interrupted);
  } else {
    port_.migrate_shortcuts(install);
    next = transition(next, CleanupOutcome::removed, std::nullopt);
  }
  return store_state(std::move(next)) ? Flow::go_on : Flow::quiet;
}

// Looks at each offer that was handed to the settings page, since the user may have removed the
// build there after that pass ended. This runs over all kept offers, also those from an earlier
// import.
CleanupPass::Flow CleanupPass::settle_handed_off() {
  if (!state_) return Flow::go_on;
  for (std::size_t i = 0; i < state_->offers.size(); ++i) {
    // A copy, because store_state below replaces the whole state and would leave a reference to
    // the offer, and to its install, dangling.
    const CleanupOffer offer = state_->offers[i];
    if (offer.outcome != CleanupOutcome::handed_off || !offer.install) continue;
    const CleanupInstall& install = *offer.install;
    const FlagAnswer installed = port_.still_installed(install);
    if (installed.code != 0) continue;
    if (installed.value) {
      // The build is still registered but its executable is gone: the shortcuts can move already,
      // while the offer stays handed_off and is looked at again by the next pass.
      if (port_.probe_old_exe(install.dir_physical) == Presence::absent) port_.migrate_shortcuts(install);
      continue;
    }
    CleanupState next = *state_;
    next.offers[i].outcome = CleanupOutcome::removed;
    next.offers[i].code.reset();
    next.offers[i].install.reset();
    // The state's own outcome follows only when it is about the same install; after a change of
    // import it may concern another one.
    if (next.install && next.outcome == CleanupOutcome::handed_off && offer_matches(offer, *next.install, paths_)) {
      next.outcome = CleanupOutcome::removed;
      next.code.reset();
    }
    if (!store_state(std::move(next))) return Flow::quiet;
    // Only a failure is kept, so a success here does not hide an earlier failure from the report.
    if (const std::uint8_t rewritten = port_.rewrite_shortcut(); rewritten != 255) shortcut_result_ = rewritten;
    port_.migrate_shortcuts(install);
    to_report_.push_back({ReportOutcome::removed, std::nullopt});
  }
  return Flow::go_on;
}

CleanupPass::Flow CleanupPass::without_source() {
  if (!state_ || state_->outcome == CleanupOutcome::pending) return Flow::report;
  // A failure on the bridge route in user scope is tried again once a source is back.
  if (state_->outcome == CleanupOutcome::failed && state_->route == CleanupRoute::bridge &&
      (!state_->install || state_->install->scope == InstallScope::user)) {
    return Flow::report;
  }
  shortcut_migration();
  return Flow::report;
}

CleanupPass::Flow CleanupPass::with_source() {
  const ImportSource& source = *import_;
  if (!state_) {
    CleanupState fresh;
    fresh.source_id = source.source_id;
    fresh.route = source.route;
    // Held in memory only; nothing is written until a later step stores a state built from it.
    state_ = std::move(fresh);
  } else if (state_->source_id != source.source_id) {
    // The state was about an import that is no longer the current one: its decisions are reported first, and
    // a lost report keeps it for a later pass.
    std::vector<CleanupOffer> offers = state_->offers;
    shortcut_migration();
    // A true answer means that a report was lost. The pass then ends without replacing the state,
    // so that the old import's decision can be sent again.
    if (report()) return Flow::quiet;
    CleanupState next;
    next.source_id = source.source_id;
    next.route = source.route;
    // The offers move on to the new import so that the same install is not asked about twice; the
    // install, the failure count and the reported list are not carried over.
    next.offers = std::move(offers);
    if (!store_state(std::move(next))) return Flow::quiet;
  }

  // Two cases go on to a decision: pending, and a failure on the bridge route that is not tied to
  // a machine-scope install. Such a failure is retried until record_failure turns it into gave_up;
  // every other outcome stands, and only the shortcuts are looked after.
  switch (state_->outcome) {
    case CleanupOutcome::pending: break;
    case CleanupOutcome::failed:
      if (state_->route == CleanupRoute::bridge &&
          (!state_->install || state_->install->scope == InstallScope::user)) {
        break;
      }
      shortcut_migration();
      return Flow::report;
    default: shortcut_migration(); return Flow::report;
  }
  if (shortcut_failed()) return Flow::report;

  if (source.route == CleanupRoute::bridge) {
    if (!source.scope) return finish(CleanupOutcome::not_applicable, CleanupCode::scope_unknown);
    // Only the bridge route in user scope can remove without a window. Machine scope and the
    // fallback route go through the offer.
    return *source.scope == InstallScope::user ? bridge_user_path() : offer_path(InstallScope::machine);
  }
  InstallScope scope = InstallScope::user;
  if (const Flow chosen = choose_scope(scope); chosen != Flow::go_on) return chosen;
  return offer_path(scope);
}

// ---- the decision ----

CleanupPass::Flow CleanupPass::choose_scope(InstallScope& scope) {
  const RecordAnswer answer = port_.read_uninstall_record(InstallScope::user);
  if (std::holds_alternative<NoRecord>(answer)) {
    scope = InstallScope::machine;
    return Flow::go_on;
  }
  if (std::holds_alternative<InvalidRecord>(answer)) {
    report_scope_ = InstallScope::user;
    return finish(CleanupOutcome::not_applicable, CleanupCode::registry_invalid);
  }
  if (std::holds_alternative<UnreadableRecord>(answer)) return Flow::quiet;
  switch (port_.probe_old_exe(std::get<UninstallRecord>(answer).install_location)) {
    case Presence::present: scope = InstallScope::user; return Flow::go_on;
    case Presence::absent: scope = InstallScope::machine; return Flow::go_on;
    case Presence::unknown: return Flow::quiet;
  }
  return Flow::quiet;
}

// The silent route: no user confirms it, so each check must hold. The record has to match what the
// bridge named, the candidate has to match the record, its version must be above 2.1.2, the old
// build must not run and the shortcut must already open this build.
CleanupPass::Flow CleanupPass::bridge_user_path() {
  const ImportSource& source = *import_;
  report_scope_ = InstallScope::user;
  const RecordAnswer answer = port_.read_uninstall_record(InstallScope::user);
  if (std::holds_alternative<NoRecord>(answer)) return finish(CleanupOutcome::not_applicable, CleanupCode::no_install);
  if (std::holds_alternative<InvalidRecord>(answer)) {
    return finish(CleanupOutcome::not_applicable, CleanupCode::registry_invalid);
  }
  if (std::holds_alternative<UnreadableRecord>(answer)) return Flow::quiet;
  const auto& record = std::get<UninstallRecord>(answer);
  const auto program = paths_.split_command_line(record.uninstall_string);
  if (!same_path(source.install_dir, record.install_location) || !same_path(source.uninstaller, program)) {
    return finish(CleanupOutcome::not_applicable, CleanupCode::registry_mismatch);
  }

  auto checked = port_.check_candidate(record, InstallScope::user);
  if (const auto* refused = std::get_if<CandidateRefusal>(&checked)) return refusal(refused->code, InstallScope::user);
  auto& candidate = std::get<CleanupCandidate>(checked);
  if (!record_matches(candidate.install, record)) {
    return finish(CleanupOutcome::not_applicable, CleanupCode::registry_mismatch);
  }
  if (!above_last_old(candidate.version)) return finish(CleanupOutcome::not_applicable, CleanupCode::old_version);
  switch (port_.probe_running(candidate.install.dir_physical)) {
    case 0: break;
    // Queued for the report without changing the outcome: a pending or failed state stays as it
    // is, and a later pass tries the removal again.
    case 1: to_report_.push_back({ReportOutcome::skipped_running, CleanupCode::running}); return Flow::report;
    default: to_report_.push_back({ReportOutcome::skipped_running, CleanupCode::check_failed}); return Flow::report;
  }
  if (!shortcut_ok(port_.check_shortcut())) {
    to_report_.push_back({ReportOutcome::failed, CleanupCode::shortcut_failed});
    return Flow::report;
  }
  const SourceAnswer again = store_.import_source();
  // The source is read again just before the removal. No answer, no source or another id means
  // that the import this decision rests on may no longer hold, so nothing is started.
  if (!again || !*again || (*again)->source_id != source.source_id) return Flow::quiet;
  return silent_removal(std::move(candidate), /*accepted_removal=*/false);
}

// Turns a refused candidate into a final not_applicable, but only for codes that the scope allows.
// In machine scope uninstaller_missing, for example, is not on the list, so it is logged and the
// pass ends quietly with the state unchanged.
CleanupPass::Flow CleanupPass::refusal(std::uint8_t code, InstallScope scope) {
  if (code == 255) return Flow::quiet;
  if (code <= kLastNotApplicableCode) {
    const auto named = static_cast<CleanupCode>(code);
    if (scope == InstallScope::user || refusal_in_any_scope(named)) {
      return finish(CleanupOutcome::not_applicable, named);
    }
  }
  VQ_WARN(kLogTarget, "electron cleanup: the check refused with a code it cannot give");
  return Flow::quiet;
}

// Checks the install, then asks the user. An install that was offered before gets its earlier
// answer through repeat_offer, and once kMaxOffers offers are kept no further window is shown.
CleanupPass::Flow CleanupPass::offer_path(InstallScope scope) {
  report_scope_ = scope;
  const RecordAnswer answer = port_.read_uninstall_record(scope);
  if (std::holds_alternative<NoRecord>(answer)) return finish(CleanupOutcome::not_applicable, CleanupCode::no_install);
  if (std::holds_alternative<InvalidRecord>(answer)) {
    return finish(CleanupOutcome::not_applicable, CleanupCode::registry_invalid);
  }
  if (std::holds_alternative<UnreadableRecord>(answer)) return Flow::quiet;
  const auto& record = std::get<UninstallRecord>(answer);
  if (import_->route == CleanupRoute::bridge && !same_path(import_->install_dir, record.install_location)) {
    return finish(CleanupOutcome::not_applicable, CleanupCode::registry_mismatch);
  }

  CleanupInstall install;
  {
    auto checked = port_.check_candidate(record, scope);
    if (const auto* refused = std::get_if<CandidateRefusal>(&checked)) return refusal(refused->code, scope);
    auto& candidate = std::get<CleanupCandidate>(checked);
    if (scope == InstallScope::user && !above_last_old(candidate.version)) {
      return finish(CleanupOutcome::not_applicable, CleanupCode::old_version);
    }
    switch (port_.probe_running(candidate.install.dir_physical)) {
      case 0: break;
      case 1: to_report_.push_back({ReportOutcome::skipped_running, CleanupCode::running}); return Flow::report;
      default: to_report_.push_back({ReportOutcome::skipped_running, CleanupCode::check_failed}); return Flow::report;
    }
    // Only the install is kept: held open through the window, the candidate's files would stop the uninstaller
    // from deleting them. Accepted checks the install again and runs that candidate.
    install = std::move(candidate.install);
  }
  if (!state_) return Flow::quiet;
  if (const auto offer = find_matching_offer(*state_, install, paths_)) return repeat_offer(*offer, install);
  if (state_->offers.size() >= kMaxOffers) return Flow::report;

  // The offer is stored as pending before the window opens. If the process ends while it is open,
  // the next pass finds an offered, pending state and records declined. If the window does not
  // appear, the earlier state is written back, which takes the offer out so that it can be made
  // again.
  CleanupState before = *state_;
  CleanupState offered = before;
  offered.install = install;
  offered.offered = true;
  offered.offers.push_back({scope, install.dir_physical, CleanupOutcome::pending, std::nullopt, std::nullopt});
  if (!store_state(std::move(offered))) return Flow::quiet;

  switch (port_.ask_removal(scope)) {
    case 0: return accepted(install, scope);
    case 1: return finish(CleanupOutcome::declined, std::nullopt);
    default:
      VQ_WARN(kLogTarget, "electron cleanup: the window did not appear; asked again later");
      return store_state(std::move(before)) ? Flow::report : Flow::quiet;
  }
}

// Applies an earlier offer's answer to the current import without a window: a build declined under
// one import becomes declined under the next. An offer still pending counts as declined. The
// offer's own install is preferred, as a handed-off offer keeps the one the user was sent to
// remove.
CleanupPass::Flow CleanupPass::repeat_offer(std::size_t index, const CleanupInstall& candidate) {
  CleanupState next = *state_;
  CleanupOffer& offer = next.offers[index];
  if (offer.outcome == CleanupOutcome::pending) {
    offer.outcome = CleanupOutcome::declined;
    offer.code.reset();
  }
  next.outcome = offer.outcome;
  next.code = offer.code;
  next.install = offer.install ? *offer.install : candidate;
  // Reported when that offer was decided: recorded without a second report.
  if (const auto pair = pair_of(next); pair && !contains(next.reported, *pair) && next.reported.size() < kMaxReported) {
    next.reported.push_back(*pair);
  }
  return store_state(std::move(next)) ? Flow::report : Flow::quiet;
}

// Proves everything again after the window, which may have stood open while the source, the record
// or the files changed. From here each refusal ends as failed instead of not_applicable, because
// the user had chosen Remove. No answer from the source gives busy; a source that is gone or
// different gives source_changed.
CleanupPass::Flow CleanupPass::accepted(const CleanupInstall& offered, InstallScope scope) {
  const SourceAnswer again = store_.import_source();
  if (!again) return finish(CleanupOutcome::failed, CleanupCode::busy);
  if (!*again || (*again)->source_id != import_->source_id) {
    return finish(CleanupOutcome::failed, CleanupCode::source_changed);
  }

  const RecordAnswer answer = port_.read_uninstall_record(scope);
  if (std::holds_alternative<NoRecord>(answer)) return finish(CleanupOutcome::failed, CleanupCode::no_install);
  if (std::holds_alternative<InvalidRecord>(answer)) return finish(CleanupOutcome::failed, CleanupCode::registry_invalid);
  if (std::holds_alternative<UnreadableRecord>(answer)) {
    return finish(CleanupOutcome::failed, CleanupCode::registry_unreadable);
  }
  const auto& record = std::get<UninstallRecord>(answer);
  if (!record_matches(offered, record)) return finish(CleanupOutcome::failed, CleanupCode::registry_mismatch);

  auto checked = port_.check_candidate(record, scope);
  if (const auto* refused = std::get_if<CandidateRefusal>(&checked)) {
    CleanupCode code = CleanupCode::busy;
    if (refused->code != 255) {
      // Narrows the refusal to a code that may be recorded: 255 stays busy, a code above
      // version_unreadable becomes ownership, and in machine scope so do the three codes listed
      // here.
      code = refused->code > kLastNotApplicableCode ? CleanupCode::ownership : static_cast<CleanupCode>(refused->code);
      if (scope == InstallScope::machine && (code == CleanupCode::uninstaller_missing ||
                                             code == CleanupCode::wide_dir || code == CleanupCode::old_version)) {
        code = CleanupCode::ownership;
      }
    }
    return finish(CleanupOutcome::failed, code);
  }
  auto& candidate = std::get<CleanupCandidate>(checked);
  const CleanupInstall& found = candidate.install;
  // The identity of the files has to match too, so another install put into the same directory
  // meanwhile is not removed. The uninstaller's identity counts only in user scope.
  const bool same_install =
      found.scope == scope && same_install_dir(found.dir_physical, offered.dir_physical, paths_) &&
      found.exe_id == offered.exe_id && (scope == InstallScope::machine || found.uninstaller_id == offered.uninstaller_id);
  if (!same_install) return finish(CleanupOutcome::failed, CleanupCode::ownership);
  if (scope == InstallScope::user && !above_last_old(candidate.version)) {
    return finish(CleanupOutcome::failed, CleanupCode::old_version);
  }
  switch (port_.probe_running(found.dir_physical)) {
    case 0: break;
    case 1: return finish(CleanupOutcome::failed, CleanupCode::running);
    default: return finish(CleanupOutcome::failed, CleanupCode::check_failed);
  }

  if (scope == InstallScope::machine) {
    // The shortcut is rewritten and then checked, so the user is not sent to remove the old build
    // while the Start menu still opens it.
    if (port_.rewrite_shortcut() != 255 || !shortcut_ok(port_.check_shortcut())) {
      return finish(CleanupOutcome::failed, CleanupCode::shortcut_failed);
    }
    return hand_off();
  }
  if (!shortcut_ok(port_.check_shortcut())) return finish(CleanupOutcome::failed, CleanupCode::shortcut_failed);
  return silent_removal(std::move(candidate), /*accepted_removal=*/true);
}

CleanupPass::Flow CleanupPass::hand_off() {
  CleanupState next = transition(*state_, CleanupOutcome::handed_off, std::nullopt);
  // Written before the settings page opens, so that a later pass looks for the removal the user makes there.
  if (!store_.write_state(next).written()) return finish(CleanupOutcome::failed, CleanupCode::state_write);
  state_ = std::move(next);
  // If the page does not open, finish replaces handed_off with failed and clears the install kept
  // in the offer, so settle_handed_off does not wait for a removal.
  if (port_.open_apps_settings() != 255) return finish(CleanupOutcome::failed, CleanupCode::settings_open_failed);
  return Flow::report;
}

// Runs the uninstaller and records how it ended. Machine scope is refused, since there the user
// removes the build. What counts as removed is the look at the install afterwards, not the exit
// code.
CleanupPass::Flow CleanupPass::silent_removal(CleanupCandidate candidate, bool accepted_removal) {
  if (candidate.install.scope == InstallScope::machine || !state_) return Flow::quiet;
  // Copied before the candidate, with its open files, moves into the run; the install is still
  // needed for the checks and the shortcuts below.
  const CleanupInstall install = candidate.install;
  Recorder recorder(*this, install);
  const UninstallRun run = port_.run_uninstaller(std::move(candidate), recorder);
  // The first record could not be written, so nothing was started and the state is unchanged.
  // After an accepted offer the user's choice still gets an outcome; a silent run just ends.
  if (recorder.stopped()) {
    return accepted_removal ? finish(CleanupOutcome::failed, CleanupCode::state_write) : Flow::quiet;
  }

  CleanupState next = *state_;
  bool stored = true;
  switch (run.kind) {
    case uninstall_run::kEndedWithoutCode:
    case uninstall_run::kEnded: {
      const FlagAnswer installed = port_.still_installed(install);
      if (installed.code != 0) break;  // the running record stays: a later pass probes it
      next.running.reset();
      if (installed.value) {
        // Exit code 5 with the build still there gives exit_code; 0, or an unreadable code, gives
        // not_removed. With the build gone it is removed whatever the code was, but the
        // uninstaller is cleaned up only after a known 0 and a stored state.
        const bool exit_code = run.kind == uninstall_run::kEnded && run.value != 0;
        stored = store_state(record_failure(next, exit_code ? CleanupCode::exit_code : CleanupCode::not_removed));
      } else {
        stored = store_state(transition(next, CleanupOutcome::removed, std::nullopt));
        if (stored && run.kind == uninstall_run::kEnded && run.value == 0) port_.remove_uninstaller(install);
      }
      break;
    }
    case uninstall_run::kStillRunning:
      // The process is left running; a later pass probes it and settles it.
      if (next.running) next.running->timed_out = true;
      // A silent run keeps its outcome and only reports the timeout. The failure is counted later,
      // when settle_attempt finds the process gone and the build still installed, so one attempt
      // is not counted twice.
      if (accepted_removal) {
        stored = store_state(transition(next, CleanupOutcome::failed, CleanupCode::timeout));
      } else {
        stored = store_state(std::move(next));
        to_report_.push_back({ReportOutcome::failed, CleanupCode::timeout});
      }
      break;
    case uninstall_run::kNotStarted:
      next.running.reset();
      stored = store_state(record_failure(next, not_started_code(run.value)));
      break;
    default:
      // The wait failed, so the process may still run. The copy with its changes is not used: the
      // running record stays in the stored state for a later pass to probe.
      if (accepted_removal) {
        stored = finish(CleanupOutcome::failed, CleanupCode::no_process) == Flow::report;
      } else {
        to_report_.push_back({ReportOutcome::failed, CleanupCode::no_process});
      }
      break;
  }
  // Done for every kind of end, a failed one included.
  rewrite_after_removal(install);
  return stored ? Flow::report : Flow::quiet;
}

// ---- the terms ----

bool CleanupPass::store_state(CleanupState next) {
  if (!store_.write_state(next).written()) {
    VQ_WARN(kLogTarget, "electron cleanup: the state could not be written; the pass ends");
    return false;
  }
  state_ = std::move(next);
  return true;
}

CleanupPass::Flow CleanupPass::finish(CleanupOutcome outcome, std::optional<CleanupCode> code) {
  if (!state_) return Flow::quiet;
  return store_state(transition(*state_, outcome, code)) ? Flow::report : Flow::quiet;
}

// Builds the next state without storing it. A code is kept only for failed, gave_up and
// not_applicable, so the pair stays one that the lists allow.
CleanupState CleanupPass::transition(const CleanupState& from, CleanupOutcome outcome,
                                     std::optional<CleanupCode> code) const {
  CleanupState next = from;
  const bool with_code = outcome == CleanupOutcome::failed || outcome == CleanupOutcome::gave_up ||
                         outcome == CleanupOutcome::not_applicable;
  next.outcome = outcome;
  next.code = with_code ? code : std::nullopt;
  // The offers follow only when this state showed a window; a silent removal leaves them alone. A
  // handed-off offer keeps its own copy of the install, so settle_handed_off can look for it even
  // after the import has changed.
  if (next.install && next.offered) {
    for (CleanupOffer& offer : next.offers) {
      if (!offer_matches(offer, *next.install, paths_)) continue;
      offer.outcome = outcome;
      offer.code = next.code;
      if (outcome == CleanupOutcome::handed_off) {
        offer.install = next.install;
      } else {
        offer.install.reset();
      }
    }
  }
  return next;
}

// Outside the bridge route, or in machine scope, the first failure is final; a state without a
// route counts as such too, because an empty optional differs from bridge. Otherwise the count
// goes up by one, capped at kMaxFailures: below the limit the result is failed and can be retried,
// at the limit it is gave_up with the same code.
CleanupState CleanupPass::record_failure(const CleanupState& from, CleanupCode code) const {
  const bool final = from.route != CleanupRoute::bridge || (from.install && from.install->scope == InstallScope::machine);
  if (final) return transition(from, CleanupOutcome::failed, code);
  CleanupState counted = from;
  counted.failures = static_cast<std::uint8_t>(std::min<unsigned>(from.failures + 1u, kMaxFailures));
  if (counted.failures < kMaxFailures) return transition(counted, CleanupOutcome::failed, code);
  VQ_WARN(kLogTarget, "electron cleanup: the silent removal failed too often; gave up");
  return transition(counted, CleanupOutcome::gave_up, code);
}

void CleanupPass::shortcut_migration() {
  if (!state_ || state_->outcome == CleanupOutcome::handed_off || !state_->install) return;
  // Only proven absence moves the shortcuts; with an unknown answer the old build may still be
  // there and in use. Handed-off installs are left to settle_handed_off.
  if (port_.probe_old_exe(state_->install->dir_physical) == Presence::absent) port_.migrate_shortcuts(*state_->install);
}

void CleanupPass::rewrite_after_removal(const CleanupInstall& install) {
  if (const std::uint8_t rewritten = port_.rewrite_shortcut(); rewritten != 255) shortcut_result_ = rewritten;
  port_.migrate_shortcuts(install);
}

bool CleanupPass::shortcut_failed() const {
  return shortcut_result_ != kShortcutNotAsked && shortcut_result_ != 255;
}

bool CleanupPass::same_path(const std::optional<std::string>& a, const std::optional<std::string>& b) const {
  // Two absent paths are equal, one absent path matches nothing.
  if (!a || !b) return !a && !b;
  return paths_.paths_equal(*a, *b);
}

bool CleanupPass::record_matches(const CleanupInstall& install, const UninstallRecord& record) const {
  if (!paths_.paths_equal(install.dir_text, record.install_location)) return false;
  // A machine-scope install keeps no uninstaller (the user removes it from the apps list), so only its
  // directory can be held against the record.
  if (install.scope == InstallScope::machine) return true;
  return same_path(install.uninstaller, paths_.split_command_line(record.uninstall_string));
}

// Sends the state's pair, the queued pairs and a shortcut failure, each pair at most once per
// state, and answers whether one was lost. Without a source id or a route no report can be built,
// so it sends nothing and answers false.
bool CleanupPass::report() {
  if (!state_ || !state_->source_id || !state_->route) return false;
  std::vector<ReportPair> items;
  if (const auto pair = pair_of(*state_)) items.push_back(*pair);
  items.insert(items.end(), to_report_.begin(), to_report_.end());
  to_report_.clear();
  if (shortcut_failed()) items.push_back({ReportOutcome::failed, CleanupCode::shortcut_failed});

  std::vector<ReportPair> recorded = state_->reported;
  std::vector<ReportPair> handled;
  bool lost = false;
  for (const ReportPair& item : items) {
    // Skips pairs that an earlier pass recorded and repeats within this call, such as a failure
    // that is both the state's outcome and in the queue.
    if (contains(state_->reported, item) || contains(handled, item)) continue;
    handled.push_back(item);
    reported_.push_back(item);
    const CleanupReport report{
        .source_id = *state_->source_id,
        .route = *state_->route,
        .scope = state_->install ? std::optional<InstallScope>(state_->install->scope) : report_scope_,
        .outcome = item.outcome,
        .code = item.code,
        .failures = state_->failures,
    };
    // 1 records the pair, 2 drops it without counting it as lost, and any other answer loses it.
    // Without a reporter each pair counts as lost, which also keeps with_source from replacing an
    // old import's state.
    const std::uint8_t answer = reporter_ ? reporter_(report) : 0;
    if (answer == 1) {
      if (recorded.size() < kMaxReported) recorded.push_back(item);
    } else if (answer != 2) {
      lost = true;
    }
  }
  // Written once after the loop and only on a change. If this write fails, the reports have still
  // gone out, and a later pass may send them again.
  if (recorded != state_->reported) {
    CleanupState next = *state_;
    next.reported = std::move(recorded);
    (void)store_state(std::move(next));
  }
  return lost;
}

// Builds the store and the pass for a single run; both end with the call, so the port and the path
// form need to live only that long.
std::vector<ReportPair> run_pass(const std::filesystem::path& dir, import::txn::context::ImportEnv env,
                                 const CleanupPort& port, Reporter reporter, const updater::nsis::PathForm& paths) {
  FileStateStore store(dir, std::move(env));
  CleanupPass pass(dir, store, port, std::move(reporter), paths);
  return pass.run();
}

}  // namespace desktop_core::app::electron_cleanup::run

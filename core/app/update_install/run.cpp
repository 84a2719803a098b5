// One install is one task: install_task runs run_install as a child task and turns its outcome (or its panic) into
// the end of the install. The run admits the install, closes the attempt the start left waiting when it may, takes
// the staged candidate, pauses the app, records the attempt and launches the installer (or swaps in place).

#include <type_traits>
#include <utility>

#include "core/app/update_install/flow.hpp"
#include "core/log/log.hpp"
#include "core/rt/spawn.hpp"
#include "core/updater/intent/classify.hpp"

namespace desktop_core::app::update_install {

namespace asio = boost::asio;
namespace ls = store::launch_state;
namespace intent = updater::intent;
namespace um = updater::machine;
using lifecycle::ExitWatch;
using lifecycle::WatchFlag;

namespace {

// The detail of an outcome that gives the updater nothing to finish: install_task calls
// finish_install only for another value, which it casts to InstallEnd.
constexpr std::uint8_t kNoDetail = 255;

// Runs `job` on the blocking pool (inline without one) and answers its value, or why it gave none.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, rt::TaskEnd>> blocking(const RuntimeHandle& runtime, F job) {
  // The answer can have two layers: the outer one says whether the job returned at all, the inner
  // one is the job's own result. A job that answers an expected must therefore be tested twice by
  // its caller, as verify_candidate does.
  if (runtime.blocking) {
    auto running = rt::spawn_blocking(*runtime.blocking, std::move(job));
    co_return co_await std::move(running);
  }
  // Without a pool an exception from the job would unwind into the awaiting coroutine. Turned into
  // TaskEnd::panicked, it reaches the callers as an error value, just as a missing value from the
  // pool does.
  try {
    if constexpr (std::is_void_v<R>) {
      job();
      co_return std::expected<void, rt::TaskEnd>();
    } else {
      co_return job();
    }
  } catch (...) {
    co_return std::unexpected(rt::TaskEnd::panicked);
  }
}

// The answer of the sleep is dropped, so callers look at the cut flag again after the pause where
// it matters.
asio::awaitable<void> pause(const InstallFlow& flow, rt::Duration d) {
  auto sleeping = flow.ports().clock->sleep_for(d);
  (void)co_await std::move(sleeping);
}

// The class the settlement closes an attempt of this process with: never handed off, or handed off and failed.
intent::AttemptClass failure_class(const ls::InstallIntent& record) {
  return record.state == ls::IntentPhase::handed_off ? intent::AttemptClass::launch_failed
                                                     : intent::AttemptClass::not_applied;
}

asio::awaitable<bool> settle_blocking(const InstallFlow& flow, ls::InstallIntent record,
                                      intent::AttemptClass attempt_class, intent::ReportSink sink,
                                      intent::ReportAdmission admission) {
  // The job owns the record and the admission, but the sink may hold a bare owner pointer. The
  // caller keeps that owner alive until this await has ended.
  auto job = [attempts = flow.ports().attempt_sink, record = std::move(record), attempt_class, sink,
              admission = std::move(admission)] { return attempts->settle(record, attempt_class, sink, admission); };
  auto settling = blocking(flow.runtime(), std::move(job));
  const std::expected<bool, rt::TaskEnd> settled = co_await std::move(settling);
  // A job that gave no value counts as not settled, so the attempt is treated as still open.
  co_return settled.value_or(false);
}

// Step 2: the attempt the start left waiting. Answers whether the run goes on.
asio::awaitable<bool> close_waiting_attempt(std::shared_ptr<InstallFlow> flow, std::shared_ptr<ExitWatch> watch) {
  const FlowPorts& ports = flow->ports();
  // A user install gives the launch state 15 s to become readable; an exit install waits as long as it is not cut.
  std::optional<rt::Instant> deadline;
  // The deadline is tested only after a busy read, so the state is read at least once. With the 15
  // s bound, a busy read at 14 s is retried and one at 15 s ends the run as held. An exit install
  // has no deadline and leaves this loop through the cut flag or a readable state.
  if (watch->kind() == kNoKind) deadline = rt::saturating_add(ports.clock->now(), kWaitingAttemptBound);
  for (;;) {
    if (watch->is(WatchFlag::cut)) co_return false;
    const AttemptRead stored = ports.attempts->read();
    if (stored.kind == AttemptRead::Kind::busy) {
      if (deadline && ports.clock->now() >= *deadline) {
        VQ_INFO(kLogTarget, "updater: the launch state stayed busy; the waiting attempt stays", {"code", "store_busy"});
        co_return false;
      }
      co_await pause(*flow, kStoreRetry);
      continue;
    }
    // No stored attempt, or one that is settled already, leaves nothing to close, and the install
    // goes on.
    if (stored.kind == AttemptRead::Kind::none || stored.record->state == ls::IntentPhase::settled) co_return true;
    const ls::InstallIntent& record = *stored.record;
    // An attempt that has not expired may still be under way, so the new install must not write
    // its own record over it. The run ends as held.
    if (!waiting_attempt_expired(*flow, record)) {
      VQ_INFO(kLogTarget, "updater: an earlier attempt is not settled yet", {"code", "attempt_open"});
      co_return false;
    }
    AttemptSink& sink = *ports.attempt_sink;
    if (sink.delivers_no_reports()) {
      VQ_INFO(kLogTarget, "updater: no delivery in this process; the waiting attempt closes on the next start",
              {"code", "settle_deferred"});
      co_return false;
    }
    // With the analytics off no outbox owner runs, and none is needed: the settlement goes without an event.
    const bool off = sink.analytics_off();
    std::shared_ptr<intent::OutboxOwner> owner;
    // With analytics on, a settlement needs a running owner to take its event. Without one the
    // attempt stays open rather than being closed with its report lost.
    if (!off) {
      owner = sink.outbox_owner();
      if (!owner) {
        VQ_WARN(kLogTarget, "updater: no outbox owner runs; the waiting attempt closes on the next start",
                {"code", "settle_deferred"});
        co_return false;
      }
    }
    // Set once an earlier settlement had its report accepted. A retry in the same process then
    // settles as QueuedAlready, so the same attempt is not reported twice.
    bool queued_already = false;
    {
      const LockedFlowState state = flow->lock_state();
      queued_already = state->report_admitted;
    }
    intent::ReportSink report = intent::AnalyticsOff{};
    if (!off) report = queued_already ? intent::ReportSink(intent::QueuedAlready{}) : intent::ReportSink(owner.get());
    // The owner's acceptance marks the watch and the state, unless the install was withdrawn meanwhile.
    intent::ReportAdmission admission = [weak = std::weak_ptr<InstallFlow>(flow), watch] {
      const std::shared_ptr<InstallFlow> held = weak.lock();
      if (!held) return false;
      const LockedFlowState state = held->lock_state();
      if (watch->is(WatchFlag::cut)) return false;
      watch->set(WatchFlag::admitted);
      state->report_admitted = true;
      return true;
    };
    const intent::AttemptClass attempt_class =
        intent::classify_attempt(record, ports.running_version->fmt(), ports.wall->now_ms());
    // The owner is kept alive by `owner` while the settlement runs.
    auto settling = settle_blocking(*flow, record, attempt_class, report, std::move(admission));
    const bool settled = co_await std::move(settling);
    bool cut = false;
    {
      // The cut is read under the lock the admission also takes, and only after the settlement has
      // returned, so a withdrawal during the settlement is seen.
      const LockedFlowState state = flow->lock_state();
      cut = watch->is(WatchFlag::cut);
    }
    // The admitted value in the log tells whether the report had been accepted before the close
    // failed. If it had, report_admitted stays set for a later try.
    if (!settled) {
      VQ_WARN(kLogTarget, "updater: the waiting attempt stays open; the next start closes it",
              {"code", "reclose"}, {"admitted", watch->is(WatchFlag::admitted)});
      co_return false;
    }
    VQ_INFO(kLogTarget, "updater: the start's waiting attempt is settled", {"code", "reclosed"});
    // The old attempt is closed either way, but an install withdrawn meanwhile must not go on. It
    // ends as held.
    co_return !cut;
  }
}

}  // namespace

// Checks the staged candidate on the pool and answers no value when it may be installed.
// run_install calls it before and after the pause and turns a failure into the changed result.
asio::awaitable<std::optional<um::FailureStage>> verify_candidate(const InstallFlow& flow,
                                                                 std::shared_ptr<um::InstallerBackend> backend,
                                                                 updater::nsis::CandidateToken candidate) {
  auto job = [backend = std::move(backend), candidate = std::move(candidate)] { return backend->verify(candidate); };
  auto verifying = blocking(flow.runtime(), std::move(job));
  const auto verified = co_await std::move(verifying);
  // No return from the check counts as a changed candidate: without a positive answer nothing is
  // installed.
  if (!verified) co_return um::FailureStage::of(um::FailureStage::Tag::changed);
  if (!*verified) co_return verified->error();
  co_return std::nullopt;
}

// Launches on the pool and sorts the answer into three cases: launched, failed with a stage, or no
// answer. The watch goes along as the gate the backend gets for the launch.
asio::awaitable<ApplyResult> apply_candidate(const InstallFlow& flow, std::shared_ptr<um::InstallerBackend> backend,
                                             updater::nsis::CandidateToken candidate,
                                             std::shared_ptr<ExitWatch> gate, bool no_restart) {
  auto job = [backend = std::move(backend), candidate = std::move(candidate), gate = std::move(gate), no_restart] {
    return backend->launch(candidate, *gate, no_restart);
  };
  auto launching = blocking(flow.runtime(), std::move(job));
  const auto launched = co_await std::move(launching);
  // A job without an answer may have stopped halfway through the swap, so this is kept apart from
  // a failure, where nothing was changed. end_unlaunched gives it progress 3, and the app is not
  // handed back to the user.
  if (!launched) {
    VQ_WARN(kLogTarget, "updater: the swap did not return; the app leaves without a restart",
            {"code", "apply_panicked"});
    co_return ApplyResult{};
  }
  if (!*launched) co_return ApplyResult{ApplyResult::Kind::failed, launched->error()};
  co_return ApplyResult{ApplyResult::Kind::launched, {}};
}

asio::awaitable<bool> record_attempt(const InstallFlow& flow, std::string_view stage, ls::InstallIntent record) {
  // The stage is captured as a view, so its text must outlive the pool job. The callers in this
  // flow pass string literals.
  auto job = [attempts = flow.ports().attempts, stage, record = std::move(record)] {
    return attempts->write(stage, record).has_value();
  };
  auto writing = blocking(flow.runtime(), std::move(job));
  const std::expected<bool, rt::TaskEnd> written = co_await std::move(writing);
  // A refused write and a job that did not return give the same false, and run_install launches no
  // installer after it.
  if (written.value_or(false)) co_return true;
  VQ_WARN(kLogTarget, "updater: the update attempt could not be recorded", {"code", stage});
  co_return false;
}

// Closes an attempt this process recorded but did not carry through. Its admission accepts without
// looking at the watch, since the attempt has to be closed even when the install was cut.
asio::awaitable<void> settle_refused_attempt(const InstallFlow& flow, ls::InstallIntent record) {
  AttemptSink& sink = *flow.ports().attempt_sink;
  // The class depends on the record's phase, so it is taken before the record is moved into the
  // settlement.
  const intent::AttemptClass attempt_class = failure_class(record);
  if (sink.analytics_off()) {
    auto settling =
        settle_blocking(flow, std::move(record), attempt_class, intent::AnalyticsOff{}, [] { return true; });
    (void)co_await std::move(settling);
    co_return;
  }
  // The local pointer keeps the owner alive while the settlement below uses its bare address.
  const std::shared_ptr<intent::OutboxOwner> owner = sink.outbox_owner();
  if (!owner) {
    VQ_WARN(kLogTarget, "updater: no outbox owner runs; the refused attempt closes on the next start",
            {"code", "settle_deferred"});
    co_return;
  }
  auto settling = settle_blocking(flow, std::move(record), attempt_class, owner.get(), [] { return true; });
  if (!co_await std::move(settling)) {
    VQ_WARN(kLogTarget, "updater: the refused attempt stays open; the next start closes it", {"code", "settle"});
  }
}

// Ends an install whose launch failed before the swap: the attempt is settled first, then the
// candidate is discarded unless it had changed. The result has progress 1, so install_task can
// give the paused app back.
asio::awaitable<InstallOutcome> report_install_failure(const InstallFlow& flow,
                                                       std::shared_ptr<um::InstallerBackend> backend,
                                                       updater::nsis::CandidateToken candidate,
                                                       um::FailureStage stage, ls::InstallIntent record) {
  const std::string_view name = stage.name();
  VQ_WARN(kLogTarget, "updater: the install failed before the swap; nothing was changed", {"code", name});
  auto settling = settle_refused_attempt(flow, std::move(record));
  co_await std::move(settling);
  // A changed candidate is not discarded here; detail 11 passes the matter to the updater through
  // finish_install.
  if (stage.tag == um::FailureStage::Tag::changed) co_return InstallOutcome{1, InstallResult::changed, 11};
  auto job = [backend = std::move(backend), candidate = std::move(candidate)] { backend->discard(candidate); };
  auto discarding = blocking(flow.runtime(), std::move(job));
  if (!co_await std::move(discarding)) {
    VQ_WARN(kLogTarget, "updater: the candidate stays", {"code", "discard_panicked"});
  }
  // The detail is 0 when the stage is named swap_location and 9 for the other stages that get this
  // far. install_task hands it to the updater as an InstallEnd.
  co_return InstallOutcome{1, InstallResult::failed, static_cast<std::uint8_t>(name == "swap_location" ? 0 : 9)};
}

namespace {

// A launch that did not start the new version: no return decides 2, a failure decides 1 and is reported with the
// attempt as it was last recorded.
asio::awaitable<InstallOutcome> end_unlaunched(const InstallFlow& flow, std::shared_ptr<um::InstallerBackend> backend,
                                               updater::nsis::CandidateToken candidate, ExitWatch& watch,
                                               const ApplyResult& applied, ls::InstallIntent record) {
  // Nothing is settled or discarded here, because it is unknown how far the swap got. The recorded
  // attempt stays as it was last written.
  if (applied.kind == ApplyResult::Kind::no_return) {
    watch.decide_once(2);
    co_return InstallOutcome{3, InstallResult::failed, kNoDetail};
  }
  // The decision is set before the settlement and the discard, so it does not wait for their pool
  // jobs.
  watch.decide_once(1);
  auto reporting = report_install_failure(flow, std::move(backend), std::move(candidate), applied.stage,
                                          std::move(record));
  co_return co_await std::move(reporting);
}

}  // namespace

// The first value of each outcome is the progress install_task acts on: 0 before the app is
// paused, 1 after it, 2 with the new version launched or in place, 3 when the launch gave no
// answer. The watch flags are set along the way so that a panic can be mapped to the same steps.
asio::awaitable<InstallOutcome> run_install(std::shared_ptr<InstallFlow> flow, std::shared_ptr<ExitWatch> watch) {
  const FlowPorts& ports = flow->ports();

  // 1. Admission: a preset version was admitted already; otherwise admit again while the launch state is written.
  util::version::Version version;
  if (watch->preset_version()) {
    version = *watch->preset_version();
  } else {
    // Only store_busy is worth waiting for; another refusal ends the run at once as not_ready. The
    // cut flag is tested before each try, so a withdrawn install does not keep polling.
    for (;;) {
      if (watch->is(WatchFlag::cut)) co_return InstallOutcome{0, InstallResult::not_ready, kNoDetail};
      const std::expected<util::version::Version, Refusal> admitted = flow->admit_install();
      if (admitted) {
        version = *admitted;
        break;
      }
      if (admitted.error() != Refusal::store_busy) co_return InstallOutcome{0, InstallResult::not_ready, kNoDetail};
      co_await pause(*flow, kStoreRetry);
    }
  }

  // 2. The start's waiting attempt.
  if (ports.waiting_attempt_id) {
    // This must come before the new attempt is recorded in step 7, since the launch state read
    // here still holds the old one.
    auto closing = close_waiting_attempt(flow, watch);
    if (!co_await std::move(closing)) co_return InstallOutcome{0, InstallResult::held, kNoDetail};
  }

  // 3. The candidate.
  const std::optional<um::ReadyUpdate> taken = ports.updater->take_for_install(version);
  // Nothing was taken from the updater, so the outcome carries no detail and finish_install is not
  // called.
  if (!taken) {
    VQ_INFO(kLogTarget, "updater: the update is no longer ready; not installing", {"code", "changed"});
    co_return InstallOutcome{0, InstallResult::changed, kNoDetail};
  }
  // From here on, an ending with progress 0 or 1 carries a detail, so that the updater hears that
  // the taken candidate is free again. The flag lets install_task do the same after a panic.
  watch->set(WatchFlag::candidate_taken);
  const std::shared_ptr<um::InstallerBackend> backend = ports.updater->installer();
  if (!backend || !ports.running_version) co_return InstallOutcome{0, InstallResult::failed, 8};
  const updater::nsis::CandidateToken& candidate = taken->candidate;

  // 4. First check.
  auto first_check = verify_candidate(*flow, backend, candidate);
  if (const std::optional<um::FailureStage> failed = co_await std::move(first_check)) {
    VQ_INFO(kLogTarget, "updater: the candidate changed; not installing", {"code", failed->name()});
    co_return InstallOutcome{0, InstallResult::changed, 11};
  }
  if (watch->is(WatchFlag::cut)) co_return InstallOutcome{0, InstallResult::changed, 8};

  // 5. Begin: the session ends and the app's services pause; a user install gives them 2 s more.
  ports.exit_flags->set_exit_after_install(true);
  watch->set(WatchFlag::begun);
  VQ_INFO(kLogTarget, "updater: the install begins", {"code", "install_begun"});
  auto pausing = ports.session->pause_for_install();
  co_await std::move(pausing);
  if (watch->kind() == kNoKind) co_await pause(*flow, kUserInstallPause);

  // 6. Second check.
  if (watch->is(WatchFlag::cut)) co_return InstallOutcome{1, InstallResult::changed, 8};
  // The first check no longer vouches for the files once the pause is over, so they are verified
  // again close to the launch.
  auto second_check = verify_candidate(*flow, backend, candidate);
  if (const std::optional<um::FailureStage> failed = co_await std::move(second_check)) {
    VQ_INFO(kLogTarget, "updater: the candidate changed during the pause; not installing", {"code", failed->name()});
    co_return InstallOutcome{1, InstallResult::changed, 11};
  }
  if (watch->is(WatchFlag::cut)) co_return InstallOutcome{1, InstallResult::changed, 8};

  // 7. The attempt, prepared.
  const std::expected<std::string, std::uint32_t> id = util::ids::new_uuid_v4(*ports.random);
  if (!id) {
    VQ_WARN(kLogTarget, "updater: no attempt id; not installing", {"code", "attempt_id"});
    co_return InstallOutcome{1, InstallResult::failed, 8};
  }
  ls::InstallIntent prepared;
  prepared.attempt_id = *id;
  prepared.from = ports.running_version->fmt();
  prepared.to = version.fmt();
  prepared.state = ls::IntentPhase::prepared;
  // The prepared record must be stored before anything is launched. Otherwise a process that dies
  // during the launch would leave no trace for the next start to settle.
  auto preparing = record_attempt(*flow, "prepared", prepared);
  if (!co_await std::move(preparing)) co_return InstallOutcome{1, InstallResult::failed, 8};

  // 8. The launch. An install that belongs to an exit leaves without a restart.
  const bool no_restart = watch->kind() != kNoKind;
  if (backend->available()) {
    // The installer hands the process over: the attempt is handed off before it can start.
    watch->set(WatchFlag::hand_over_first);
    const ls::InstallIntent handed = intent::mark_handed_off(prepared, ports.wall->now_ms());
    auto handing = record_attempt(*flow, "handed_off", handed);
    // The installer has not started, so the attempt is settled from the prepared record, which
    // failure_class maps to not_applied instead of launch_failed.
    if (!co_await std::move(handing)) {
      auto settling = settle_refused_attempt(*flow, prepared);
      co_await std::move(settling);
      co_return InstallOutcome{1, InstallResult::failed, 8};
    }
    auto applying = apply_candidate(*flow, backend, candidate, watch, no_restart);
    const ApplyResult applied = co_await std::move(applying);
    if (applied.kind == ApplyResult::Kind::launched) {
      // Set straight after the launch, so that a panic in a later step still counts as a started
      // install.
      watch->set(WatchFlag::launched);
      watch->decide_once(0);
      VQ_INFO(kLogTarget, "updater: the installer runs", {"code", "launched"});
      co_return InstallOutcome{2, InstallResult::started, kNoDetail};
    }
    // The handed-off record goes along, so a failed launch is settled as launch_failed. The
    // in-place branch passes the prepared one, which gives not_applied.
    auto ending = end_unlaunched(*flow, backend, candidate, *watch, applied, handed);
    co_return co_await std::move(ending);
  }
  // An in-place swap: the new version is in place before the hand-off is written.
  auto applying = apply_candidate(*flow, backend, candidate, watch, no_restart);
  const ApplyResult applied = co_await std::move(applying);
  if (applied.kind == ApplyResult::Kind::launched) {
    watch->set(WatchFlag::launched);
    // The new version is already in place, so a failed write changes nothing about the outcome;
    // record_attempt logs it.
    auto handing = record_attempt(*flow, "handed_off", intent::mark_handed_off(prepared, ports.wall->now_ms()));
    (void)co_await std::move(handing);
    watch->decide_once(0);
    VQ_INFO(kLogTarget, "updater: the new version is in place", {"code", "swapped"});
    co_return InstallOutcome{2, InstallResult::started, kNoDetail};
  }
  auto ending = end_unlaunched(*flow, backend, candidate, *watch, applied, prepared);
  co_return co_await std::move(ending);
}

// Settles which exit kind this install hands over, if it hands over one, and marks it in the same
// locked step. handed_back makes the hand-over happen once: a later call gets kNoKind.
std::uint8_t settle_exit_kind(InstallFlow& flow, ExitWatch& watch, std::uint8_t kind) {
  const LockedFlowState state = flow.lock_state();
  if (state->handed_back) return kNoKind;
  // An install without a kind of its own takes over the one an exit left waiting, and the exchange
  // empties the slot so it is not used twice.
  if (kind == kNoKind) kind = std::exchange(state->pending_kind, kNoKind);
  // For a withdrawn install kind 1 becomes 0 and kind 2 becomes 4; the others stay. A user install
  // swapped in place and then cut thus leaves with 0 instead of 1.
  if (watch.is(WatchFlag::cut)) {
    if (kind == 1) kind = 0;
    if (kind == 2) kind = 4;
  }
  if (kind != kNoKind) {
    state->handed_back = true;
    state->finalise_native = true;
  }
  return kind;
}

// Answers whether the paused app may be given back, and marks the hand-back as pending. It repeats
// the tests of install_task because an exit may have arrived since they were made.
bool note_hand_back(InstallFlow& flow, ExitWatch& watch, bool flag) {
  if (watch.kind() != kNoKind || flow.ports().exit_flags->closing()) return false;
  const LockedFlowState state = flow.lock_state();
  if (state->handed_back || state->pending_kind != kNoKind || !flag || watch.is(WatchFlag::cut)) return false;
  state->hand_back_pending = true;
  return true;
}

asio::awaitable<InstallOutcome> install_task(std::shared_ptr<InstallFlow> flow, std::shared_ptr<ExitWatch> watch) {
  const FlowPorts& ports = flow->ports();

  // 1-2. The run as a child task; its panic becomes an outcome from the flags it had set.
  const rt::PanicNote note{kLogTarget, "updater: the install did not finish", {{"code", "install_panicked"}}};
  // As a child task the run cannot take this task down with it: an exception arrives as a TaskEnd,
  // and the steps below still free the flow and publish an end.
  rt::JoinHandle<InstallOutcome> child = rt::spawn(ports.runtime.executor, run_install(flow, watch), note);
  auto joining = child.join();
  const std::expected<InstallOutcome, rt::TaskEnd> ran = co_await std::move(joining);
  InstallOutcome outcome;
  if (ran) {
    outcome = *ran;
  } else {
    (void)watch->close_gate();
    // The flags stand in for the lost outcome. With launched set the result is started; otherwise
    // begun gives progress 1 or 0, and candidate_taken gives detail 11 or none.
    if (watch->is(WatchFlag::launched)) {
      watch->decide_once(0);
      outcome = InstallOutcome{2, InstallResult::started, kNoDetail};
    } else {
      outcome = InstallOutcome{static_cast<std::uint8_t>(watch->is(WatchFlag::begun) ? 1 : 0), InstallResult::failed,
                               static_cast<std::uint8_t>(watch->is(WatchFlag::candidate_taken) ? 11 : kNoDetail)};
    }
  }

  // 3. The exit kind to hand over. A user install that reached the installer leaves: through an installer that
  // hands the process over as a plain exit, after an in-place swap as a restart into the new version.
  std::uint8_t kind = watch->kind();
  if (outcome.progress == 2 && kind == kNoKind) kind = watch->is(WatchFlag::hand_over_first) ? 0 : 1;
  // After a launch without an answer the app cannot go on running on files that may be half
  // replaced, so a user install leaves with kind 0.
  if (outcome.progress == 3 && kind == kNoKind) kind = 0;
  kind = settle_exit_kind(*flow, *watch, kind);
  if (kind != kNoKind) request_exit(*flow, kind);

  // 4-5. An install that stopped: the updater hears its end and a paused app is given back.
  if (outcome.progress < 2) {
    bool end_update = false;
    if (outcome.progress == 1 && watch->kind() == kNoKind && !ports.exit_flags->closing()) {
      // An exit that is waiting or already handed over will end the app, so exit_after_install
      // keeps its value then, and no session is handed back.
      const LockedFlowState state = flow->lock_state();
      end_update = !state->handed_back && state->pending_kind == kNoKind && !watch->is(WatchFlag::cut);
    }
    if (end_update) effects::run_effect("end_update", [&] { ports.exit_flags->set_exit_after_install(false); });
    if (outcome.detail != kNoDetail) {
      effects::run_effect("end_install",
                          [&] { ports.updater->finish_install(static_cast<um::InstallEnd>(outcome.detail)); });
    }
    if (end_update && note_hand_back(*flow, *watch, true)) {
      // The job holds its own reference to the session, so the session outlives a hand-back that
      // is still running on the pool.
      auto job = [session = ports.session] { session->hand_back(); };
      auto handing = blocking(ports.runtime, std::move(job));
      (void)co_await std::move(handing);
      const std::string language = flow->language();
      effects::run_effect("notice", [&] {
        ports.notices->show(effects::NoticeRequest{effects::NoticeRequest::Kind::install_cancelled, {}, {}}, language);
      });
    }
    effects::run_effect("refresh", [&] {
      if (ports.refresh) ports.refresh();
    });
  }

  // 6. The install is over: the first exit that waited for it goes on now.
  std::uint8_t pending = kNoKind;
  {
    const LockedFlowState state = flow->lock_state();
    // Only this install's own entry is cleared; if current already points to another watch, that
    // one stays.
    if (state->current == watch) {
      state->current.reset();
      state->hand_back_pending = false;
    }
    // An exit may have stored its kind after step 3 looked. It is taken under the same lock that
    // clears current, and the request itself goes out once the lock is released.
    if (!state->handed_back) {
      pending = std::exchange(state->pending_kind, kNoKind);
      if (pending != kNoKind) {
        state->handed_back = true;
        state->finalise_native = true;
      }
    }
  }
  if (pending != kNoKind) request_exit(*flow, pending);

  // 7. The end code.
  watch->publish_end(end_code(outcome));
  co_return outcome;
}

namespace {

asio::awaitable<InstallResult> install_end(std::shared_ptr<InstallFlow> flow, std::shared_ptr<ExitWatch> watch) {
  auto task = install_task(std::move(flow), std::move(watch));
  const InstallOutcome outcome = co_await std::move(task);
  // The cast needs end_code to use the numbers of InstallResult, so the two must be changed
  // together.
  co_return static_cast<InstallResult>(end_code(outcome));
}

}  // namespace

rt::JoinHandle<InstallResult> InstallFlow::spawn_install(std::shared_ptr<ExitWatch> watch) {
  // shared_from_this keeps the flow alive for the whole task, so the flow must be owned by a
  // shared_ptr when this is called.
  return rt::spawn(ports_.runtime.executor, install_end(shared_from_this(), std::move(watch)),
                   {kLogTarget, "updater: the install task panicked"});
}

}  // namespace desktop_core::app::update_install

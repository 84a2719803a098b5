/*
 * Decides whether a ready update may be installed now, and what becomes of an exit request that
 * meets an install. ExitAdapter::request gathers the admission without the state lock, lets
 * decide_exit_request read and change the state under it, and acts on the answer once the lock is
 * released. Installs and exits meet in the state's `current` watch: an exit joins the attempt
 * attached there, attaches a new one, or is handed to the native handler. Until bind has attached
 * a flow, requests go directly to that handler.
 */
#include "core/app/update_install/flow.hpp"

#include <utility>

#include "core/app/update_install/exit.hpp"
#include "core/log/log.hpp"
#include "core/updater/intent/classify.hpp"

namespace desktop_core::app::update_install {

namespace ls = store::launch_state;
namespace intent = updater::intent;
using lifecycle::ExitWatch;

bool exit_under_way(const ExitFlags& flags, bool extra) {
  return flags.closing() || extra || flags.exit_after_install();
}

// Progress outranks the result: an outcome with progress 2 that still carries the default result
// `failed` ends as started. Progress 0 and 1 report the result as it is.
std::uint8_t end_code(const InstallOutcome& outcome) {
  if (outcome.progress == 2) return static_cast<std::uint8_t>(InstallResult::started);
  if (outcome.progress == 3) return static_cast<std::uint8_t>(InstallResult::failed);
  return static_cast<std::uint8_t>(outcome.result);
}

std::shared_ptr<InstallFlow> InstallFlow::create(FlowPorts ports) {
  return std::make_shared<InstallFlow>(std::move(ports));
}

// The mutex is not recursive: a thread that holds a LockedFlowState must let it go before it calls
// this again or calls anything that locks the state itself, such as native_state.
LockedFlowState InstallFlow::lock_state() { return LockedFlowState(std::unique_lock(state_lock_), state_); }

LockedFlowState lock_state(InstallFlow& flow) { return flow.lock_state(); }

bool InstallFlow::bind_exit_handler(std::shared_ptr<NativeExit> handler) {
  std::lock_guard guard(handler_lock_);
  if (exit_handler_) return false;
  exit_handler_ = std::move(handler);
  return true;
}

// Hands out a shared copy, so the caller uses the handler after handler_lock_ is released and
// keeps it alive meanwhile.
std::shared_ptr<NativeExit> InstallFlow::exit_handler() const {
  std::lock_guard guard(handler_lock_);
  return exit_handler_;
}

std::shared_ptr<ExitWatch> InstallFlow::user_attempt(const util::version::Version& version) {
  return ExitWatch::create(kNoKind, version);
}

// Without a running version the attempt cannot be classified and counts as not expired. Of the
// classes, just not_applied and launch_failed end the wait.
bool waiting_attempt_expired(const InstallFlow& flow, const ls::InstallIntent& record) {
  const FlowPorts& ports = flow.ports();
  if (!ports.waiting_attempt_id || *ports.waiting_attempt_id != record.attempt_id) return false;
  if (!ports.running_version) return false;
  const intent::AttemptClass found =
      intent::classify_attempt(record, ports.running_version->fmt(), ports.wall->now_ms());
  return found == intent::AttemptClass::not_applied || found == intent::AttemptClass::launch_failed;
}

// The answer is a snapshot and reserves nothing. It does not look at `current`, so two callers can
// both be admitted; whoever attaches an attempt must check `current` under the state lock first.
std::expected<util::version::Version, Refusal> InstallFlow::admit_install() {
  if (!exit_handler()) return std::unexpected(Refusal::not_ready);
  if (!ports_.running_version) return std::unexpected(Refusal::not_ready);
  if (!ports_.install_allowance || ports_.install_allowance() != 1) return std::unexpected(Refusal::not_ready);
  if (ports_.exit_flags->closing() || ports_.exit_flags->exit_after_install()) {
    return std::unexpected(Refusal::not_ready);
  }
  const AttemptRead stored = ports_.attempts->read();
  if (stored.kind == AttemptRead::Kind::busy) {
    VQ_DEBUG(kLogTarget, "updater: the launch state is being written; read again", {"code", "store_busy"});
    return std::unexpected(Refusal::store_busy);
  }
  // An unsettled record with another id than the waiting attempt's always holds the install back.
  // For an expired waiting attempt the admission merely goes on; the record is not changed here.
  if (stored.kind == AttemptRead::Kind::record && stored.record->state != ls::IntentPhase::settled) {
    if (!waiting_attempt_expired(*this, *stored.record)) {
      VQ_INFO(kLogTarget, "updater: an earlier attempt is not settled yet", {"code", "attempt_open"});
      return std::unexpected(Refusal::held);
    }
    VQ_INFO(kLogTarget, "updater: the start's waiting attempt is closed before the install",
            {"code", "start_wait_expired"});
  }
  const std::optional<updater::machine::ReadyUpdate> ready = ports_.updater->ready_update();
  if (!ready) return std::unexpected(Refusal::not_ready);
  return ready->version;
}

// Keeps busy apart from the other refusals, because decide_exit_request still starts an attempt on
// busy. not_ready and held both become the default, refused.
ExitAdmission admit_for_exit(InstallFlow& flow) {
  const std::expected<util::version::Version, Refusal> admitted = flow.admit_install();
  if (admitted) return {ExitAdmission::Kind::admitted, *admitted};
  if (admitted.error() == Refusal::store_busy) return {ExitAdmission::Kind::busy, std::nullopt};
  return {};
}

std::uint8_t installer_available(InstallFlow& flow) {
  const std::shared_ptr<updater::machine::InstallerBackend> backend = flow.ports().updater->installer();
  if (!backend) return 2;
  return backend->available() ? 1 : 0;
}

void request_exit(InstallFlow& flow, std::uint8_t kind) {
  const std::shared_ptr<NativeExit> handler = flow.exit_handler();
  if (!handler) {
    VQ_WARN(kLogTarget, "updater: no exit adapter bound; the exit is not handed over");
    return;
  }
  effects::run_effect("request_exit", [&] { handler->request(kind); });
}

// The flag is raised before the native request, so admit_install already refuses while that exit
// is being carried out.
void hand_back_exit(InstallFlow& flow, std::uint8_t kind) {
  VQ_INFO(kLogTarget, "updater: an exit came during the hand-back; it goes on at once");
  flow.ports().exit_flags->set_exit_after_install(true);
  request_exit(flow, kind);
}

// The caller holds the state lock, so checking and attaching are one step and two exit requests
// cannot both create a watch.
ExitDecision decide_exit_request(InstallFlowState& state, std::uint8_t kind, const ExitAdmission& admission,
                                 std::uint8_t availability) {
  if (state.handed_back) return {0, nullptr};
  // Tested before `current`, since the stopped install may still be attached; the exit would
  // otherwise wait for it.
  if (state.hand_back_pending) {
    state.handed_back = true;
    state.finalise_native = true;
    return {4, nullptr};
  }
  if (state.current) {
    // The first kind stays: after a restart (1), a later session end (3) leaves 1 pending but can
    // still close the gate.
    if (state.pending_kind == kNoKind) state.pending_kind = kind;
    // The session ends: an installer that hands the process over and has not started yet must not start.
    if (kind == 3 && availability == 1) (void)state.current->close_gate();
    return {1, state.current};
  }
  // Busy passes this test too: the new watch then has no version, whereas an admitted one carries
  // the version found.
  if (admission.kind == ExitAdmission::Kind::refused) {
    state.handed_back = true;
    state.finalise_native = true;
    return {3, nullptr};
  }
  state.current = ExitWatch::create(kind, admission.version);
  return {2, state.current};
}

namespace {

// Several exit requests can meet the same watch, one with answer 2 and later ones with answer 1;
// the spawned flag lets one waiter start. A user's install gets its waiter here when the first
// exit request joins it.
void start_exit_waiter(const std::shared_ptr<InstallFlow>& flow, const std::shared_ptr<ExitWatch>& watch) {
  if (!watch->set(lifecycle::WatchFlag::spawned)) return;
  if (flow->ports().exit_waiter) {
    flow->ports().exit_waiter(flow, watch);
  } else {
    (void)spawn_exit_waiter(flow, watch);
  }
}

}  // namespace

std::shared_ptr<InstallFlow> ExitAdapter::flow() const {
  std::lock_guard guard(lock_);
  return flow_;
}

bool ExitAdapter::attach(std::shared_ptr<InstallFlow> flow) {
  std::lock_guard guard(lock_);
  if (flow_) return false;
  flow_ = std::move(flow);
  return true;
}

void ExitAdapter::request(std::uint8_t kind) {
  const std::shared_ptr<InstallFlow> attached = flow();
  if (!attached) {
    // Marked before the call, so native_state already answers 1 if it is read while the native
    // handler runs.
    passed_.store(true);
    native_->request(kind);
    return;
  }
  const std::uint8_t availability = installer_available(*attached);
  ExitAdmission admission;
  // Other kinds keep the default refusal: a restart (1) with nothing attached gets answer 3 and
  // installs nothing. So does a session end (3) when the installer hands the process over
  // (availability 1), while with 0 or 2 the admission is asked. It runs before the lock is taken
  // because it reads ports and logs.
  if (kind == 0 || (kind == 3 && availability != 1)) admission = admit_for_exit(*attached);
  ExitDecision decision;
  {
    const LockedFlowState state = attached->lock_state();
    decision = decide_exit_request(*state, kind, admission, availability);
  }
  switch (decision.answer) {
    case 0:
      VQ_DEBUG(kLogTarget, "updater: an exit was handed over already; absorbed");
      return;
    case 1:
      VQ_INFO(kLogTarget, "updater: an exit request waits for the install under way");
      if (kind == 3 && availability == 1) {
        VQ_INFO(kLogTarget, "updater: the session ends; an installer not yet admitted is not launched",
                {"code", "session_end"});
      }
      start_exit_waiter(attached, decision.watch);
      return;
    case 2:
      VQ_INFO(kLogTarget, "updater: an update is ready; installing before the exit");
      (void)attached->spawn_install(decision.watch);
      start_exit_waiter(attached, decision.watch);
      return;
    case 3:
      request_exit(*attached, kind);
      return;
    default:
      hand_back_exit(*attached, kind);
      return;
  }
}

std::shared_ptr<ExitAdapter> new_exit_adapter(std::shared_ptr<NativeExit> native) {
  return std::make_shared<ExitAdapter>(std::move(native));
}

void bind(ExitAdapter& adapter, std::shared_ptr<InstallFlow> flow) {
  if (!flow) return;
  // The handler is bound before the flow is attached: a request that finds the flow may need the
  // handler at once, and without one request_exit drops the exit with a warning.
  if (!flow->bind_exit_handler(adapter.native())) VQ_DEBUG(kLogTarget, "updater: the install flow is bound already");
  if (!adapter.attach(std::move(flow))) VQ_DEBUG(kLogTarget, "updater: an install flow is attached already");
}

std::uint8_t native_state(const ExitAdapter& adapter) {
  // Checked first, since a request may have passed before a flow was attached, and that flow's
  // state knows nothing of it.
  if (adapter.passed()) return 1;
  const std::shared_ptr<InstallFlow> flow = adapter.flow();
  if (!flow) return 0;
  const LockedFlowState state = flow->lock_state();
  return state->finalise_native ? 1 : 0;
}

}  // namespace desktop_core::app::update_install

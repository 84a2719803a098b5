#include "core/app/update_install/exit.hpp"

#include <utility>

#include "core/log/log.hpp"
#include "core/rt/deadline.hpp"
#include "core/rt/select.hpp"
#include "core/rt/spawn.hpp"

namespace desktop_core::app::update_install {

namespace asio = boost::asio;
using lifecycle::ExitWatch;
using lifecycle::WatchFlag;
using lifecycle::WatchValue;

namespace {

bool decided_or_ended(const WatchValue& value) { return value.decided || value.end_code != lifecycle::kUndecided; }

enum class Waited : std::uint8_t { decided, limit, cut_short };

// Waits until the watch is decided or ended, or until `limit`. The value is read first: a decision published
// before this wait began is not missed. A watch that goes away counts as decided.
asio::awaitable<Waited> wait_decided(rt::Clock& clock, const ExitWatch& watch, rt::Instant limit) {
  rt::WatchReceiver<WatchValue> value = watch.subscribe();
  if (decided_or_ended(value.get())) co_return Waited::decided;
  auto won = co_await rt::select_biased(value.wait_for(decided_or_ended), clock.sleep_until(limit));
  if (won.index() == 0 && std::get<0>(won) != rt::WaitStatus::cancelled) co_return Waited::decided;
  if (decided_or_ended(value.get())) co_return Waited::decided;
  // Cut from outside (the runtime stops) before the limit: nothing is decided here.
  if (clock.now() < limit) co_return Waited::cut_short;
  co_return Waited::limit;
}

// Steps 3 and 4 of the cut, under the state lock: the kind the cut hands over, the exit handed back with it.
std::uint8_t cut_kind(InstallFlowState& state, const ExitWatch& watch) {
  if (state.handed_back) return kNoKind;
  std::uint8_t kind = watch.kind();
  if (kind == kNoKind) kind = std::exchange(state.pending_kind, kNoKind);
  if (kind == 1) kind = 0;
  if (kind == 2) kind = 4;
  if (kind != kNoKind) {
    state.handed_back = true;
    state.finalise_native = true;
  }
  return kind;
}

}  // namespace

std::uint8_t cut_at_deadline(InstallFlow& flow, ExitWatch& watch) {
  const LockedFlowState state = flow.lock_state();
  if (watch.value().end_code != lifecycle::kUndecided) return kCutEnded;
  if (watch.close_gate() == ExitWatch::Gate::committed) return kCutLaunching;
  watch.set(WatchFlag::cut);
  return cut_kind(*state, watch);
}

std::uint8_t cut_install(InstallFlow& flow, ExitWatch& watch) {
  const LockedFlowState state = flow.lock_state();
  watch.set(WatchFlag::cut);
  return cut_kind(*state, watch);
}

asio::awaitable<std::uint8_t> install_before_exit(std::shared_ptr<InstallFlow> flow, std::shared_ptr<ExitWatch> watch,
                                                  rt::Duration budget) {
  rt::Clock& clock = *flow->ports().clock;
  const rt::Instant deadline = watch->deadline().get_or_set(clock, budget);
  auto waiting = wait_decided(clock, *watch, deadline);
  const Waited waited = co_await std::move(waiting);
  // Decided or ended first: the install's task hands the exit over at its own end.
  if (waited != Waited::limit) co_return kWaitDecided;

  const std::uint8_t cut = cut_at_deadline(*flow, *watch);
  if (cut == kCutEnded) co_return kWaitDecided;
  if (cut == kCutLaunching) {
    // The launch is under way. It may finish, but only until the exit watchdog could be armed: past that the
    // exit goes on as a cut does, and the install's own hand-over finds the exit handed back.
    auto launching = wait_decided(clock, *watch, rt::saturating_add(deadline, kWatchdogArmBudget));
    if (co_await std::move(launching) == Waited::cut_short) co_return kWaitDecided;
    const std::uint8_t kind = cut_install(*flow, *watch);
    if (kind != kNoKind) request_exit(*flow, kind);
    co_return kWaitDecided;
  }
  VQ_WARN(kLogTarget, "updater: the install did not reach the swap in time; the exit goes on", {"code", "install_cut"});
  if (cut != kNoKind) request_exit(*flow, cut);
  co_return kWaitCut;
}

rt::JoinHandle<std::uint8_t> spawn_exit_waiter(const std::shared_ptr<InstallFlow>& flow,
                                               const std::shared_ptr<ExitWatch>& watch) {
  return rt::spawn(flow->runtime().executor, install_before_exit(flow, watch, kSwapBudget),
                   {kLogTarget, "updater: the exit waiter panicked"});
}

void log_session_end(std::uint8_t kind, std::uint8_t availability) {
  if (kind != 3 || availability != 1) return;
  VQ_INFO(kLogTarget, "updater: the session ends; an installer not yet admitted is not launched",
          {"code", "session_end"});
}

LoopEndDecision loop_end_decision(InstallFlowState& state, std::uint8_t availability) {
  using Kind = LoopEndDecision::Kind;
  if (!state.current) return {state.handed_back ? Kind::done : Kind::none, nullptr};
  if (state.hand_back_pending && !state.handed_back) {
    state.handed_back = true;
    state.finalise_native = true;
    return {Kind::hand_back, state.current};
  }
  if (!state.handed_back) {
    if (state.pending_kind == kNoKind) state.pending_kind = 3;
    // An installer that hands the process over must not start once the loop has ended.
    if (availability == 1) (void)state.current->close_gate();
  }
  return {Kind::wait, state.current};
}

asio::awaitable<std::uint8_t> install_at_loop_end(std::shared_ptr<ExitAdapter> adapter, rt::Duration budget) {
  using Kind = LoopEndDecision::Kind;
  const std::shared_ptr<InstallFlow> flow = adapter->flow();
  if (!flow) co_return kWaitNothing;
  const std::uint8_t availability = installer_available(*flow);
  LoopEndDecision decision;
  {
    const LockedFlowState state = flow->lock_state();
    decision = loop_end_decision(*state, availability);
  }
  bool fresh = false;
  if (decision.kind == Kind::none) {
    // Only an in-place swap is installed at the loop's end; the admission reads outside the lock.
    ExitAdmission admission;
    if (availability != 1) admission = admit_for_exit(*flow);
    const LockedFlowState state = flow->lock_state();
    decision = loop_end_decision(*state, availability);
    if (decision.kind == Kind::none) {
      if (admission.kind == ExitAdmission::Kind::refused) {
        state->handed_back = true;
        decision.kind = Kind::done;
      } else {
        state->current = ExitWatch::create(3, admission.version);
        decision = {Kind::wait, state->current};
        fresh = true;
      }
    }
  }
  switch (decision.kind) {
    case Kind::none:
    case Kind::done:
      co_return kWaitNothing;
    case Kind::hand_back:
      hand_back_exit(*flow, 3);
      break;
    case Kind::wait:
      if (fresh) {
        VQ_INFO(kLogTarget, "updater: the loop ends with a ready update; installing first");
        (void)flow->spawn_install(decision.watch);
      }
      log_session_end(3, availability);
      break;
  }
  auto waiting = install_before_exit(flow, decision.watch, budget);
  co_return co_await std::move(waiting);
}

}  // namespace desktop_core::app::update_install

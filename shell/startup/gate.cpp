/*
 * Decides whether this process goes on, and with which start plan. acquire_app_lock takes the
 * lock, opens the log file, runs the import decision and maps each alternative to a plan or an
 * exit. Only a decision with nothing pending reaches choose_plan, which looks at the hand-off and
 * the older profile. A Go outcome carries the lock with the plan, so the caller holds it from then
 * on.
 */
#include "shell/startup/gate.hpp"

#include "core/log/log.hpp"
#include "shell/paths.hpp"

namespace velquarin_desktop_lib::startup {
namespace {

namespace lock = desktop_core::app::instance_lock;

// Joins the lambdas into one callable for std::visit. There is no catch-all, so a new
// ImportDecision alternative does not compile until it is handled here.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// The plan when the decision left nothing pending.
StartPlan choose_plan(const GateInput& input) {
  // Order matters: a hand-off wins over the profile look-up, and a look-up that is switched off
  // gives NoProfile even when the directory is unknown.
  if (input.handoff) return {StartPlan::Fallback{0}};
  if (!input.profile_lookup) return {StartPlan::NoProfile{}};
  if (!input.older_profile_dir) return {StartPlan::Fallback{1}};
  if (path_may_exist(*input.older_profile_dir)) return {StartPlan::Profile{*input.older_profile_dir}};
  return {StartPlan::NoProfile{}};
}

}  // namespace

GateOutcome acquire_app_lock(GateInput input) {
  // The lock comes first: the decision below may finish, undo or clean an import, which must never happen while
  // another instance runs on that profile.
  auto attempt = lock::acquire(input.data_dir);
  if (std::holds_alternative<lock::Held>(attempt)) {
    // The hand-off flag goes to the running instance before this process exits.
    lock::ask_running_instance(input.data_dir, input.handoff);
    VQ_INFO(kLogTarget, "another instance holds the app lock; exiting");
    return {GateOutcome::Exit{0}};
  }
  if (std::holds_alternative<lock::Unavailable>(attempt)) {
    VQ_ERROR(kLogTarget, "the app lock could not be created; the app cannot start");
    return {GateOutcome::Refused{}};
  }
  lock::AppLock held = std::move(std::get<lock::Acquired>(attempt).lock);
  if (input.open_log_file) input.open_log_file();

  // Without a decide hook the plan comes from choose_plan alone.
  ImportDecision decision = input.decide ? input.decide() : ImportDecision{ImportDecision::NothingPending{}};
  // Each branch below either sets the plan or sets exit_now; the dereference at the end relies on
  // that.
  std::optional<StartPlan> plan;
  bool exit_now = false;
  std::visit(Overload{
                 [&](ImportDecision::Move& move) {
                   // A missing bridge hook answers 0, which is not kMoveHandedBack, so the move
                   // ends in StoreDamaged{2} and not in an exit.
                   std::uint8_t answer = input.bridge ? input.bridge(move.text) : std::uint8_t{0};
                   if (answer == kMoveHandedBack) {
                     VQ_INFO(kLogTarget, "the move was handed back to the bridge; exiting");
                     exit_now = true;
                     return;
                   }
                   VQ_WARN(kLogTarget, "the bridge could not be started; safe mode", {"error", answer});
                   plan = StartPlan{StartPlan::StoreDamaged{2}};
                 },
                 [&](ImportDecision::Start&) { plan = StartPlan{StartPlan::ImportSettled{}}; },
                 [&](ImportDecision::Revoked&) {
                   VQ_INFO(kLogTarget, "the handoff of this launch was revoked; exiting");
                   exit_now = true;
                 },
                 [&](ImportDecision::Busy&) {
                   VQ_INFO(kLogTarget, "an import holds the import lock; exiting", {"code", "import_busy"});
                   exit_now = true;
                 },
                 [&](ImportDecision::StoreDamaged& d) { plan = StartPlan{StartPlan::StoreDamaged{d.store}}; },
                 [&](ImportDecision::NothingPending&) { plan = choose_plan(input); },
             },
             decision.value);
  // Must come before the plan is read, since the exit branches leave it empty.
  if (exit_now) return {GateOutcome::Exit{0}};  // the lock goes with this process's end
  return {GateOutcome::Go{std::move(*plan), std::move(held)}};
}

}  // namespace velquarin_desktop_lib::startup

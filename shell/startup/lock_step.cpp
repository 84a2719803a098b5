/*
 * Runs the start gate and turns its outcome into a start plan or an exit code. On go, the held app
 * lock passes to the finish record before the plan is returned; on refusal or exit, the record
 * gets no lock.
 */
#include "shell/startup/lock_step.hpp"

#include <utility>

#include "shell/logging/logging.hpp"
#include "shell/startup/import_ports.hpp"

namespace velquarin_desktop_lib::startup {

std::variant<std::uint8_t, StartPlan> app_lock_step(const paths::StartDirs& dirs,
                                                     const std::optional<std::string>& handoff,
                                                     restart::FinishRecord& finish, const CoreContext& core,
                                                     std::shared_ptr<import_env::BridgeConfirmations> bridges) {
  GateInput gate;
  gate.older_profile_dir = dirs.older_profile_dir;
  gate.decide = decide_hook(core.import, handoff, bridges);
  // Moves bridges away, so it has to follow decide_hook, which still needs it.
  gate.bridge = confirmed_bridge_hand_back(std::move(bridges));
  gate.open_log_file = logging::open_log_file_hook(finish.logging, dirs.logs_dir);
  gate.data_dir = dirs.data_dir;
  gate.handoff = handoff.has_value();
  gate.profile_lookup = true;
  GateOutcome outcome = acquire_app_lock(std::move(gate));
  if (std::holds_alternative<GateOutcome::Refused>(outcome.value)) {
    if (dirs.logs_dir) (void)logging::write_start_refused(*dirs.logs_dir, core.import.clock());
    return std::uint8_t{1};
  }
  if (const auto* exit = std::get_if<GateOutcome::Exit>(&outcome.value)) {
    // A code outside 0-255 becomes 1; a plain cast would wrap 256 to 0.
    return static_cast<std::uint8_t>(exit->code >= 0 && exit->code <= 255 ? exit->code : 1);
  }
  auto& go = std::get<GateOutcome::Go>(outcome.value);
  {
    std::lock_guard guard(finish.mutex);
    // Left in outcome, the lock would be destroyed on return.
    finish.lock.emplace(std::move(go.lock));
  }
  return std::move(go.plan);
}

}  // namespace velquarin_desktop_lib::startup

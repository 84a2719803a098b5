#pragma once

// The normal start's app-lock step over the start gate: whether this process goes on, and with which plan.

#include <cstdint>
#include <memory>
#include <variant>

#include "shell/core_context.hpp"
#include "shell/import_env/bridge_confirm.hpp"
#include "shell/paths.hpp"
#include "shell/restart.hpp"
#include "shell/startup/gate.hpp"

namespace velquarin_desktop_lib::startup {

// Runs the gate with the import decision of this build (nothing pending), the hand-back of the confirmed bridge
// and the file-logging hook. Go: the held app lock moves into `finish` and the plan is answered. Otherwise the
// process's exit code: 1 for a lock that could not be created (after the start-refused line, when the logs
// directory is known), the gate's code for an exit.
std::variant<std::uint8_t, StartPlan> app_lock_step(const paths::StartDirs& dirs, bool handoff,
                                                     restart::FinishRecord& finish, const CoreContext& core,
                                                     std::shared_ptr<const import_env::BridgeConfirmations> bridges);

}  // namespace velquarin_desktop_lib::startup

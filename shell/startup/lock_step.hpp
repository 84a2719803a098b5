#pragma once

// The normal start's app-lock step over the start gate: whether this process goes on, and with which plan.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "shell/core_context.hpp"
#include "shell/import_env/bridge_confirm.hpp"
#include "shell/paths.hpp"
#include "shell/restart.hpp"
#include "shell/startup/gate.hpp"

namespace velquarin_desktop_lib::startup {

// Runs the gate with the import's start-up decision over the core's import environment (the hand-off's migration
// id given, `bridges` its bridge port), the hand-back of the bridge it confirmed and the file-logging hook. Go: the held app lock moves into `finish` and the plan is answered. Otherwise the
// process's exit code: 1 for a lock that could not be created (after the start-refused line, when the logs
// directory is known), the gate's code for an exit.
std::variant<std::uint8_t, StartPlan> app_lock_step(const paths::StartDirs& dirs,
                                                     const std::optional<std::string>& handoff,
                                                     restart::FinishRecord& finish, const CoreContext& core,
                                                     std::shared_ptr<import_env::BridgeConfirmations> bridges);

}  // namespace velquarin_desktop_lib::startup

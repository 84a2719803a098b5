#pragma once

// The normal run's tray click handler over the assembled core: the worker controls, the core's tray model, the
// dashboard, the pages, the exit adapter and the updater's entries over the core's updater host (its status, a
// check, "tray:check-updates"; with no install flow attached, an install from the tray answers not_ready).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/app/assembly/assemble.hpp"
#include "core/app/effects/tray_actions.hpp"

namespace velquarin_desktop_lib::wiring {

namespace as = desktop_core::app::assembly;

using OpenPage = std::function<void(std::uint8_t kind, const std::string& language)>;

struct NormalTrayInputs {
  std::function<void(std::uint8_t reveal)> open_dashboard;
  OpenPage open_page;
  std::function<void(std::uint8_t kind)> exit_request;  // the exit adapter's kinds: 0 a plain exit, 1 a restart
};

// The tray's update entries over the updater host: its status (idle without an updater), a check, and the check
// of "tray:check-updates" (none without an updater); with no install flow attached, an install answers not_ready.
struct TrayUpdater {
  std::shared_ptr<desktop_core::app::effects::tray_actions::UpdaterTrayPort> entries;
  std::shared_ptr<desktop_core::app::effects::tray_actions::OperationPort> operations;
};
TrayUpdater tray_updater(desktop_core::util::service::Service<as::UpdaterHost> updater,
                         desktop_core::rt::Executor runtime);

desktop_core::app::effects::tray_actions::TrayActions normal_tray_actions(const as::AssembledCore& core,
                                                                          NormalTrayInputs inputs);

// What a tray page is for a language: kind 1 the web site of the language (where the download is), 2 the support
// mail link; none for another kind.
std::optional<std::string> tray_page(std::uint8_t kind, const std::string& language);

}  // namespace velquarin_desktop_lib::wiring

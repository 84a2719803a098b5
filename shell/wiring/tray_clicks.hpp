#pragma once

// The normal run's tray click handler over the assembled core: the worker controls, the core's tray model, the
// dashboard, the pages, the exit adapter and the updater's entries over the core's updater host (its status, a
// check, "tray:check-updates") and the install flow's slot (an install answers not_ready while it is empty).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app/assembly/assemble.hpp"
#include "core/app/effects/tray_actions.hpp"
#include "core/app/update_install/flow_port.hpp"

namespace velquarin_desktop_lib::wiring {

namespace as = desktop_core::app::assembly;

using OpenPage = std::function<void(std::uint8_t kind, const std::string& language)>;

// The install flow as the tray reaches it: empty until the flow is handed to the tray, then that flow for good.
// Thread-safe.
class TrayFlowSlot {
 public:
  // Keeps the first flow handed in; answers whether this one was kept (an empty one never is).
  bool fill(std::shared_ptr<desktop_core::app::update_install::InstallFlowPort> flow);
  std::shared_ptr<desktop_core::app::update_install::InstallFlowPort> flow() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<desktop_core::app::update_install::InstallFlowPort> flow_;  // guarded by mutex_
};

// The tray's install entry: not_ready at once while the slot is empty, otherwise the flow's confirm_then_install
// with `confirmed`. Logs nothing of its own; the tray action logs how the install ended.
boost::asio::awaitable<desktop_core::app::update_install::InstallResult> tray_install_entry(const TrayFlowSlot& slot,
                                                                                            bool confirmed);

// The tray's update entries over the updater host: its status (idle without an updater), a check, the check of
// "tray:check-updates" (none without an updater), and the install through the slot's flow, the update entry's
// unconfirmed and the restart entry's confirmed.
struct TrayUpdater {
  std::shared_ptr<desktop_core::app::effects::tray_actions::UpdaterTrayPort> entries;
  std::shared_ptr<desktop_core::app::effects::tray_actions::OperationPort> operations;
  std::shared_ptr<TrayFlowSlot> install_flow;
};
// An empty `install_flow` gives the tray a slot of its own, which stays empty.
TrayUpdater tray_updater(desktop_core::util::service::Service<as::UpdaterHost> updater,
                         desktop_core::rt::Executor runtime, std::shared_ptr<TrayFlowSlot> install_flow = nullptr);

struct NormalTrayInputs {
  std::function<void(std::uint8_t reveal)> open_dashboard;
  OpenPage open_page;
  std::function<void(std::uint8_t kind)> exit_request;  // the exit adapter's kinds: 0 a plain exit, 1 a restart
  std::shared_ptr<TrayFlowSlot> install_flow;  // empty: no install flow ever reaches this tray
};

desktop_core::app::effects::tray_actions::TrayActions normal_tray_actions(const as::AssembledCore& core,
                                                                          NormalTrayInputs inputs);

// What a tray page is for a language: kind 1 the web site of the language (where the download is), 2 the support
// mail link; none for another kind.
std::optional<std::string> tray_page(std::uint8_t kind, const std::string& language);

}  // namespace velquarin_desktop_lib::wiring

#pragma once

// The start context of a normal start: what the setup hook hands to the start task, and what the loop's handlers
// (the termination signal, the run events) read. Built once on the main thread before the event loop;
// read-only afterwards but for the slots it holds.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/app/lifecycle/lifecycle.hpp"
#include "core/app/update_install/flow.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/tls/tls.hpp"
#include "core/rt/runtime.hpp"
#include "shell/core_context.hpp"
#include "shell/import_env/bridge_confirm.hpp"
#include "shell/paths.hpp"
#include "shell/restart.hpp"
#include "shell/safe_mode/safe_mode.hpp"
#include "shell/startup/gate.hpp"
#include "shell/windows/commands/window_commands.hpp"
#include "shell/ui/ui.hpp"
#include "shell/windows/surface.hpp"
#include "shell/wiring/shell_ports.hpp"
#include "shell/wiring/wire_core.hpp"

namespace velquarin_desktop_lib {

struct StartContext {
  std::shared_ptr<desktop_core::app::lifecycle::Lifecycle> lifecycle;
  // The TLS context of the system's trust that the updater's feed, the analytics delivery and the cloud clients
  // share: each context holds the system's authorities, about 0.9 MiB. None when it cannot be made.
  std::shared_ptr<const desktop_core::net::tls::TlsContext> tls;
  // The build's cloud and update hosts, read once for the updater and the cloud clients.
  std::shared_ptr<const desktop_core::net::CloudEndpoints> endpoints;
  startup::StartPlan plan;
  std::shared_ptr<const wiring::WiringContext> wiring;
  std::shared_ptr<const safe_mode::SafeModeContext> safe_mode;
  // The shell handle the ports post to, set by the setup hook and cleared at the loop's end.
  std::shared_ptr<wiring::ShellSlot> shell_slot;
  std::shared_ptr<restart::NativeSide> native;
  // Asks the native side for the exit or restart that the lifecycle settled.
  std::function<void(desktop_core::app::lifecycle::ExitKind)> exit_requester;
  // The shell's UI (the tray host and its click dispatcher, the UI port) and the UI host the wiring reaches it by.
  std::shared_ptr<ui::Ui> ui;
  std::shared_ptr<ui::UiHost> ui_host;
  std::shared_ptr<std::atomic<bool>> loop_gone = std::make_shared<std::atomic<bool>>(false);
  // The page commands' shared state and the dashboard window's owner, both in the app's managed state.
  std::shared_ptr<windows::commands::WindowCommands> commands;
  std::shared_ptr<windows::surface::WindowSurface> surface;
  // The process's bridge confirmations: the start-up decision's bridge port and the hand-back's record.
  std::shared_ptr<import_env::BridgeConfirmations> bridges;
  // The core context's import environment, for the start's import ports.
  std::optional<desktop_core::import::txn::context::ImportEnv> import;

  // The install flow's exit adapter around the native exit handler: the core's exit, then the native exit.
  std::shared_ptr<desktop_core::app::update_install::ExitAdapter> exit_adapter;

  // Every exit request of the process goes through the exit adapter. Kinds: 0 a plain exit, 1 a restart, 2 a
  // restart without the clean-exit mark, 3 the end of the session or the loop, 4 an exit without the clean-exit
  // mark; any other counts as 3.
  void exit_request(std::uint8_t kind) const;
};

// Builds the updater and the analytics client (neither stops the start when it cannot be built), the worker launch
// descriptor (with the missing-worker note when the plan would start one), the vault, the shell's ports, the page
// commands' state with the dashboard surface, the clean-up's runner, and safe mode's context; keeps `bridges`.
std::shared_ptr<StartContext> build_start_context(desktop_core::rt::Runtime& runtime,
                                                  std::shared_ptr<desktop_core::app::lifecycle::Lifecycle> lifecycle,
                                                  const paths::StartDirs& dirs, const CoreContext& core,
                                                  startup::StartPlan plan,
                                                  std::shared_ptr<import_env::BridgeConfirmations> bridges);

}  // namespace velquarin_desktop_lib

#pragma once

// The wiring of the core: turns the normal start's products into the core assembly's inputs, awaits the assembly
// and installs the assembled app where the shell's windows, page commands and exit path reach it. Also the end of
// the start task's hand-off and the post-start task.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app/app.hpp"
#include "core/app/assembly/assemble.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/app/tracker.hpp"
#include "core/app/update_install/flow.hpp"
#include "core/bridge/relay/ws/upgrade.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http/port.hpp"
#include "core/net/tls/tls.hpp"
#include "core/rt/clock.hpp"
#include "core/store/os_vault.hpp"
#include "core/util/secret.hpp"
#include "core/worker/process.hpp"
#include "core/worker/process_port.hpp"
#include "shell/startup/start_error.hpp"
#include "shell/startup_builders.hpp"
#include "shell/windows/commands/core_link.hpp"
#include "shell/wiring/core_host.hpp"
#include "shell/wiring/failed_start.hpp"
#include "shell/wiring/tray_clicks.hpp"
#include "shell/wiring/worker_link.hpp"

namespace velquarin_desktop_lib::wiring {

namespace asio = boost::asio;
namespace as = desktop_core::app::assembly;

inline constexpr std::string_view kAnalyticsBufferFile = "analytics-buffer.json";

// The start context's slots that the wiring fills: the core link, whose pending slot gets the core host, the
// install flow and the tray's install flow. Each under its own lock; a replacement releases what it replaces.
class HostSlots {
 public:
  // Shared with WindowCommands, the dashboard surface and the UI port.
  const std::shared_ptr<windows::commands::CoreLink> core_link = std::make_shared<windows::commands::CoreLink>();
  // Shared with the normal tray's install entry, which answers not_ready while it is empty.
  const std::shared_ptr<TrayFlowSlot> tray_flow = std::make_shared<TrayFlowSlot>();

  void set_install_flow(std::shared_ptr<desktop_core::app::update_install::InstallFlow> flow);
  std::shared_ptr<desktop_core::app::update_install::InstallFlow> take_install_flow();

 private:
  mutable std::mutex install_lock_;
  std::shared_ptr<desktop_core::app::update_install::InstallFlow> install_flow_;
};

// The set-once cell of the assembled app; the wiring and the locale port share it.
class AppCell {
 public:
  // Keeps the first app; answers whether this one was stored.
  bool set(desktop_core::app::App app);
  std::optional<desktop_core::app::App> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<desktop_core::app::App> app_;
};

// The language code: the translations' choice for the system locale before the app is in the cell, the app's UI
// language afterwards.
std::string resolve_locale(const AppCell& cell, std::string_view system_locale);

// The part of the start context the wiring reads. Built by the normal start before the event loop; read-only
// afterwards but for its slots.
struct WiringContext {
  desktop_core::app::RuntimeHandle runtime;
  std::shared_ptr<desktop_core::rt::Clock> clock = desktop_core::rt::steady_clock();
  std::filesystem::path data_dir;
  // The older build's bridge state file (zelmo-migration.json in its profile directory), whose reports the start
  // intake takes; none when its place is not known.
  std::optional<std::filesystem::path> bridge_state;
  std::optional<std::filesystem::path> logs_dir;
  std::optional<desktop_core::worker::process::WorkerLaunch> worker_launch;
  // Null: the process's own (Linux) process port.
  std::shared_ptr<desktop_core::worker::process_port::ProcessPort> processes;
  // Null: the default check that the worker's port is free.
  std::shared_ptr<desktop_core::worker::supervisor::port::PortProbe> port_probe;
  // The analytics client the start built; the wiring builds the core's port over it (build_outbox).
  AnalyticsSlot analytics = AnalyticsSlot::from(std::nullopt);
  // The root outbox write of a failed start's app_start; empty: the events are declined.
  RootOutboxWriter root_outbox;
  // The null updater when the updater is not part of this build.
  desktop_core::util::service::Service<as::UpdaterHost> updater;
  // Spawns the real updater's schedule task; empty for the null updater.
  std::function<void()> spawn_updater_schedule;
  desktop_core::util::service::Service<desktop_core::app::effects::UiPort> ui;
  desktop_core::util::service::Service<desktop_core::app::effects::NoticeBackend> notices;
  desktop_core::util::service::Service<desktop_core::app::windows::DialogPort> dialogs;
  // The windows' link opener (the shell's links).
  desktop_core::util::service::Service<desktop_core::app::windows::LinkOpener> links;
  // Start at login for this executable (the shell's autostart port).
  desktop_core::util::service::Service<desktop_core::app::windows::LoginItemPort> login_item;
  // The UI host's operations: the run's tray click handler attached for the assembled core, the tray-shown
  // registration and "the core serves".
  std::function<void(const std::shared_ptr<as::AssembledCore>&)> set_tray_click_handler;
  // The callback runs with true at once when the tray icon was shown, else once it first is; a failed creation is
  // never heard. Empty: the tray never reports.
  std::function<void(std::function<void(bool created)>)> on_tray_created;
  // Opens a tray page for a language: kind 1 the download page, 2 the support link. Empty: nothing opens.
  std::function<void(std::uint8_t kind, const std::string& language)> open_page;
  std::function<void()> core_serves;
  // The start ended without a core to serve (safe mode): no window opens. Empty: nobody is told.
  std::function<void()> no_core;
  // The vault service name and the opener of records.
  std::optional<desktop_core::store::os_vault::VaultProvider> vault;
  std::shared_ptr<desktop_core::store::data_protection::DataProtector> protector;
  // Builds the clean-up's runner with the source of the UI language (the removal window's) and the analytics port
  // handed to the assembly (the pass's reports); empty or none: no clean-up in this process.
  std::function<std::shared_ptr<desktop_core::app::electron_cleanup::run::PassRunner>(
      std::function<std::string()> ui_language, desktop_core::util::service::Service<as::AnalyticsClient> analytics)>
      cleanup_builder;
  // The process's exit adapter, bound to the install flow when the start is handed over; null: none.
  std::shared_ptr<desktop_core::app::update_install::ExitAdapter> exit_adapter;
  std::shared_ptr<HostSlots> slots = std::make_shared<HostSlots>();
};

// What a successful wiring hands to the start task: the app and the runner of its shutdown.
struct WiredCore {
  desktop_core::app::App app;
  std::shared_ptr<as::AssembledCore> core;
  std::unique_ptr<desktop_core::app::lifecycle::ExitRunner> runner;
};

// What the client builder builds in one go for the cloud requests: the HTTP port, the TLS context it connects
// with and the relay's dialer over that same context; all connect to and trust what the endpoints say.
struct CloudClients {
  std::shared_ptr<const desktop_core::net::CloudEndpoints> endpoints;     // never null
  std::shared_ptr<desktop_core::net::http::HttpPort> http;                // never null
  std::shared_ptr<const desktop_core::net::tls::TlsContext> tls;          // never null
  std::shared_ptr<const desktop_core::bridge::relay::ws::RelayDialer> relay_dialer;  // never null
};

// Builds the cloud clients, in one go; none when any of them cannot be built (dropping what it built).
using ClientBuilder = std::function<std::optional<CloudClients>()>;

using WireOutcome = std::expected<WiredCore, startup::StartError>;

// The reason a start error gives the failed-start record: store failures 0, then device_id, fingerprint, task.
FailedStart failed_start_of(const as::AssemblyError& error);

// The wiring, created by the start sequence after the launch record and awaited there.
asio::awaitable<WireOutcome> wire_core(std::string generation_id, std::shared_ptr<const WiringContext> context,
                                       std::shared_ptr<desktop_core::app::tracker::LaunchTracker> tracker,
                                       std::shared_ptr<desktop_core::app::lifecycle::Lifecycle> lifecycle,
                                       ClientBuilder client_builder);

// The start task's last act, once: the install flow out of its slot; for a handed-over start the core link attaches
// its pending host (its refresher tells a subscribed page to read the state), then the shell is told that the core
// serves and the post-start task spawned; otherwise the pending host goes.
void finish_start_handoff(const WiringContext& context, bool handed_over);

// The wiring's task once the core serves: the host's sync_login_item, awaited.
asio::awaitable<void> run_post_start(std::shared_ptr<CoreHost> host);

}  // namespace velquarin_desktop_lib::wiring

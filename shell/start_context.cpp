#include "shell/start_context.hpp"

#include <filesystem>
#include <utility>

#include "build_settings.hpp"
#include "core/log/log.hpp"
#include "core/worker/process.hpp"
#include "shell/app_context.hpp"
#include "shell/autostart.hpp"
#include "shell/dialog.hpp"
#include "shell/dock.hpp"
#include "shell/import_env/bridge_confirm.hpp"
#include "shell/import_env/checks.hpp"
#include "shell/import_env/probes.hpp"
#include "shell/links.hpp"
#include "shell/notify_backend.hpp"
#include "shell/platform/linux/shortcuts.hpp"
#include "shell/safe_mode/shell_context.hpp"
#include "shell/service_settings.hpp"
#include "shell/startup_builders.hpp"
#include "shell/wiring/cleanup_port.hpp"
#include "shell/wiring/cloud_clients.hpp"
#include "shell/wiring/command_ports.hpp"
#include "shell/wiring/tray_clicks.hpp"
#include "shell/wiring/wall_clock.hpp"
#include "shell/worker_command.hpp"

namespace velquarin_desktop_lib {
namespace {

namespace lc = desktop_core::app::lifecycle;

// Start at login for this executable under the flavour's value name; none when the running executable or the
// user's config home cannot be told.
std::shared_ptr<autostart::StartAtLoginPort> start_at_login(const paths::StartDirs& dirs) {
  namespace lp = platform::linux_ports;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::optional<std::filesystem::path> config_home = lp::XdgAutostart::config_home_from_env();
  if (ec || !config_home) return nullptr;
  auto registry = std::make_shared<const lp::RegistryStandin>(dirs.data_root / lp::kRegistryFileName);
  return std::make_shared<autostart::StartAtLoginPort>(
      exe.string(), std::make_shared<lp::XdgAutostart>(*config_home),
      std::string(flavour_app_id(build_settings::kDevBuild)),
      std::make_shared<autostart::RegistryInstallLocation>(std::move(registry), std::string(wiring::kProductName)));
}

// The page commands' state and the dashboard surface over the wiring's core link, with the theme sync on a change
// of "theme" and the surface's step for the moment the core serves.
void build_windows(StartContext& start, wiring::WiringContext& context, std::shared_ptr<dock::DockPresence> dock,
                   std::shared_ptr<links::SystemOpener> opener) {
  namespace cmd = windows::commands;
  namespace sf = windows::surface;
  cmd::LogsDirOpener logs{context.logs_dir, [opener](const std::filesystem::path& dir) {
                            return links::open_logs_dir(dir, *opener);
                          }};
  start.commands = cmd::WindowCommands::create(
      context.slots->core_link, std::move(logs), std::make_shared<wiring::WallClock>(),
      wiring::command_ports(*context.runtime.blocking, context.clock, start.shell_slot, import_env::os_version));
  const auto slot = start.shell_slot;
  sf::SurfaceParts parts;
  parts.post_to_loop = [slot](std::function<void(platform::Shell&)> fn) { return slot->post(std::move(fn)); };
  parts.core_link = context.slots->core_link;
  parts.subscriptions = start.commands->subscriptions();
  parts.exit = start.lifecycle->closing_flags();
  parts.dock = std::move(dock);
  parts.when_tray_shown = context.on_tray_created;
  parts.runtime = context.runtime;
  start.surface = sf::WindowSurface::create(std::move(parts));
  const std::weak_ptr<sf::WindowSurface> surface = start.surface;
  start.commands->settings_changed().set(std::make_shared<cmd::SettingsChanged>([surface](std::uint8_t key) {
    constexpr std::uint8_t kTheme = 0;
    if (key != kTheme) return;
    if (const auto held = surface.lock()) held->theme_changed();
  }));
}

// The clean-up's runner: on its thread it asks the factory for the port over the registry stand-in, this build's
// own record, the Desktop Entry links and the install roots, with the dialogs, the resolved UI language and the
// links as its services, and runs the pass over the data directory and the start's import environment. Its
// removal window goes with the loop at the exit without an answer (`closing`).
std::function<std::shared_ptr<desktop_core::app::electron_cleanup::run::PassRunner>(
    std::function<std::string()>, desktop_core::util::service::Service<desktop_core::analytics::AnalyticsPort>)>
cleanup_builder(const paths::StartDirs& dirs, const CoreContext& core,
                desktop_core::util::service::Service<desktop_core::app::windows::DialogPort> dialogs,
                std::shared_ptr<links::Links> links, std::function<bool()> closing) {
  namespace lp = platform::linux_ports;
  return [registry_file = dirs.data_root / lp::kRegistryFileName, data_dir = dirs.data_dir, import = core.import,
          dialogs = std::move(dialogs), links = std::move(links), closing = std::move(closing)](
             std::function<std::string()> ui_language,
             desktop_core::util::service::Service<desktop_core::analytics::AnalyticsPort> analytics) {
    import_env::CleanupServices services{std::make_shared<wiring::NativeConfirmDialog>(dialogs, closing),
                                         std::make_shared<wiring::ResolvedLanguage>(std::move(ui_language)),
                                         std::make_shared<wiring::WindowLinkOpener>(links)};
    auto factory = [services = std::move(services), registry_file] {
      auto registry = std::make_shared<const lp::RegistryStandin>(registry_file);
      wiring::CleanupPortHost host;
      host.registry = registry;
      host.location = std::make_shared<autostart::RegistryInstallLocation>(registry, std::string(wiring::kProductName));
      host.links = std::make_shared<lp::DesktopEntryLinks>();
      host.roots = import_env::install_roots();
      const auto exe = import_env::running_exe_path();
      return wiring::cleanup_port(wiring::process_cleanup_latch(), exe ? exe->string() : std::string(), services,
                                  std::move(host));
    };
    return std::make_shared<wiring::CleanupRunner>(
        std::move(factory), wiring::cleanup_pass({data_dir, import, std::move(analytics)}));
  };
}

// A start that goes to safe mode by its plan never starts a worker.
bool safe_by_plan(const startup::StartPlan& plan) {
  return std::holds_alternative<startup::StartPlan::StoreDamaged>(plan.value) ||
         std::holds_alternative<startup::StartPlan::Fallback>(plan.value);
}

// The native exit handler: the core's exit with the kind as its cause, then the native exit or restart.
class LifecycleExit final : public desktop_core::app::update_install::NativeExit {
 public:
  LifecycleExit(std::shared_ptr<lc::Lifecycle> lifecycle, std::function<void(lc::ExitKind)> requester)
      : lifecycle_(std::move(lifecycle)), requester_(std::move(requester)) {}
  void request(std::uint8_t kind) override {
    const lc::ExitCause cause = kind <= 4 ? static_cast<lc::ExitCause>(kind) : lc::ExitCause::loop_ended;
    lifecycle_->exit_and_hand_over(cause, requester_);
  }

 private:
  std::shared_ptr<lc::Lifecycle> lifecycle_;
  std::function<void(lc::ExitKind)> requester_;
};

}  // namespace

void StartContext::exit_request(std::uint8_t kind) const { exit_adapter->request(kind); }

std::shared_ptr<StartContext> build_start_context(desktop_core::rt::Runtime& runtime,
                                                  std::shared_ptr<lc::Lifecycle> lifecycle,
                                                  const paths::StartDirs& dirs, const CoreContext& core,
                                                  startup::StartPlan plan,
                                                  std::shared_ptr<import_env::BridgeConfirmations> bridges) {
  auto start = std::make_shared<StartContext>();
  start->lifecycle = std::move(lifecycle);
  start->plan = std::move(plan);
  start->bridges = std::move(bridges);
  start->import = core.import;
  start->shell_slot = std::make_shared<wiring::ShellSlot>();
  start->native = std::make_shared<restart::NativeSide>();
  start->exit_requester = restart::lifecycle_requester(restart::native_requester(start->native));
  start->exit_adapter = desktop_core::app::update_install::new_exit_adapter(
      std::make_shared<LifecycleExit>(start->lifecycle, start->exit_requester));

  // A build without the updater's settings gets the null port; wire_updater says why. The updater's feed and the
  // cloud clients trust what the endpoints trust, the analytics client the system's trust alone: the build's
  // endpoints trust the system alone too, so all three share one context.
  start->endpoints = std::make_shared<const desktop_core::net::CloudEndpoints>(wiring::build_settings_endpoints());
  start->tls = desktop_core::net::tls::TlsContext::make({}).value_or(nullptr);
  const wiring::HttpClientFactory http = wiring::https_client(start->tls);
  wiring::UpdaterInputs updater;
  updater.runtime = desktop_core::app::RuntimeHandle{runtime.executor(), &runtime.blocking()};
  updater.data_dir = dirs.data_dir;
  updater.settings = service_settings::updater_settings(wiring::kAppVersion);
  updater.target = wiring::update_target(service_settings::update_target_name());
  updater.endpoints = start->endpoints;
  updater.tls = wiring::shared_tls_for(*start->endpoints, start->tls);
  if (auto exe = import_env::running_exe_path()) updater.running_exe = std::move(*exe);
  updater.registry_file = dirs.data_root / platform::linux_ports::kRegistryFileName;
  updater.os_source = wiring::system_os_version();
  wiring::UpdaterWiring wired_updater = wiring::wire_updater(std::move(updater));
  const wiring::AnalyticsSlot analytics = wiring::AnalyticsSlot::from(wiring::build_analytics_client(
      service_settings::analytics_endpoint(), service_settings::analytics_app_secret(), http));

  auto context = std::make_shared<wiring::WiringContext>();
  context->runtime = desktop_core::app::RuntimeHandle{runtime.executor(), &runtime.blocking()};
  context->exit_adapter = start->exit_adapter;
  namespace as = desktop_core::app::assembly;
  context->updater = wired_updater.port == desktop_core::updater::machine::UpdaterPort::null_object()
                         ? as::UpdaterHost::null_object()
                         : as::UpdaterHost::over_port(std::move(wired_updater.port));
  context->spawn_updater_schedule = std::move(wired_updater.spawn_schedule);
  context->data_dir = dirs.data_dir;
  context->bridge_state = paths::older_migration_marker(dirs.older_profile_dir);
  context->logs_dir = dirs.logs_dir;
  context->analytics = analytics.clone();
  context->root_outbox = wiring::failed_start_writer(analytics);
  context->worker_launch = import_env::packaged_worker();
  if (!context->worker_launch && dirs.logs_dir && !safe_by_plan(start->plan)) {
    worker_command::write_log_note(*dirs.logs_dir, desktop_core::worker::log::NoteReason::packaged_worker_missing);
  }
  context->vault.emplace(core.import.vault);
  context->protector = core.protector;
  // The page reads the state again through the core link's refresher, only while a core serves. The link is held
  // weakly: it holds the core host, whose effects hold the UI port.
  auto refresh_page = [weak = std::weak_ptr<windows::commands::CoreLink>(context->slots->core_link)] {
    const auto link = weak.lock();
    if (!link || !link->core_host()) return;
    if (const auto refresh = link->refresher.get(); refresh && *refresh) (*refresh)();
  };
  const auto tray_host = tray::TrayHost::create();
  context->on_tray_created = [tray_host](std::function<void(bool)> shown) { tray_host->when_shown(std::move(shown)); };
  // No platform icon port for the dialog presence, as on Windows; the dialogs and the dashboard share it.
  const auto dock = std::make_shared<dock::DockPresence>();
  context->dialogs = std::make_shared<dialog::NativeDialogs>(std::make_shared<dialog::LoopDialogs>(start->shell_slot),
                                                             dock);
  const auto opener = links::gio_opener();
  const auto links = std::make_shared<links::Links>(opener);
  context->links = links;
  context->login_item = start_at_login(dirs);
  build_windows(*start, *context, dock, opener);
  const auto port = std::make_shared<ui::UiPort>(tray_host, start->surface, std::move(refresh_page));
  start->ui = std::make_shared<ui::Ui>(tray_host, port);
  // A notice's click opens the dashboard through the UI port, revealing the section the notice leads to.
  start->ui_host = std::make_shared<ui::UiHost>(
      start->ui, start->surface,
      notify_backend::NotifyBackend::create(std::string(flavour_app_id(build_settings::kDevBuild)),
                                            std::make_shared<wiring::SlotToastPresenter>(start->shell_slot),
                                            port),
      context->dialogs);
  context->ui = port;
  context->notices = start->ui_host->notices();
  context->dialogs = start->ui_host->dialogs();
  context->cleanup_builder = cleanup_builder(
      dirs, core, context->dialogs, links,
      lc::ClosingFlags::closing_reader(start->lifecycle->closing_flags()));
  context->core_serves = [host = start->ui_host] { host->core_serves(); };
  context->no_core = [host = start->ui_host] { host->no_window_expected(); };
  context->open_page = [links](std::uint8_t kind, const std::string& language) {
    const std::optional<std::string> page = wiring::tray_page(kind, language);
    if (page && !links->open_link(*page)) VQ_WARN(tray::kLogTarget, "a tray page could not be opened", {"kind", kind});
  };
  context->set_tray_click_handler = [host = start->ui_host, port, open_page = context->open_page,
                                     tray_flow = context->slots->tray_flow,
                                     start = std::weak_ptr<const StartContext>(start)](
                                        const std::shared_ptr<desktop_core::app::assembly::AssembledCore>& core) {
    wiring::NormalTrayInputs inputs;
    inputs.open_dashboard = [port = std::weak_ptr<ui::UiPort>(port)](std::uint8_t reveal) {
      if (const auto held = port.lock()) held->open_dashboard(reveal);
    };
    inputs.open_page = open_page;
    inputs.install_flow = tray_flow;
    inputs.exit_request = [start](std::uint8_t kind) {
      if (const auto held = start.lock()) held->exit_request(kind);
    };
    const auto actions = wiring::normal_tray_actions(*core, std::move(inputs));
    host->attach_tray_handler([actions](tray::TrayItemId item) { actions.on_click(item); });
  };
  start->wiring = context;

  // Safe mode's tray clicks reach the handler it registers; a tray that never comes up ends the launch.
  start->safe_mode = safe_mode::safe_mode_context(
      *context, start->lifecycle,
      [start = std::weak_ptr<const StartContext>(start)](std::uint8_t kind) {
        if (const auto held = start.lock()) held->exit_request(kind);
      },
      [host = start->ui_host](safe_mode::TrayClickHandler handler) {
        host->attach_tray_handler([handler = std::move(handler)](tray::TrayItemId item) {
          if (handler) handler(desktop_core::i18n::id_text(item));
        });
      });
  return start;
}

}  // namespace velquarin_desktop_lib

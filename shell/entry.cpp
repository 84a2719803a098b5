#include "shell/entry.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>

#include <boost/asio/awaitable.hpp>

#include "build_settings.hpp"
#include "core/app/activation_request.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/app/lifecycle/watchdog.hpp"
#include "core/log/log.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/spawn.hpp"
#include "core/store/data_protection.hpp"
#include "core/store/os_vault.hpp"
#include "core/worker/process.hpp"
#include "core/util/io.hpp"
#include "shell/app_context.hpp"
#include "shell/core_context.hpp"
#include "shell/dashboard_window.hpp"
#include "shell/logging/logging.hpp"
#include "shell/paths.hpp"
#include "shell/restart.hpp"
#include "shell/startup/gate.hpp"
#include "shell/safe_mode/safe_mode.hpp"
#include "shell/startup/normal_start.hpp"
#include "shell/startup/start_task.hpp"
#include "shell/startup_builders.hpp"
#include "shell/wiring/shell_ports.hpp"
#include "shell/wiring/wire_core.hpp"
#include "shell/worker_command.hpp"

namespace velquarin_desktop_lib {
namespace {

namespace rt = desktop_core::rt;
namespace lc = desktop_core::app::lifecycle;
namespace asio = boost::asio;
using platform::RunEvent;

// How long the loop's end waits for an exit that had not finished when the loop ended.
constexpr std::chrono::seconds kExitBeforeLoopEnd{16};

std::function<void(lc::ExitKind)> lifecycle_requester(std::function<void(restart::NativeKind)> native) {
  return [native = std::move(native)](lc::ExitKind kind) {
    native(kind == lc::ExitKind::RestartAfterShutdown ? restart::NativeKind::restart : restart::NativeKind::exit);
  };
}

asio::awaitable<void> exit_then_signal(std::shared_ptr<lc::Lifecycle> lifecycle,
                                       std::shared_ptr<std::promise<void>> done) {
  auto exit = lifecycle->request_exit(lc::ExitCause::loop_ended);
  (void)co_await std::move(exit);
  done->set_value();
}

// The loop ended while the core's exit had not finished: runs it on the runtime, blocking the main thread at most
// 16 s, then moves the lifecycle on to finalising.
void exit_before_loop_end(const std::shared_ptr<lc::Lifecycle>& lifecycle) {
  VQ_INFO(restart::kLogTarget, "the event loop ends before the exit did; running the exit first");
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  rt::spawn(lifecycle->executor(), exit_then_signal(lifecycle, done),
            {restart::kLogTarget, "the exit before the loop's end panicked"});
  if (finished.wait_for(kExitBeforeLoopEnd) != std::future_status::ready) {
    VQ_WARN(restart::kLogTarget, "the exit did not finish before the loop's end; ending without it");
  }
  (void)lifecycle->hand_over_to_native();
}

// The packaged worker beside the running executable, or none.
std::optional<desktop_core::worker::process::WorkerLaunch> packaged_worker() {
  namespace wp = desktop_core::worker::process;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return wp::locate_worker(exe, wp::kWorkerFileName, wp::real_file_system());
}

// What the shell wiring takes of the analytics client.
wiring::AnalyticsView analytics_view(const wiring::AnalyticsSlot& slot) {
  wiring::AnalyticsView view;
  switch (slot.form()) {
    case wiring::AnalyticsSlot::Form::off: view.form = wiring::AnalyticsView::Form::off; break;
    case wiring::AnalyticsSlot::Form::not_built: view.form = wiring::AnalyticsView::Form::not_built; break;
    case wiring::AnalyticsSlot::Form::client: view.form = wiring::AnalyticsView::Form::client; break;
  }
  if (const wiring::AnalyticsClient* client = slot.client()) {
    view.base_address = client->base_address;
    view.app_secret = client->app_secret;
  }
  return view;
}


void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::uint8_t exit_byte(int code) { return code >= 0 && code <= 255 ? static_cast<std::uint8_t>(code) : 1; }

// The app handle the native side holds: the shell's exit and restart.
class ShellNativeApp final : public restart::NativeApp {
 public:
  explicit ShellNativeApp(platform::Shell* shell) : shell_(shell) {}
  void restart() override { shell_->restart(); }
  void exit(int code) override { shell_->exit(code); }

 private:
  platform::Shell* shell_;  // lives until start_app returns, after the runtime is shut down
};

}  // namespace

bool context_matches_flavour(std::string_view context_identifier, bool dev_build) {
  return context_identifier == flavour_app_id(dev_build);
}

std::error_code set_current_dir_to_exe() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ec;
  std::filesystem::current_path(exe.parent_path(), ec);
  return ec;
}

std::uint8_t run(const ArgList& args, const platform::ShellFactory& shell_factory) {
  LaunchMode mode = parse_launch_mode(args);
  if (std::holds_alternative<InvalidMode>(mode)) {
    // No logging is set up for a refused command line.
    write_stderr(kInvalidCommandLineText);
    return 2;
  }
  if (auto* import = std::get_if<ImportMode>(&mode)) return run_import_mode(import->args);
  std::optional<std::string> handoff;
  if (auto* h = std::get_if<HandoffMode>(&mode)) handoff = h->value;
  return start_app(std::move(handoff), args, shell_factory);
}

std::uint8_t run_guarded(const ArgList& args, const platform::ShellFactory& shell_factory) {
  try {
    return run(args, shell_factory);
  } catch (...) {
    // The exception's message is never written.
    desktop_core::log::report_panic();
    std::fflush(stderr);
    return 101;
  }
}

std::uint8_t run_import_mode(const ArgList& args, const ImportStage& stage) {
  // Standard output is the answer's alone; the log goes to standard error and never to the daily file.
  logging::LoggingGuard guard = logging::init();
  try {
    auto roots = paths::EnvRoots::from_env();
    if (!roots.data_root) {
      VQ_ERROR(kLogTarget, "import mode: no data root (HOME or APPDATA is not an absolute path)");
      return 70;
    }
    // The import always works on the release identifier's directory, whatever the build flavour.
    CoreContext core = core_context(paths::data_dir(*roots.data_root, kReleaseAppId));
    auto runtime = rt::Runtime::build();
    if (!runtime) {
      VQ_ERROR(kLogTarget, "import mode: the runtime could not be built");
      return 70;
    }
    if (!stage) {
      // The import stages are not part of this build: no stage can run, so no answer is written.
      VQ_ERROR(kLogTarget, "import mode: the import stage is not part of this build; no answer written");
      return 70;
    }
    const std::uint32_t code = stage(args, core);
    (*runtime)->shutdown();
    return code < 256 ? static_cast<std::uint8_t>(code) : 70;
  } catch (...) {
    VQ_ERROR(kLogTarget, "import mode: a panic before the stage; no answer written");
    return 70;
  }
}

std::uint8_t start_app(std::optional<std::string> handoff, const ArgList& args,
                       const platform::ShellFactory& shell_factory) {
  // 1. The executable's directory, before anything else runs.
  std::error_code cwd_error = set_current_dir_to_exe();

  // 2. The runtime.
  auto built = rt::Runtime::build();
  if (!built) {
    write_stderr(kRuntimeNotBuiltText);
    return 1;
  }
  auto finish = std::make_shared<restart::FinishRecord>();
  finish->runtime = std::move(*built);
  rt::Runtime& runtime = *finish->runtime;
  // The one lifecycle of the process, right after the runtime.
  const std::shared_ptr<lc::Lifecycle> lifecycle = lc::Lifecycle::create(lc::LifecycleOptions{runtime.executor()});

  // 4. Logging: standard error until the app lock is held.
  finish->logging = logging::init();
  // A process ended by the exit watchdog still writes the pending repeat lines.
  lc::set_exit_flush([gate = finish->logging.gate] {
    if (gate) gate->flush();
  });

  // 5-6. The generated context, and the flavour's identity.
  AppContext context = make_context_on_big_stack();
  const std::string_view app_id = flavour_app_id(build_settings::kDevBuild);
  if (!context_matches_flavour(context.identifier, build_settings::kDevBuild)) {
    VQ_ERROR(kLogTarget, "the app identifier of this build is not its flavour's; refusing to start");
    return 1;
  }

  // 7-9. The roots and the directories under them.
  auto roots = paths::EnvRoots::from_env();
  if (!roots.data_root) {
    VQ_ERROR(kLogTarget, "no data root (HOME or APPDATA is not an absolute path); refusing to start");
    return 1;
  }
  const auto data_dir = paths::data_dir(*roots.data_root, app_id);
  const auto logs_dir = logging::logs_dir(roots.local_data_root, app_id);
  const auto older_profile = paths::older_profile_dir(*roots.data_root);
  CoreContext core = core_context(data_dir);

  // 10-11. The start gate.
  startup::GateInput gate;
  gate.older_profile_dir = older_profile;
  // The import's start-up decision and the bridge hand-back are not part of this build: nothing is pending.
  gate.decide = [] { return startup::ImportDecision{startup::ImportDecision::NothingPending{}}; };
  gate.bridge = [](std::string_view) -> std::uint8_t { return 0; };
  gate.open_log_file = logging::open_log_file_hook(finish->logging, logs_dir);
  gate.data_dir = data_dir;
  gate.handoff = handoff.has_value();
  gate.profile_lookup = true;
  auto outcome = startup::acquire_app_lock(std::move(gate));
  if (std::holds_alternative<startup::GateOutcome::Refused>(outcome.value)) {
    if (logs_dir) (void)logging::write_start_refused(*logs_dir, core.clock());
    return 1;
  }
  if (auto* exit = std::get_if<startup::GateOutcome::Exit>(&outcome.value)) return exit_byte(exit->code);
  auto& go = std::get<startup::GateOutcome::Go>(outcome.value);
  finish->lock.emplace(std::move(go.lock));
  const startup::StartPlan plan = std::move(go.plan);

  // 12.
  if (cwd_error) {
    namespace io = desktop_core::util::io;
    VQ_WARN(kLogTarget, "the current directory is still the one this process was launched in",
            {"error", io::kind_name(io::kind_from_errno(cwd_error.value()))});
  }

  // The native side, the loop-end state and the second-launch watcher's token.
  auto native = std::make_shared<restart::NativeSide>();
  auto requester = restart::native_requester(native);
  const auto exit_requester = lifecycle_requester(requester);
  auto loop_gone = std::make_shared<std::atomic<bool>>(false);

  // The updater and the analytics client; neither stops the start when it cannot be built.
  const wiring::WiredUpdater updater = wiring::wire_updater(data_dir, kReleaseAppId, build_settings::kUpdatePublicKey,
                                                            build_settings::kUpdateTarget, wiring::no_http_client());
  const wiring::AnalyticsSlot analytics = wiring::AnalyticsSlot::from(wiring::build_analytics_client(
      build_settings::kAnalyticsEndpoint, build_settings::kAnalyticsAppSecret, wiring::no_http_client()));

  // The part of the start context the shell wiring reads.
  auto shell_slot = std::make_shared<wiring::ShellSlot>();
  auto wiring_context = std::make_shared<wiring::WiringContext>();
  wiring_context->runtime = desktop_core::app::RuntimeHandle{runtime.executor(), &runtime.blocking()};
  wiring_context->data_dir = data_dir;
  wiring_context->logs_dir = logs_dir;
  wiring_context->analytics = analytics_view(analytics);
  wiring_context->worker_launch = packaged_worker();
  // A start that goes to safe mode by its plan never starts a worker, so it notes none missing.
  const bool safe_by_plan = std::holds_alternative<startup::StartPlan::StoreDamaged>(plan.value) ||
                            std::holds_alternative<startup::StartPlan::Fallback>(plan.value);
  if (!wiring_context->worker_launch && logs_dir && !safe_by_plan) {
    worker_command::write_log_note(*logs_dir, desktop_core::worker::log::NoteReason::packaged_worker_missing);
  }
  namespace vault = desktop_core::store::os_vault;
  wiring_context->vault.emplace(vault::open_os_vault(vault::release_service_name()));
  wiring_context->protector = desktop_core::store::data_protection::user_protector();
  wiring_context->ui = std::make_shared<wiring::ShellUiPort>(shell_slot);
  wiring_context->notices = std::make_shared<wiring::LoggedNotices>();
  wiring_context->dialogs = std::make_shared<wiring::ShellDialogs>();
  wiring_context->updater = wiring::no_updater();
  wiring_context->set_tray_click_handler = [](desktop_core::app::App) {};
  const std::shared_ptr<const wiring::WiringContext> wiring = wiring_context;

  // What safe mode reads of the start context. Its tray clicks reach the handler it registers.
  auto safe_clicks = std::make_shared<std::mutex>();
  auto safe_click_handler = std::make_shared<safe_mode::TrayClickHandler>();
  auto safe_context = std::make_shared<safe_mode::SafeModeContext>();
  safe_context->executor = runtime.executor();
  safe_context->pool = &runtime.blocking();
  safe_context->clock = rt::steady_clock();
  safe_context->data_dir = data_dir;
  safe_context->lifecycle = lifecycle;
  safe_context->wall_clock_ms = system_clock_ms;
  safe_context->system_locale = [] { return wiring::system_locale(); };
  safe_context->language_for = [](std::string_view locale) { return wiring::locale_language(locale); };
  safe_context->shell.render_tray = [shell_slot](const safe_mode::SafeModeState& state) {
    platform::TrayModel tray;
    tray.tooltip = "Velquarin: safe mode";
    tray.icon_state = 3;
    tray.items.push_back({"quit", "Quit", true, false});
    (void)state;
    (void)shell_slot->post([tray = std::move(tray)](platform::Shell& shell) { (void)shell.set_tray(tray); });
  };
  safe_context->shell.notify = [](std::string_view key, std::string_view language) {
    VQ_INFO("velquarin_desktop_lib::wiring", "a notice is shown", {"body", std::string(key)}, {"language", std::string(language)});
  };
  safe_context->shell.set_tray_click_handler = [safe_clicks, safe_click_handler](safe_mode::TrayClickHandler h) {
    std::lock_guard guard(*safe_clicks);
    *safe_click_handler = std::move(h);
  };
  safe_context->shell.on_tray_created = [](std::function<void(bool)> created) { created(true); };
  switch (analytics.form()) {
    case wiring::AnalyticsSlot::Form::off: safe_context->analytics.form = safe_mode::AnalyticsPorts::Form::off; break;
    case wiring::AnalyticsSlot::Form::not_built:
      safe_context->analytics.form = safe_mode::AnalyticsPorts::Form::not_built;
      break;
    case wiring::AnalyticsSlot::Form::client:
      safe_context->analytics.form = safe_mode::AnalyticsPorts::Form::present;
      break;
  }
  safe_context->updater = wiring_context->updater;
  safe_context->exit_request = [lifecycle, exit_requester](std::uint8_t) {
    lifecycle->exit_and_hand_over(lc::ExitCause::loop_ended, exit_requester);
  };

  // 19. The desktop shell's app.
  platform::AppConfig config;
  config.context = std::move(context);
  config.relaunch_args = restart_arguments(args);
  // Until the dashboard's commands are part of the build every admitted command answers the refusal form.
  config.invoke = [](platform::Invocation call) { call.resolve(platform::Answer{true, "{\"ok\":false}"}); };
  // Closing the dashboard never ends the app: the window is hidden and the app lives on in the tray.
  auto loop_shell = std::make_shared<platform::Shell*>(nullptr);  // set by the setup hook, read on the loop
  config.window_hooks.push_back([loop_shell](platform::WindowEvent& ev) {
    if (ev.window != dashboard_window::kLabel || ev.kind != platform::WindowEvent::Kind::close_requested) return;
    ev.prevent_close = true;
    if (*loop_shell) (*loop_shell)->hide_window(dashboard_window::kLabel);
  });
  config.on_terminate = [lifecycle, exit_requester] {
    // A termination signal runs the core's exit, which then hands over to the native exit.
    lifecycle->exit_and_hand_over(lc::ExitCause::loop_ended, exit_requester);
  };
  config.on_tray_click = [lifecycle, exit_requester, loop_shell, safe_clicks, safe_click_handler](std::string_view id) {
    safe_mode::TrayClickHandler safe;
    {
      std::lock_guard guard(*safe_clicks);
      safe = *safe_click_handler;
    }
    if (safe) {
      safe(id);
      return;
    }
    if (id == "quit") lifecycle->exit_and_hand_over(lc::ExitCause::loop_ended, exit_requester);
    if (id == "dashboard" && *loop_shell) dashboard_window::open_or_show(**loop_shell);
  };
  config.setup = [&, loop_shell](platform::Shell& shell) {
    *loop_shell = &shell;
    shell_slot->set(&shell);
    restart::set_native_side(*native, std::make_shared<ShellNativeApp>(&shell));
    auto on_second_launch = [&shell, loop_gone] {
      VQ_INFO("velquarin_desktop_lib::ui", "a second launch was handed to this instance");
      if (loop_gone->load()) return;
      shell.post([&shell] { dashboard_window::open_or_show(shell); });
    };

    // The start task over the start sequence, which ends with the shell wiring and the core assembly (or safe
    // mode); a start that ends without an app is unwound, and the exit it settles goes native.
    startup::NormalStartInputs inputs;
    inputs.wiring = wiring;
    // This build has no cloud client to build: the bridges that would use it are not part of it.
    inputs.client_builder = [] { return true; };
    inputs.lifecycle = lifecycle;
    inputs.safe_mode = safe_context;
    inputs.zelmo_version = std::string(build_settings::kPackageVersion);
    inputs.on_second_launch = on_second_launch;
    // The dashboard opens only once the start sequence allows it, so a start in safe mode shows none.
    inputs.allow_opening = [&shell, loop_gone] {
      if (!loop_gone->load()) shell.post([&shell] { dashboard_window::open_or_show(shell); });
    };
    inputs.webview_version = [&shell] { return shell.engine_version(); };
    startup::StartTaskInput start;
    start.lifecycle = lifecycle;
    start.start = startup::normal_start(startup::normal_start_sequence(std::move(inputs)), plan);
    start.finish_start_handoff = [wiring](bool handed_over) { wiring::finish_start_handoff(*wiring, handed_over); };
    start.native_requester = [native](lc::ExitKind kind, int exit_code) {
      const auto native_kind =
          kind == lc::ExitKind::RestartAfterShutdown ? restart::NativeKind::restart : restart::NativeKind::exit;
      restart::request_native(*native, native_kind, exit_code);
    };
    runtime.spawn(startup::start_task(std::move(start)), {"velquarin_desktop_lib::startup", "the start task panicked"});
  };
  auto shell = shell_factory(std::move(config));
  if (!shell) {
    VQ_ERROR(kLogTarget, "the app could not be built", {"error", shell.error()});
    restart::finish_native(*finish, false);
    return 1;
  }

  // 20. The event loop, on this thread.
  int code = (*shell)->run([&](RunEvent& ev) {
    if (ev.kind == RunEvent::Kind::exit_requested) {
      // Only a finalising exit ends the loop. An exit asked for with a code runs the core's exit first, which
      // then hands over to the native exit; closing the last window is held back.
      const bool finalising = lifecycle->exit_state() == 2;
      if (finalising) return;
      ev.prevent_exit = true;
      if (ev.code) lifecycle->exit_and_hand_over(lc::ExitCause::loop_ended, exit_requester);
      return;
    }
    loop_gone->store(true);
    shell_slot->clear();
    restart::LoopEndHooks hooks;
    hooks.finalising = [lifecycle] { return lifecycle->exit_state() == 2; };
    hooks.run_exit_first = [lifecycle] { exit_before_loop_end(lifecycle); };
    restart::on_loop_exit(*native, *finish, hooks);
  });
  restart::finish_native(*finish, false);
  return exit_byte(code);
}

}  // namespace velquarin_desktop_lib

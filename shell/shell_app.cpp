#include "shell/shell_app.hpp"

#include <string>
#include <utility>

#include "build_settings.hpp"
#include "core/log/log.hpp"
#include "core/rt/spawn.hpp"
#include "shell/invoke_handler.hpp"
#include "shell/startup/normal_start.hpp"
#include "shell/startup/start_task.hpp"
#include "shell/windows/commands/guards.hpp"
#include "shell/wiring/cloud_clients.hpp"

namespace velquarin_desktop_lib {
namespace {

using platform::RunEvent;

// The exit adapter's request kind of a loop that ended.
constexpr std::uint8_t kExitLoopEnded = 3;

// The app handle the native side holds: the shell's exit and restart.
class ShellNativeApp final : public restart::NativeApp {
 public:
  explicit ShellNativeApp(platform::Shell* shell) : shell_(shell) {}
  void restart() override { shell_->restart(); }
  void exit(int code) override { shell_->exit(code); }

 private:
  platform::Shell* shell_;  // lives until start_app returns, after the runtime is shut down
};

// Once, on the loop's thread before the first event: the native side gets the app handle and the start task
// starts over the start sequence, which ends with the shell wiring and the core assembly (or safe mode).
void setup(platform::Shell& shell, const std::shared_ptr<StartContext>& start) {
  start->shell_slot->set(&shell);
  restart::set_native_side(*start->native, std::make_shared<ShellNativeApp>(&shell));
  start->ui->attach_app([slot = start->shell_slot](std::function<void(platform::TrayBackend&)> fn) {
    return slot->post([fn = std::move(fn)](platform::Shell& held) { fn(held.tray_backend()); });
  });

  startup::NormalStartInputs inputs;
  inputs.wiring = start->wiring;
  inputs.client_builder =
      wiring::build_cloud_clients(start->endpoints, *start->wiring->runtime.blocking, start->wiring->clock,
                                  wiring::shared_tls_for(*start->endpoints, start->tls));
  inputs.lifecycle = start->lifecycle;
  inputs.safe_mode = start->safe_mode;
  inputs.zelmo_version = std::string(build_settings::kPackageVersion);
  inputs.on_second_launch = [host = start->ui_host] { host->second_launch(); };
  // The dashboard opens only during a running normal start, so a start in safe mode shows none.
  inputs.mark_normal_start = [host = start->ui_host] { host->mark_normal_start(); };
  inputs.webview_version = [&shell] { return shell.engine_version(); };
  inputs.import = start->import;
  inputs.bridges = start->bridges;

  startup::StartTaskInput task;
  task.lifecycle = start->lifecycle;
  task.start = startup::normal_start(startup::normal_start_sequence(std::move(inputs)), start->plan);
  task.finish_start_handoff = [wiring = start->wiring](bool handed_over) {
    wiring::finish_start_handoff(*wiring, handed_over);
  };
  task.native_requester = restart::start_requester(start->native);
  desktop_core::rt::spawn(start->wiring->runtime.executor, startup::start_task(std::move(task)),
                          {"velquarin_desktop_lib::startup", "the start task panicked"});
}

}  // namespace

platform::AppConfig shell_app_config(AppContext context, const ArgList& args, std::shared_ptr<StartContext> start) {
  platform::AppConfig config;
  config.context = std::move(context);
  config.relaunch_args = restart_arguments(args);
  config.invoke = [runtime = start->wiring->runtime.executor](platform::Invocation call) {
    return invoke_handler(runtime, std::move(call));
  };
  config.state->manage(start->commands);
  config.state->manage(start->surface);
  // The page commands' hook comes first: the focus record and a destroyed window's subscription are settled before
  // any other hook sees the event. The surface's turns the dashboard's close button into hiding.
  config.window_hooks.push_back(windows::commands::on_window_event);
  config.window_hooks.push_back([surface = start->surface](platform::WindowEvent& ev) { surface->on_window_event(ev); });
  // A termination signal runs the core's exit, which then hands over to the native exit.
  config.on_terminate = [start] { start->exit_request(kExitLoopEnded); };
  config.setup = [start](platform::Shell& shell) { setup(shell, start); };
  return config;
}

int run_event_loop(platform::Shell& shell, const std::shared_ptr<StartContext>& start,
                   restart::FinishRecord& finish) {
  return shell.run([&](RunEvent& ev) {
    const auto& lifecycle = start->lifecycle;
    if (ev.kind == RunEvent::Kind::exit_requested) {
      // An exit asked for with a code runs the core's exit first, which then hands over to the native exit;
      // closing the last window is held back.
      const bool finalising = lifecycle->exit_state() == 2;
      if (finalising) return;
      ev.prevent_exit = true;
      if (ev.code) start->exit_request(kExitLoopEnded);
      return;
    }
    start->ui->teardown();
    start->surface->tear_down();
    start->loop_gone->store(true);
    start->shell_slot->clear();
    restart::LoopEndHooks hooks;
    hooks.finalising = [lifecycle] { return lifecycle->exit_state() == 2; };
    hooks.install_first = [adapter = start->exit_adapter, runtime = start->wiring->runtime.executor] {
      return restart::install_before_loop_end(adapter, runtime);
    };
    hooks.run_exit_first = [lifecycle, adapter = start->exit_adapter] {
      const bool handed_over = adapter && desktop_core::app::update_install::native_state(*adapter) == 1;
      restart::exit_before_loop_end(lifecycle, handed_over);
    };
    restart::on_loop_exit(*start->native, finish, hooks);
  });
}

}  // namespace velquarin_desktop_lib

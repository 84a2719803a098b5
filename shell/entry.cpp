#include "shell/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "build_settings.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/import/cli/run.hpp"
#include "core/log/log.hpp"
#include "core/rt/runtime.hpp"
#include "core/util/crash_point.hpp"
#include "core/util/io.hpp"
#include "shell/app_context.hpp"
#include "shell/core_context.hpp"
#include "shell/import_env/probes.hpp"
#include "shell/logging/logging.hpp"
#include "shell/paths.hpp"
#include "shell/platform/linux/session_bus.hpp"
#include "shell/restart.hpp"
#include "shell/shell_app.hpp"
#include "shell/start_context.hpp"
#include "shell/startup/lock_step.hpp"

namespace velquarin_desktop_lib {
namespace {

namespace rt = desktop_core::rt;
namespace lc = desktop_core::app::lifecycle;

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::uint8_t exit_byte(int code) { return code >= 0 && code <= 255 ? static_cast<std::uint8_t>(code) : 1; }

void warn_if_launch_dir_kept(const std::error_code& cwd_error) {
  if (!cwd_error) return;
  namespace io = desktop_core::util::io;
  VQ_WARN(kLogTarget, "the current directory is still the one this process was launched in",
          {"error", io::kind_name(io::kind_from_errno(cwd_error.value()))});
}

namespace cli = desktop_core::import::cli;
namespace io = desktop_core::util::io;

// Standard input, read as it comes; an interrupted read is the reader's to repeat.
class StdinReader final : public cli::InputReader {
 public:
  std::expected<std::size_t, io::ErrorKind> read(std::span<std::uint8_t> buffer) override {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(io::kind_from_errno(errno));
    return static_cast<std::size_t>(n);
  }
};

// Standard output, written straight to its descriptor: nothing is buffered, so the flush has nothing to do.
class StdoutWriter final : public cli::AnswerOutput {
 public:
  bool write_all(std::string_view text) override {
    while (!text.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool flush() override { return true; }
};

std::uint32_t drive_on_stdio(const ArgList& args, rt::Runtime& runtime, const cli::ImportModeEnv& env) {
  StdinReader input;
  StdoutWriter output;
  return cli::drive_import(runtime, args, input, output, env);
}

}  // namespace

void fill_closed_standard_fds() {
  // In order, so that each open takes the lowest free number, which is the closed one.
  constexpr int kFlags[] = {O_WRONLY, O_RDONLY, O_WRONLY};
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", kFlags[fd]);
    if (opened < 0 || opened == fd) continue;
    // A lower number was closed under us: move it where it belongs.
    (void)::dup2(opened, fd);
    ::close(opened);
  }
}

desktop_core::import::cli::ImportModeEnv build_import_env(CoreContext core, rt::BlockingPool& blocking,
                                                          startup::WebviewVersionReader webview_version) {
  return cli::ImportModeEnv{
      .import = std::move(core.import),
      .probe_launcher = std::make_shared<import_env::WorkerProbeLauncher>(
          import_env::probe_context(import_env::packaged_worker(), blocking)),
      .os_probe = std::make_shared<import_env::MachineOsProbe>(import_env::os_version, std::move(webview_version),
                                                               true)};
}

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

std::uint8_t run(const ArgList& args, const platform::ShellFactory& shell_factory,
                 startup::WebviewVersionReader webview_version) {
  LaunchMode mode = parse_launch_mode(args);
  if (std::holds_alternative<InvalidMode>(mode)) {
    // No logging is set up for a refused command line.
    write_stderr(kInvalidCommandLineText);
    return 2;
  }
  if (auto* import = std::get_if<ImportMode>(&mode)) return run_import_mode(import->args, {}, std::move(webview_version));
  std::optional<std::string> handoff;
  if (auto* h = std::get_if<HandoffMode>(&mode)) handoff = h->value;
  return start_app(std::move(handoff), args, shell_factory);
}

std::uint8_t run_guarded(const ArgList& args, const platform::ShellFactory& shell_factory,
                         startup::WebviewVersionReader webview_version) {
  try {
    return run(args, shell_factory, std::move(webview_version));
  } catch (...) {
    // The exception's message is never written.
    desktop_core::log::report_panic();
    std::fflush(stderr);
    return 101;
  }
}

std::uint8_t run_import_mode(const ArgList& args, const ImportStage& stage,
                             startup::WebviewVersionReader webview_version) {
  // Before anything opens a file: a closed standard stream would give its number to it.
  fill_closed_standard_fds();
  // Standard output is the answer's alone; the log goes to standard error and never to the daily file.
  logging::LoggingGuard guard = logging::init();
#ifdef VQ_CRASH_POINTS
  // A test build's stages can be traced and killed at their durable steps (VQ_CRASH_TRACE, VQ_CRASH_KILL_AT).
  if (!desktop_core::util::crash_point::arm_from_environment()) {
    VQ_ERROR(kLogTarget, "import mode: the crash points could not be armed");
    return 70;
  }
#endif
  try {
    auto roots = paths::EnvRoots::from_env();
    if (!roots.data_root) {
      VQ_ERROR(kLogTarget, "import mode: no data root (HOME or APPDATA is not an absolute path)");
      return 70;
    }
    auto runtime = rt::Runtime::build();
    if (!runtime) {
      VQ_ERROR(kLogTarget, "import mode: the runtime could not be built");
      return 70;
    }
    // The import always works on the release identifier's directory, whatever the build flavour. The probes run
    // their blocking work on the runtime's pool, so the environment is built once the runtime is.
    const cli::ImportModeEnv env =
        build_import_env(build_core_context(paths::data_dir(*roots.data_root, kReleaseAppId)),
                         (*runtime)->blocking(), std::move(webview_version));
    const std::uint32_t code = stage ? stage(args, **runtime, env) : drive_on_stdio(args, **runtime, env);
    (*runtime)->shutdown();
    return code < 256 ? static_cast<std::uint8_t>(code) : 70;
  } catch (...) {
    VQ_ERROR(kLogTarget, "import mode: a panic before the stage; no answer written");
    return 70;
  }
}

std::uint8_t start_app(std::optional<std::string> handoff, const ArgList& args,
                       const platform::ShellFactory& shell_factory) {
  const std::error_code cwd_error = set_current_dir_to_exe();
  auto runtime = rt::Runtime::build();
  if (!runtime) {
    write_stderr(kRuntimeNotBuiltText);
    return 1;
  }
  const std::shared_ptr<restart::FinishRecord> finish = restart::finish_record(std::move(*runtime));
  // The watchdog starts with the exit; by then the shell has said what its deadline does to the process.
  const auto watchdog_action = std::make_shared<std::atomic<lc::ExitAction>>(&lc::end_process);
  lc::LifecycleOptions lifecycle_options{finish->runtime->executor()};
  lifecycle_options.watchdog_starter = [watchdog_action] {
    lc::WatchdogOptions options;
    options.action = watchdog_action->load();
    return lc::Watchdog::start(std::move(options));
  };
  const auto lifecycle = lc::Lifecycle::create(std::move(lifecycle_options));

  AppContext context = make_context_on_big_stack();
  if (!context_matches_flavour(context.identifier, build_settings::kDevBuild)) {
    VQ_ERROR(kLogTarget, "the app identifier of this build is not its flavour's; refusing to start");
    return 1;
  }
  const auto dirs = paths::start_dirs(paths::EnvRoots::from_env(), flavour_app_id(build_settings::kDevBuild));
  if (!dirs) {
    VQ_ERROR(kLogTarget, "no data root (HOME or APPDATA is not an absolute path); refusing to start");
    return 1;
  }
  const CoreContext core = build_core_context(dirs->data_dir);
  // The one record of confirmed bridges: what the start-up decision confirms, the hand-back starts.
  const auto bridges = std::make_shared<import_env::BridgeConfirmations>(
      rt::steady_clock(), import_env::read_version_info, import_env::running_exe_path);

  auto gate = startup::app_lock_step(*dirs, handoff, *finish, core, bridges);
  if (const auto* code = std::get_if<std::uint8_t>(&gate)) return *code;
  // Without a session bus the desktop libraries would start buses of their own that outlive this process.
  finish->session_bus = platform::linux_ports::own_session_bus_if_missing();
  warn_if_launch_dir_kept(cwd_error);

  const auto start =
      build_start_context(*finish->runtime, lifecycle, *dirs, core, std::get<startup::StartPlan>(std::move(gate)),
                          bridges);
  auto shell = shell_factory(shell_app_config(std::move(context), args, start));
  if (shell) watchdog_action->store((*shell)->watchdog_action());
  if (!shell) {
    VQ_ERROR(kLogTarget, "the app could not be built", {"error", shell.error()});
    restart::finish_native(*finish, false);
    return 1;
  }
  const int code = run_event_loop(**shell, start, *finish);
  restart::finish_native(*finish, false);
  return exit_byte(code);
}

}  // namespace velquarin_desktop_lib

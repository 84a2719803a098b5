#pragma once

// The clean-up port's factory, the shell services the port holds, and the clean-up's runner. The runner runs on the
// clean-up's own thread ("electron-cleanup"), asks the factory for the port there and runs the pass over it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/electron_cleanup/cleanup_port.hpp"
#include "core/app/electron_cleanup/run.hpp"
#include "core/analytics/port.hpp"
#include "core/import/txn/context.hpp"
#include "core/app/windows/dialogs.hpp"
#include "core/util/service.hpp"
#include "shell/autostart.hpp"
#include "shell/import_env/cleanup_port.hpp"
#include "shell/links.hpp"
#include "shell/startup_builders.hpp"

namespace velquarin_desktop_lib::wiring {

// The factory's once-per-process latch: the first call takes it, whatever it answers.
class CleanupPortLatch {
 public:
  // True for the first call only. Thread-safe.
  bool take() { return !taken_.exchange(true); }

 private:
  std::atomic<bool> taken_{false};
};
// The process's latch.
CleanupPortLatch& process_cleanup_latch();

// What the factory reads of this machine.
struct CleanupPortHost {
  std::shared_ptr<const import_env::RegistryReader> registry;
  // This build's own record and the canonical paths, as start at login reads them.
  std::shared_ptr<const autostart::InstallLocationPort> location;
  std::shared_ptr<const import_env::ShellLinks> links;
  std::vector<std::string> roots;  // install_roots()
  std::function<std::optional<bool>()> elevated = process_elevated;
};

// The clean-up port for `running_exe`, at most once per latch. After the latch was taken: none, and nothing is
// logged. Otherwise none, after INFO "electron cleanup: not in this process" (target velquarin_desktop_lib::wiring)
// with the reason, when the elevation cannot be read (elevation_unknown) or the process is elevated (elevated), or
// when the executable is not this build's installed one (name, no_record, rule, not_the_running_exe,
// read_failed, as start at login tells it); else the port, holding the installed executable's path, the
// application user model id and the services.
std::shared_ptr<const desktop_core::app::electron_cleanup::CleanupPort> cleanup_port(
    CleanupPortLatch& latch, const std::string& running_exe, import_env::CleanupServices services,
    CleanupPortHost host);

// The confirmation dialog over the shell's native dialogs: the second label chosen 1, the first or a window
// closed 0; not shown 2 (the native dialogs log why: "a confirmation with two equal buttons was not shown", "a
// dialog could not be shown"). Blocks its thread while the dialog is up on the event loop.
//
// A dialog that goes with the event loop at the exit was neither answered nor missing: once `closing` answers
// true, a dialog that was not shown never answers, and its thread (the clean-up's, which nothing joins) waits for
// the process to end, so that the window's offer stays as it was written for the next start.
class NativeConfirmDialog final : public import_env::ConfirmDialog {
 public:
  explicit NativeConfirmDialog(desktop_core::util::service::Service<desktop_core::app::windows::DialogPort> dialogs,
                               std::function<bool()> closing = {})
      : dialogs_(std::move(dialogs)), closing_(std::move(closing)) {}
  std::uint8_t confirm(std::string_view title, std::string_view message, std::string_view first,
                       std::string_view second) override;

 private:
  desktop_core::util::service::Service<desktop_core::app::windows::DialogPort> dialogs_;
  std::function<bool()> closing_;
};

// The language the shell resolves, asked at each call.
class ResolvedLanguage final : public import_env::LanguageSource {
 public:
  explicit ResolvedLanguage(std::function<std::string()> resolve) : resolve_(std::move(resolve)) {}
  std::string language() const override { return resolve_(); }

 private:
  std::function<std::string()> resolve_;
};

// The link opener over the shell's links: the rule of the kind is checked again, then the link goes to the
// desktop's default handler.
class WindowLinkOpener final : public import_env::LinkOpener {
 public:
  explicit WindowLinkOpener(std::shared_ptr<links::Links> links) : links_(std::move(links)) {}
  bool open(std::uint8_t kind, std::string_view link) override;

 private:
  std::shared_ptr<links::Links> links_;
};

// What the pass needs beyond the port: the data directory that holds its files, the start's import environment
// (its import source) and the analytics port that the wiring hands the assembly (its reports).
struct CleanupPassInputs {
  std::filesystem::path data_dir;
  desktop_core::import::txn::context::ImportEnv import;
  desktop_core::util::service::Service<desktop_core::analytics::AnalyticsPort> analytics;
};

// One pass over a port.
using CleanupPass = std::function<void(const desktop_core::app::electron_cleanup::CleanupPort&)>;

// run_pass over the inputs, which it holds, with a reporter over the analytics port's report_electron_cleanup and
// the POSIX form of the path rules (the port answers this machine's paths). The pairs it answers are dropped.
CleanupPass cleanup_pass(CleanupPassInputs inputs);

// The runner of the clean-up's thread: asks `factory` for the port and, when it gives one, runs `pass` over it,
// holding the port until the pass ends. Without a pass the port is dropped. Shared.
class CleanupRunner final : public desktop_core::app::electron_cleanup::run::PassRunner {
 public:
  using Factory = std::function<std::shared_ptr<const desktop_core::app::electron_cleanup::CleanupPort>()>;
  explicit CleanupRunner(Factory factory, CleanupPass pass = {})
      : factory_(std::move(factory)), pass_(std::move(pass)) {}
  void run_pass() override;

 private:
  Factory factory_;
  CleanupPass pass_;
};

}  // namespace velquarin_desktop_lib::wiring

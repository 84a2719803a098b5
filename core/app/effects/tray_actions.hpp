#pragma once

// What the tray's clicks do. The update check: one detached operation per click that runs the updater's check,
// tells the user the result in a dialog and, in the safe-mode tray, offers to install a ready update at once. The
// normal tray's handler decides each click from the current tray model and the updater's tray status, and hands
// anything slow (a dialog, an install, a stop, a check) to a task of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app/update_install/install_result.hpp"
#include "core/app/windows/dialogs.hpp"
#include "core/i18n/tray_model.hpp"
#include "core/i18n/tray_update_state.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/service.hpp"

namespace desktop_core::app::effects::tray_actions {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "desktop_core::app::effects::tray_actions";

struct TrayVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend bool operator==(const TrayVersion&, const TrayVersion&) = default;
};
// "major.minor.patch".
std::string version_text(const TrayVersion& version);

struct TrayCheckOutcome {
  enum class Kind : std::uint8_t { up_to_date = 0, updater_unavailable = 1, failed = 2, ready = 3, manual = 4 };
  Kind kind = Kind::failed;
  TrayVersion version;  // ready and manual
};

// The updater's check operation.
using TrayCheck = std::function<asio::awaitable<TrayCheckOutcome>()>;

// The tray's side: its dialogs (called on the blocking pool), its follow-up for an accepted manual update and the
// operation port that hands out the updater's check.
class TrayDialogs {
 public:
  virtual ~TrayDialogs() = default;
  // The result dialog: title "desktop.title", the text of `text_key` as body.
  virtual void show_update_result(std::string_view language, std::string_view text_key) = 0;
  // "desktop.update_phase_manual" filled with {version}; true when the user accepts.
  virtual bool ask_manual(std::string_view language, std::string_view version) = 0;
  // The install confirmation; true when the user confirms.
  virtual bool confirm_install(std::string_view language) = 0;
  // Shows nothing and answers no.
  static std::shared_ptr<TrayDialogs> null_object();
  // The safe-mode tray's dialogs through the shell's dialog port: the result as an information dialog, the
  // manual update as the installer download offer and the confirmation in its translation-off form (safe mode
  // runs no translation), both through update_install::show_install_dialog.
  static std::shared_ptr<TrayDialogs> over(util::service::Service<windows::DialogPort> dialogs);
};

class FollowUpPort {
 public:
  virtual ~FollowUpPort() = default;
  virtual void follow_up(std::uint8_t value, const std::string& target) = 0;
  static std::shared_ptr<FollowUpPort> null_object();
  // The trays' link opener: the value is the page's kind (1 the download page), the target its language.
  static std::shared_ptr<FollowUpPort> page_opener(
      std::function<void(std::uint8_t kind, const std::string& language)> open);
};

// The install flow's install.
class InstallPort {
 public:
  virtual ~InstallPort() = default;
  virtual asio::awaitable<update_install::InstallResult> install() = 0;
};

class OperationPort {
 public:
  virtual ~OperationPort() = default;
  // The updater's check; none for a build without an updater.
  virtual std::optional<TrayCheck> update_check() = 0;
  // A build without an updater: never a check.
  static std::shared_ptr<OperationPort> null_object();
};

// What one click hands to its operation.
struct ClickContext {
  rt::Executor runtime;
  rt::BlockingPool* pool = nullptr;  // outlives the operation
  std::string language;
  bool install_allowed = false;  // the safe-mode tray: a ready update may be installed from here
  std::shared_ptr<InstallPort> install_flow;  // null: no install from this tray (checked)
  util::service::Service<TrayDialogs> dialogs;
  util::service::Service<FollowUpPort> follow_up;
  std::string target;  // handed to the follow-up
  util::service::Service<OperationPort> operations;
  // Cleared when the operation ends (the safe-mode tray's shared check flag), when set.
  std::shared_ptr<std::atomic<bool>> check_running;
};

// The operation's body.
asio::awaitable<void> run_update_check(ClickContext context, TrayCheck check);

// The check's result dialog (title "desktop.title", the key's text as body) on the context's blocking pool; WARN
// "the update result dialog failed" when that job fails.
asio::awaitable<void> show_update_result(const ClickContext& context, std::string_view text_key);

// Takes the check from the context's operation port and spawns the operation detached on the context's runtime.
// Without an updater it logs DEBUG "no updater in this build; the tray click does nothing" and starts nothing
// (an empty handle).
rt::JoinHandle<void> spawn_operation(ClickContext context);

// The safe-mode tray's click context: the handles the safe-mode start hands over and one shared check flag, false
// at first, that its clicks share with the checks they start.
struct SafeModeTrayContext {
  ClickContext handles;
  std::shared_ptr<std::atomic<bool>> check_flag;

  static SafeModeTrayContext create(ClickContext handles);
  // The check-for-updates entry: starts a check only when none runs; otherwise logs "updater: safe mode's check
  // is under way; the click is dropped".
  rt::JoinHandle<void> check_for_updates() const;
};

// What the safe-mode tray's other entries reach.
struct SafeModeClickPorts {
  // The install flow's exit adapter: kind 0 a plain exit (quit), 2 a restart after the safe-mode retry.
  std::function<void(std::uint8_t kind)> exit_request;
  // Arms the safe-mode retry (blocking: the launch state is written); none when this safe start has no retry.
  std::function<bool()> arm_retry;
  // Opens a page for a language: kind 1 the download page, 2 the support link.
  std::function<void(std::uint8_t kind, const std::string& language)> open_page;
};

// The safe-mode tray's click handling, by item: "tray:check-updates" the update check (one at a time),
// "tray:download" and "tray:download-installer" the download page, "tray:support" the support link, "tray:quit"
// exit request 0, "tray:retry" the retry then exit request 2 (at once without a retry; WARN
// "safe-mode retry could not be armed; staying in safe mode" when the arming fails), any other item DEBUG "a tray
// item without a safe-mode action". Runs as the app effect "tray menu"; blocking work goes to the context's pool.
void on_safe_mode_click(const SafeModeTrayContext& context, const SafeModeClickPorts& ports, std::string_view item);

// The worker controls the normal tray's toggle uses.
class ServerPort {
 public:
  virtual ~ServerPort() = default;
  virtual bool is_running() = 0;
  // Whether a stop would interrupt a translation session.
  virtual bool would_interrupt_session() = 0;
  // Starts the worker; the start runs its own course.
  virtual void start() = 0;
  virtual asio::awaitable<void> stop() = 0;
  // No worker: never running, nothing to start or stop.
  static std::shared_ptr<ServerPort> null_object();
};

// The updater as the tray's update and restart entries reach it.
class UpdaterTrayPort {
 public:
  virtual ~UpdaterTrayPort() = default;
  virtual i18n::UpdaterTrayStatus status() = 0;
  // The action of the current state: a check (again, after an error).
  virtual void start() = 0;
  // The install flow's tray install; `asked_by` 0 the update entry, 1 the restart entry. "started": the install
  // flow owns the exit from now on.
  virtual asio::awaitable<update_install::InstallResult> tray_install(std::uint8_t asked_by) = 0;
  // A build without an updater: Idle, no check, every install not_ready.
  static std::shared_ptr<UpdaterTrayPort> null_object();
};

// What the normal tray's clicks reach.
struct NormalClickPorts {
  // The runtime, the pool and the updater's check handles for "tray:check-updates" (its language is the model's).
  ClickContext check;
  std::function<i18n::TrayModel()> tray_model;
  // The dashboard, with a reveal request (2: none).
  std::function<void(std::uint8_t reveal)> open_dashboard;
  util::service::Service<ServerPort> server;
  util::service::Service<UpdaterTrayPort> updater;
  // The stop confirmation's dialogs.
  util::service::Service<windows::DialogPort> dialogs;
  // Opens a page for a language: kind 1 the download page, 2 the support link.
  std::function<void(std::uint8_t kind, const std::string& language)> open_page;
  // Kinds 0 quit, 1 restart after the shutdown.
  std::function<void(std::uint8_t kind)> exit_request;
};

// The run's click handler, normal or safe mode.
class TrayActions {
 public:
  static TrayActions normal(NormalClickPorts ports);
  static TrayActions safe_mode(SafeModeTrayContext context, SafeModeClickPorts ports);
  // On the event loop; runs as the app effect "tray menu", so a panic is logged and swallowed. Answers at once.
  void on_click(i18n::TrayItemId item) const;

 private:
  std::function<void(i18n::TrayItemId)> handler_;
};

}  // namespace desktop_core::app::effects::tray_actions

#pragma once

// The core's window state: what every dashboard action reaches in the core. The shell's core host forwards its
// operations here (in the host's order); the surface's close handling and the exit's intro flag write live here
// too. Built once by the assembly; shared (std::shared_ptr) by the core host, the exit and the tasks it spawns,
// and kept to the end of the process.
//
// Threads: every operation may be called from any thread. Those answering an awaitable run on the runtime and put
// every step that may block (a dialog, a configuration access, the worker start, the link hand-over) on the
// blocking pool, so no runtime thread waits on a dialog or a disk. The one mutex of the state guards the
// dashboard-shown mark, the last opener instant and the exit write's join handle; it is held only for a read or a
// short update, never across an await, a hook or a port call.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app/app.hpp"
#include "core/app/assembly/worker_slot.hpp"
#include "core/app/effects/effects.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/app/shutdown/ports.hpp"
#include "core/app/update_install/flow_port.hpp"
#include "core/app/windows/diagnostics.hpp"
#include "core/app/windows/dialogs.hpp"
#include "core/app/windows/link_rules.hpp"
#include "core/app/windows/login_item.hpp"
#include "core/app/windows/state_builder.hpp"
#include "core/app/windows/usage_cache_key.hpp"
#include "core/json/value.hpp"
#include "core/net/url.hpp"
#include "core/rt/async_lock.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "core/store/config_store.hpp"
#include "core/ui/dashboard_state.hpp"
#include "core/util/service.hpp"

namespace desktop_core::app::windows {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "desktop_core::app::windows";
// Links opened from the dashboard are at least this far apart.
inline constexpr rt::Duration kOpenerInterval = std::chrono::seconds(1);
// A speech usage answer is used again for this long (strictly less) for the same identity.
inline constexpr rt::Duration kUsageFreshFor = std::chrono::seconds(30);
// A read of the speech usage that has not answered by then answers unavailable.
inline constexpr rt::Duration kUsageReadDeadline = std::chrono::seconds(5);

// The answers of the operations: the server operations' (the state after the operation, none on the refusal
// paths), the other acting operations' and the speech usage's.
using ui::CommandOutcome;
using ui::ServerOutcome;
using ui::UsageAnswer;

struct SettingOutcome {
  bool ok = false;
  bool written = false;
  friend bool operator==(const SettingOutcome&, const SettingOutcome&) = default;
};

// What close_requested answers.
enum class CloseAnswer : std::uint8_t {
  keep_for_exit = 0,    // the exit is under way: the window stays for it
  hide = 1,             // hide the window
  keep_for_notice = 2,  // another close notice is on screen
};

// The shell's opener of the windows' links: checks the rule again on the link's text and hands the text to the
// system's default handler; answers whether it was handed over. May block (it runs on the blocking pool).
class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  virtual bool open_window_link(LinkRule rule, const net::url::Url& link) = 0;
  // No opener in this process: nothing is opened.
  static std::shared_ptr<LinkOpener> null_object();
};

// The reader of the speech usage figures for the dashboard. Shared; any thread.
class UsageProvider {
 public:
  virtual ~UsageProvider() = default;
  // Whether the usage can be read now; answers at once.
  virtual bool can_read() = 0;
  // The identity the usage belongs to, or none; answers at once.
  virtual std::optional<UsageCacheKey> identity_key() = 0;
  // One read of the usage service for `key`. The window state bounds it by its deadline and cuts it there.
  virtual asio::awaitable<UsageAnswer> read(UsageCacheKey key) = 0;
  // No usage read in this build: it can never be read.
  static std::shared_ptr<UsageProvider> null_object();
};

// What the assembly builds the window state from.
struct WindowInputs {
  RuntimeHandle runtime;  // with a null blocking pool the blocking steps run inline (tests only)
  std::shared_ptr<lifecycle::ClosingFlags> exit = std::make_shared<lifecycle::ClosingFlags>();
  std::shared_ptr<const assembly::WorkerSlot> worker = std::make_shared<assembly::WorkerSlot>();
  std::shared_ptr<effects::Effects> effects;                // not null
  std::shared_ptr<store::config_store::ConfigStore> config;  // not null
  util::service::Service<assembly::UpdaterHost> updater;     // read by the state builder
  util::service::Service<DialogPort> dialogs;
  util::service::Service<LinkOpener> links;
  util::service::Service<LoginItemPort> login_item;
  util::service::Service<update_install::InstallFlowPort> install_flow;
  util::service::Service<UsageProvider> usage;
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();  // the opener interval's and the speech usage's
  TextLookup lookup = translated;
  ConfirmStep confirm = ask_interrupt;
  std::string app_version;
  std::string system_locale;  // the system's language tag, for the UI language
};

class WindowState final : public shutdown::IntroFlagSlot, public std::enable_shared_from_this<WindowState> {
 public:
  // The flags clear, the mark clear, no opener instant, an empty join-handle slot.
  static std::shared_ptr<WindowState> create(WindowInputs inputs);
  WindowState(const WindowState&) = delete;
  WindowState& operator=(const WindowState&) = delete;

  // The core host's operations, in its order.
  // 1. The dashboard state document's JSON text, or the text null.
  std::string dashboard_state_text() const;
  // 2. Stores one of the four dashboard settings, one write at a time; an autoStart change is carried over to the
  // login item and undone when that fails.
  asio::awaitable<SettingOutcome> set_setting(json::Value key, json::Value value);
  // 3-5. The worker from the dashboard. The start runs as a task of its own on the blocking pool, so a dropped
  // operation leaves a start that runs; stop and restart ask first when a translation session is live.
  asio::awaitable<ServerOutcome> start_server();
  asio::awaitable<ServerOutcome> stop_server();
  asio::awaitable<ServerOutcome> restart_server();
  // 6. Opens a link the dashboard rule admits, within the opener interval.
  asio::awaitable<CommandOutcome> open_dashboard_link(json::Value link);
  // 7. The speech usage: one answer per identity for 30 s, one read shared by concurrent callers.
  asio::awaitable<UsageAnswer> fetch_stt_usage();
  // 8-9. A check the user asked for, and the install of the ready update (confirm_then_install).
  asio::awaitable<CommandOutcome> check_for_updates();
  asio::awaitable<CommandOutcome> install_update();
  // 10. The diagnostics report with what the shell tells about itself.
  std::string diagnostics_text(const ShellFacts& shell) const;
  // 11. Whether the exit is under way; no lock.
  bool is_closing() const;
  // 12. Admits an opener of the dashboard at most once a second; refused without a line while closing.
  bool check_opener_interval();
  // 13. Sets the dashboard-shown mark; it is never cleared.
  void dashboard_shown();
  // 14. After the surface hid the window on a close request: stores the intro flag unless closing.
  asio::awaitable<void> after_hide();
  // 15. The close button's answer; the first close of a profile shows the tray notice once.
  asio::awaitable<CloseAnswer> close_requested();
  // 16. Whether dashboardIntroShownV1 is stored true.
  bool intro_shown() const;
  // 17. The stored theme.
  store::config_store::Theme theme() const;
  // 18. The UI language code as the windows resolve it: the stored language, else the system's.
  std::string ui_language() const;
  // 19. Brings the login item in line with the stored autoStart; waits for a dashboard write that holds the
  // login-item lock. Once the core serves.
  asio::awaitable<void> sync_login_item();

  // The exit's first step: when the dashboard was shown in this run, spawns the intro flag write and keeps its
  // handle (a handle kept before is released, not awaited); otherwise nothing. IntroFlagSlot.
  void spawn_intro_write_on_exit() override;
  std::optional<rt::JoinHandle<void>> take_pending_write() override;

  // Stores dashboardIntroShownV1 = true unless it is stored already; a failed write is logged WARN "the dashboard
  // intro flag could not be stored" and goes no further. Blocks (configuration write).
  void store_intro_flag() const;

  // Takes the settings write flag; taken already: DEBUG "a settings write is in flight; this one is refused", none.
  std::optional<DialogGuard> try_settings_write();
  // Proceed (none), or the final answer of an updater operation: {ok false} while closing, the updater-unavailable
  // text when this installation does not update itself.
  std::optional<CommandOutcome> updater_gate() const;

  // For confirm_interrupt.
  const util::service::Service<DialogPort>& dialogs() const { return in_.dialogs; }
  const ConfirmStep& confirm_step() const { return in_.confirm; }
  const RuntimeHandle& runtime() const { return in_.runtime; }

 private:
  explicit WindowState(WindowInputs inputs);

  // refresh_dashboard, then render_tray.
  void refresh() const;
  // The text of `key` in `language` through the window state's lookup.
  std::string looked_up(std::string_view language, std::string_view key) const;
  // The state document after an operation.
  ui::DashboardState built_state() const;
  // The interval check of the openers.
  bool opener_interval();
  asio::awaitable<bool> start_worker_task() const;
  asio::awaitable<ServerOutcome> stop_or_restart(bool restart);
  asio::awaitable<SettingOutcome> write_login_item(bool enabled);

  // The speech usage cache: at most one answer and one fetch in flight.
  struct UsageFetch;
  struct CachedUsage {
    UsageCacheKey key;
    UsageAnswer answer;
    rt::Instant at;
  };
  // The fetch's task; `self` keeps the state for as long as the task runs.
  asio::awaitable<void> run_usage_fetch(std::shared_ptr<UsageFetch> fetch, std::shared_ptr<WindowState> self);
  // Keeps the answer when the fetch is still the one in flight, then publishes it to the fetch's waiters.
  void settle_usage_fetch(UsageFetch& fetch, std::optional<UsageAnswer> answer);

  const WindowInputs in_;
  const DashboardSources sources_;
  const std::shared_ptr<DialogFlag> dialog_flag_ = std::make_shared<DialogFlag>();
  const std::shared_ptr<DialogFlag> settings_flag_ = std::make_shared<DialogFlag>();
  const std::shared_ptr<DialogFlag> intro_flag_ = std::make_shared<DialogFlag>();

  // Orders the dashboard's autoStart writes and the start-up sync.
  rt::AsyncLock login_lock_;

  mutable std::mutex mutex_;
  bool shown_ = false;                         // guarded by mutex_
  std::optional<rt::Instant> last_opener_;     // guarded by mutex_
  std::optional<rt::JoinHandle<void>> write_;  // guarded by mutex_

  std::mutex usage_mutex_;                     // held only for the cache's lookups and bookkeeping
  std::optional<CachedUsage> usage_cached_;    // guarded by usage_mutex_
  std::shared_ptr<UsageFetch> usage_fetch_;    // guarded by usage_mutex_
  std::uint64_t usage_generation_ = 0;         // guarded by usage_mutex_: the next fetch's
};

}  // namespace desktop_core::app::windows

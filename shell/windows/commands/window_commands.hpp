#pragma once

// The shared state of the dashboard's page commands, kept in the shell's managed state from the app's build on:
// the core link, the push subscriptions, the focus record, the settings-changed hook, the logs-directory opener,
// the wall clock, the shell's ports of the commands (blocking pool, clipboard, platform versions) and the
// single-flight slots of the state text and of the platform versions, which are held once read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/rt/blocking.hpp"
#include "core/store/config_store.hpp"
#include "core/ui/single_flight.hpp"
#include "shell/clipboard.hpp"
#include "shell/windows/commands/core_link.hpp"
#include "shell/windows/commands/platform_versions.hpp"
#include "shell/windows/commands/subscriptions.hpp"

namespace velquarin_desktop_lib::windows::commands {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::windows::commands";

// The label of the dashboard's window and of its web view.
inline constexpr std::string_view kDashboardLabel = "dashboard";

// Which window labels hold the keyboard focus, as their last focus event said. An entry lives from the first focus
// event of its label to the destruction of that window; a label without one is not focused. Thread-safe.
class FocusRecord {
 public:
  void set(std::string_view label, bool focused);
  bool focused(std::string_view label) const;
  void remove(std::string_view label);

 private:
  struct Entry {
    bool focused = false;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mutex_
};

// The logs directory (none when the program knows none) and the opener that hands it to the file manager (it reads
// the path's metadata first; a failure is its answer). The opener blocks: call it on the blocking pool.
struct LogsDirOpener {
  std::optional<std::filesystem::path> dir;
  std::function<bool(const std::filesystem::path&)> open;
};

// Milliseconds since the Unix epoch, for the diagnostics' stamp.
using WallClock = desktop_core::store::config_store::WallClock;

// What the settings-changed hook hears after a setting was stored: 0 "theme", 1 "uiLang".
using SettingsChanged = std::function<void(std::uint8_t key)>;

// What the commands need of the shell beyond the core. Each is a checked optional or an object of its own: a shell
// without a blocking pool answers open_logs with {"ok":false}, one without a clipboard both copies.
struct CommandPorts {
  std::optional<std::reference_wrapper<desktop_core::rt::BlockingPool>> blocking;
  std::optional<clipboard::ClipboardContext> clipboard;
  std::shared_ptr<const PlatformVersionsProvider> versions =
      std::make_shared<const PlatformVersionsProvider>(no_os_version, nullptr);
};

// Shared (std::shared_ptr) by the managed state, the commands while they run and the refresher's holders. Every
// member is thread-safe on its own; none is replaced after creation.
class WindowCommands {
 public:
  // Builds the object and installs the dashboard refresher (`state` to the window "dashboard") into the core
  // link's refresher slot, releasing one that was there.
  static std::shared_ptr<WindowCommands> create(std::shared_ptr<CoreLink> core_link, LogsDirOpener logs,
                                                std::shared_ptr<const WallClock> wall, CommandPorts ports = {});
  struct Key {
   private:
    friend class WindowCommands;
    Key() = default;
  };
  WindowCommands(Key, std::shared_ptr<CoreLink> core_link, LogsDirOpener logs, std::shared_ptr<const WallClock> wall,
                 CommandPorts ports);
  WindowCommands(const WindowCommands&) = delete;
  WindowCommands& operator=(const WindowCommands&) = delete;

  const std::shared_ptr<CoreLink>& core_link() const { return core_link_; }
  const std::shared_ptr<Subscriptions>& subscriptions() const { return subscriptions_; }
  FocusRecord& focus() { return focus_; }
  HandlerSlot<SettingsChanged>& settings_changed() { return settings_changed_; }
  const LogsDirOpener& logs() const { return logs_; }
  // The wall clock's milliseconds; 0 without a clock.
  std::uint64_t wall_now_ms() const { return wall_ ? wall_->now_ms() : 0; }
  const CommandPorts& ports() const { return ports_; }
  desktop_core::ui::single_flight::SingleFlight<std::string>& state_flight() { return state_flight_; }
  // None stands for a read that panicked or was cut: it is not held.
  desktop_core::ui::single_flight::SingleFlight<std::optional<PlatformVersions>>& versions_flight() {
    return versions_flight_;
  }
  // The versions once a read completed; the first completed read is kept for the process's life.
  std::optional<PlatformVersions> held_versions() const;
  // Keeps `read` unless a read was kept before; answers the kept one.
  PlatformVersions hold_versions(PlatformVersions read);

 private:
  const std::shared_ptr<CoreLink> core_link_;
  const std::shared_ptr<Subscriptions> subscriptions_ = std::make_shared<Subscriptions>();
  FocusRecord focus_;
  HandlerSlot<SettingsChanged> settings_changed_;
  const LogsDirOpener logs_;
  const std::shared_ptr<const WallClock> wall_;
  const CommandPorts ports_;
  desktop_core::ui::single_flight::SingleFlight<std::string> state_flight_;
  desktop_core::ui::single_flight::SingleFlight<std::optional<PlatformVersions>> versions_flight_;
  mutable std::mutex versions_mutex_;
  std::optional<PlatformVersions> versions_;  // guarded by versions_mutex_; set once
};

}  // namespace velquarin_desktop_lib::windows::commands

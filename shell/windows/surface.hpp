#pragma once

// The owner of the dashboard window. Whoever wants the dashboard on screen (the tray, a notice click, a second
// launch, the core) calls open_dashboard from any thread; the work is posted to the event loop, where the window is
// made when it is not there, shown and focused, and the page is asked to reveal a section through the push
// channel. The surface also turns the window's close button into hiding, tells the core that the dashboard was
// shown, keeps the native theme in line with the stored one, and opens the dashboard by itself on a start whose
// dashboard introduction was never shown.
//
// Threads: every operation may be called from any thread; only closures posted to the event loop touch the window.
// The flags are atomics, read on both sides of a post; the last applied theme has its own mutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/app/app.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/store/config.hpp"
#include "shell/dock.hpp"
#include "shell/platform/shell.hpp"
#include "shell/windows/commands/core_link.hpp"
#include "shell/windows/commands/subscriptions.hpp"

namespace velquarin_desktop_lib::windows::surface {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::windows::surface";

// The section the page reveals once the dashboard is on screen.
enum class Reveal : std::uint8_t { status = 0, updates = 1, none = 2 };

// The window operations on the window "dashboard", for one closure on the event loop. show, focus and hide do
// nothing without the window; a failed request logs DEBUG "a dashboard window operation failed" with `what`.
class DashboardWindow {
 public:
  explicit DashboardWindow(platform::Shell& shell) : shell_(shell) {}
  platform::WindowVisibility state() const;
  // Builds and shows the window (the builder); false on failure.
  bool create();
  void show();
  void focus();
  void hide();

 private:
  platform::Shell& shell_;
};

// The native theme of a stored theme: light, dark, or the system's.
platform::NativeTheme native_theme(desktop_core::store::config_store::Theme theme);

// What the surface is built from.
struct SurfaceParts {
  // Posts a closure to the event loop; false (the closure dropped) once the loop is gone.
  std::function<bool(std::function<void(platform::Shell&)>)> post_to_loop;
  std::shared_ptr<commands::CoreLink> core_link;
  std::shared_ptr<commands::Subscriptions> subscriptions;
  // The exit state shared with the core's exit path.
  std::shared_ptr<const desktop_core::app::lifecycle::ClosingFlags> exit;
  std::shared_ptr<dock::DockPresence> dock;
  // Calls back with true once the tray icon is shown (at once when it is); a failed creation may call back with
  // false first. Empty: the tray never reports.
  std::function<void(std::function<void(bool shown)>)> when_tray_shown;
  // The async runtime and its blocking pool, for the close-request, follow-up, theme and intro tasks.
  desktop_core::app::RuntimeHandle runtime;
};

// Built once by the shell's setup, kept in the managed state for the whole run (shared).
class WindowSurface : public std::enable_shared_from_this<WindowSurface> {
 public:
  static std::shared_ptr<WindowSurface> create(SurfaceParts parts);
  struct Key {
   private:
    friend class WindowSurface;
    Key() = default;
  };
  WindowSurface(Key, SurfaceParts parts);
  WindowSurface(const WindowSurface&) = delete;
  WindowSurface& operator=(const WindowSurface&) = delete;

  // Opens the dashboard (made, shown or focused) and reveals the section. Only while a normal start runs, the exit
  // has not begun and the surface is not torn down.
  void open_dashboard(Reveal reveal);
  // A second launch was handed to this instance: once the core serves, the dashboard opens at the updates.
  void show_for_second_launch();
  // The second application-wide window event hook: a close request of the dashboard window hides it, unless the
  // exit has begun or the surface is torn down.
  void on_window_event(platform::WindowEvent& event);
  // Tells the core that the dashboard was shown, or keeps the mark until the core serves.
  void mark_shown();
  // The core started serving: the theme sync, a kept shown mark, and the first start's own open once the tray
  // icon is shown (when the dashboard introduction was never shown). Nothing while the core does not serve.
  void core_serves();
  // The page stored a new theme: the theme sync, when the core serves.
  void theme_changed();
  // The core runs a normal start: the dashboard may open from now on.
  void mark_normal_start() { normal_start_.store(true); }
  // Tells the shell that the start opens no window (a later start, safe mode, no tray icon).
  void no_window_expected();
  // The shell's teardown at exit; nothing opens afterwards and a close request goes through.
  void tear_down() { torn_down_.store(true); }

 private:
  void open_on_loop(platform::Shell& shell, Reveal reveal);
  void send_reveal(Reveal reveal);
  void hide(bool follow_up, std::shared_ptr<commands::CoreHost> host);
  void start_theme_sync();
  void sync_theme(const commands::CoreHost& host);
  // True (with its debug line) once the exit has begun or the surface is torn down: no theme is applied then.
  bool theme_held_back() const;
  void open_unless_intro_shown();

  const SurfaceParts parts_;
  std::atomic<bool> normal_start_{false};
  std::atomic<bool> torn_down_{false};
  std::atomic<bool> shown_pending_{false};
  std::mutex theme_mutex_;
  std::optional<platform::NativeTheme> last_theme_;  // guarded by theme_mutex_
};

}  // namespace velquarin_desktop_lib::windows::surface

/*
 * Requests to open the dashboard are checked on the calling thread, posted to the event loop and
 * checked again there, since the exit may begin in between; the closure then makes, shows or
 * focuses the window according to its state. Closing goes the other way: the close is prevented,
 * the core is asked on the async runtime, and the hide is posted back to the loop. What had to
 * wait for the core is caught up in core_serves: the theme, a kept shown mark and the first open.
 * Runtime tasks that need the surface hold it weakly, so a waiting one does not keep it alive.
 */
#include "shell/windows/surface.hpp"

#include <chrono>
#include <utility>

#include "core/log/log.hpp"
#include "core/rt/spawn.hpp"
#include "shell/windows/builder.hpp"

namespace velquarin_desktop_lib::windows::surface {
namespace {

namespace asio = boost::asio;
namespace rt = desktop_core::rt;
using commands::CoreHost;
using commands::Notification;
using platform::WindowVisibility;
using Theme = desktop_core::store::config_store::Theme;

constexpr std::string_view kLabel = builder::kLabel;

void operation_failed(std::string_view what) {
  VQ_DEBUG(kLogTarget, "a dashboard window operation failed", {"what", what});
}

// `hide` hides the window with the follow-up.
asio::awaitable<void> close_request(std::shared_ptr<CoreHost> host,
                                    std::function<void(std::shared_ptr<CoreHost>)> hide) {
  // The coroutine frame owns the host while it is suspended here, so the host is given to `hide`
  // only once the answer is in.
  const auto answer = co_await host->close_requested();
  // On the other answers the window stays open and unchanged.
  if (answer == desktop_core::app::windows::CloseAnswer::hide) hide(std::move(host));
}

asio::awaitable<void> after_hide(std::shared_ptr<CoreHost> host) { co_await host->after_hide(); }

// The job is taken by value, so the frame owns it until it moves into the pool's run. The pool is
// a bare pointer and must outlive the task.
asio::awaitable<void> on_pool(rt::BlockingPool* pool, std::move_only_function<void()> job) {
  co_await pool->run(std::move(job));
}

}  // namespace

WindowVisibility DashboardWindow::state() const { return shell_.window_visibility(kLabel); }

bool DashboardWindow::create() { return builder::create(shell_); }

void DashboardWindow::show() {
  if (state() == WindowVisibility::absent) return;
  if (!shell_.show_window(kLabel)) operation_failed("show");
}

void DashboardWindow::focus() {
  if (state() == WindowVisibility::absent) return;
  if (!shell_.focus_window(kLabel)) operation_failed("focus");
}

void DashboardWindow::hide() {
  if (state() == WindowVisibility::absent) return;
  if (!shell_.hide_window(kLabel)) operation_failed("hide");
}

platform::NativeTheme native_theme(Theme theme) {
  switch (theme) {
    case Theme::Light: return platform::NativeTheme::light;
    case Theme::Dark: return platform::NativeTheme::dark;
    // System leaves the switch and ends at the return below, as a value outside the enumeration
    // would.
    case Theme::System: break;
  }
  return platform::NativeTheme::system;
}

std::shared_ptr<WindowSurface> WindowSurface::create(SurfaceParts parts) {
  // Key can be made only inside WindowSurface, yet make_shared can still call the public
  // constructor with it. A surface is thus owned by a shared_ptr, which weak_from_this depends on.
  return std::make_shared<WindowSurface>(Key(), std::move(parts));
}

WindowSurface::WindowSurface(Key, SurfaceParts parts) : parts_(std::move(parts)) {}

void WindowSurface::open_dashboard(Reveal reveal) {
  // This early check spares a useless post; the deciding one is in open_on_loop.
  if (!normal_start_.load() || torn_down_.load()) {
    VQ_DEBUG(kLogTarget, "no dashboard outside a running normal start");
    return;
  }
  // A window made now would be destroyed moments later, and making it holds up the event loop that the native exit
  // needs.
  if (parts_.exit && parts_.exit->is_closing()) {
    VQ_DEBUG(kLogTarget, "no dashboard while the app is closing");
    return;
  }
  // lock gives null when no shared_ptr owns the surface any longer, where shared_from_this would
  // throw. The posted closure keeps the strong reference, so the surface lives until the closure
  // has run or is dropped.
  auto self = weak_from_this().lock();
  if (!self) return;
  if (!parts_.post_to_loop([self, reveal](platform::Shell& shell) { self->open_on_loop(shell, reveal); })) {
    VQ_DEBUG(kLogTarget, "the event loop is gone; the dashboard is not opened");
  }
}

void WindowSurface::open_on_loop(platform::Shell& shell, Reveal reveal) {
  if (torn_down_.load() || !normal_start_.load() || parts_.exit->is_closing()) return;
  // The hold comes before the window is touched. Its counterpart is release_after, called when
  // creation fails and after the window is hidden.
  parts_.dock->hold();
  DashboardWindow window(shell);
  switch (window.state()) {
    case WindowVisibility::absent:
      // What was kept for a window that is gone is not for the new page.
      parts_.subscriptions->drop_kept(kLabel);
      if (!window.create()) {
        VQ_WARN(kLogTarget, "the dashboard window could not be opened");
        parts_.dock->release_after(std::chrono::nanoseconds::zero());
        return;
      }
      // create has already shown the window, so only the focus is left to ask for.
      window.focus();
      mark_shown();
      // The new page has not subscribed yet: the reveal waits for it in the kept map.
      send_reveal(reveal);
      return;
    case WindowVisibility::hidden:
      window.show();
      window.focus();
      mark_shown();
      // Only a page that was hidden gets the state notification, and only while the core serves.
      if (parts_.core_link->core_host()) parts_.subscriptions->notify(kLabel, Notification::state);
      send_reveal(reveal);
      return;
    // Already on screen: the core is not told again that the dashboard was shown.
    case WindowVisibility::visible:
      window.focus();
      send_reveal(reveal);
      return;
  }
}

void WindowSurface::send_reveal(Reveal reveal) {
  switch (reveal) {
    case Reveal::status: parts_.subscriptions->notify_or_keep(kLabel, Notification::scrollToStatus); return;
    case Reveal::updates: parts_.subscriptions->notify_or_keep(kLabel, Notification::scrollToUpdates); return;
    case Reveal::none: return;
  }
}

void WindowSurface::show_for_second_launch() {
  // A launch that comes too early is dropped, not queued; core_serves may still open the dashboard
  // by itself later.
  if (!parts_.core_link->core_host()) {
    VQ_DEBUG(kLogTarget, "a second launch before the core serves; nothing opens");
    return;
  }
  open_dashboard(Reveal::updates);
}

void WindowSurface::mark_shown() {
  if (auto host = parts_.core_link->core_host()) {
    host->dashboard_shown();
    return;
  }
  // The flag must be set before the host is looked up again. Say the core starts serving after the
  // first lookup and core_serves finds the flag still false: the second lookup below then finds
  // the host and delivers the mark. If both sides see the host, exchange gives true to one of
  // them.
  shown_pending_.store(true);
  // A core that started serving in between gets the mark exactly once: here or in its core-serves step.
  if (auto host = parts_.core_link->core_host(); host && shown_pending_.exchange(false)) host->dashboard_shown();
}

void WindowSurface::on_window_event(platform::WindowEvent& event) {
  if (event.window != kLabel || event.kind != platform::WindowEvent::Kind::close_requested) return;
  // Returning with prevent_close untouched lets the close go through.
  if (parts_.exit->is_closing() || torn_down_.load()) return;
  // Decided before the core is asked, because its answer arrives on the runtime after this hook
  // has returned.
  event.prevent_close = true;
  auto host = parts_.core_link->core_host();
  if (!host) {
    // With no core to ask, the window is hidden at once, and there is no host for a follow-up.
    hide(false, nullptr);
    return;
  }
  std::weak_ptr<WindowSurface> weak = weak_from_this();
  auto hide_after = [weak](std::shared_ptr<CoreHost> held) {
    if (auto self = weak.lock()) self->hide(true, std::move(held));
  };
  rt::spawn(parts_.runtime.executor, close_request(std::move(host), std::move(hide_after)),
            {kLogTarget, "the dashboard's close request panicked"});
}

void WindowSurface::hide(bool follow_up, std::shared_ptr<CoreHost> host) {
  // The closure holds the dock itself and not the surface, so a posted hide still completes if the
  // surface goes away first.
  auto dock = parts_.dock;
  const bool posted = parts_.post_to_loop([dock](platform::Shell& shell) {
    DashboardWindow(shell).hide();
    dock->release_after(std::chrono::nanoseconds::zero());
  });
  if (!posted) {
    VQ_DEBUG(kLogTarget, "the event loop is gone; the dashboard is left as it is");
    return;
  }
  // The follow-up starts once the hide is posted, not once it has run, so after_hide must not
  // count on the window being gone already.
  if (follow_up && host) {
    rt::spawn(parts_.runtime.executor, after_hide(std::move(host)),
              {kLogTarget, "the dashboard's after-hide step panicked"});
  }
}

void WindowSurface::core_serves() {
  auto host = parts_.core_link->core_host();
  if (!host) return;
  start_theme_sync();
  // The other half of mark_shown: takes a mark made before the core served and clears it in the
  // same step.
  if (shown_pending_.exchange(false)) host->dashboard_shown();
  if (!parts_.when_tray_shown) return;
  std::weak_ptr<WindowSurface> weak = weak_from_this();
  // The callback may come twice, first with false and later with true, so an open can still follow
  // no_window_expected.
  parts_.when_tray_shown([weak](bool shown) {
    auto self = weak.lock();
    if (!self) return;
    if (shown) {
      self->open_unless_intro_shown();
    } else {
      self->no_window_expected();
    }
  });
}

void WindowSurface::no_window_expected() {
  parts_.post_to_loop([](platform::Shell& shell) { shell.no_window_expected(); });
}

void WindowSurface::open_unless_intro_shown() {
  auto host = parts_.core_link->core_host();
  if (!host) return;
  std::weak_ptr<WindowSurface> weak = weak_from_this();
  // The intro flag is read on the blocking pool, off the thread that reported the tray. The open
  // that may follow passes through open_dashboard's checks like any other.
  rt::spawn(parts_.runtime.executor, on_pool(parts_.runtime.blocking, [weak, host] {
              auto self = weak.lock();
              if (!self) return;
              if (host->intro_shown()) {
                self->no_window_expected();
              } else {
                self->open_dashboard(Reveal::none);
              }
            }),
            {kLogTarget, "the dashboard's first open panicked"});
}

void WindowSurface::theme_changed() { start_theme_sync(); }

void WindowSurface::start_theme_sync() {
  auto host = parts_.core_link->core_host();
  if (!host) return;
  std::weak_ptr<WindowSurface> weak = weak_from_this();
  // The job holds the host strongly and the surface weakly: it can read the theme for as long as
  // it runs, but does nothing once the surface is gone.
  rt::spawn(parts_.runtime.executor, on_pool(parts_.runtime.blocking, [weak, host] {
              if (auto self = weak.lock()) self->sync_theme(*host);
            }),
            {kLogTarget, "the theme sync panicked"});
}

void WindowSurface::sync_theme(const CoreHost& host) {
  const platform::NativeTheme mapped = native_theme(host.theme());
  // The lock covers comparing, posting and recording as one step, so two syncs that both read a
  // dark theme post it once.
  std::lock_guard guard(theme_mutex_);
  // last_theme_ starts empty and an empty optional equals no theme, so the first sync posts even
  // when the theme is the system's.
  if (last_theme_ == mapped) return;
  if (theme_held_back()) return;
  // A theme change reloads the whole native theme on the event loop, seconds on a slow machine; one that reaches
  // the loop after the exit began would hold up the exit request queued behind it, so it is dropped there.
  std::weak_ptr<WindowSurface> weak = weak_from_this();
  const bool posted = parts_.post_to_loop([weak, mapped](platform::Shell& shell) {
    auto self = weak.lock();
    if (!self || self->theme_held_back()) return;
    shell.set_theme(mapped);
  });
  if (!posted) {
    VQ_DEBUG(kLogTarget, "the event loop is gone; the theme is not applied");
    return;
  }
  // Recorded only after a successful post, so a sync that was held back or found no loop leaves
  // the old value and a later one tries again.
  last_theme_ = mapped;
}

bool WindowSurface::theme_held_back() const {
  if (!torn_down_.load() && !(parts_.exit && parts_.exit->is_closing())) return false;
  VQ_DEBUG(kLogTarget, "no theme change while the app is closing");
  return true;
}

}  // namespace velquarin_desktop_lib::windows::surface

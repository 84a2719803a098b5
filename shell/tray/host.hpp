#pragma once

// The tray host: renders and tooltips from any thread, in any order, before the event loop exists and after it is
// gone. One counter numbers renders and tooltips alike; while no renderer is attached only the newest view waits;
// on the loop, two high-water marks drop whatever is older than what was applied.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/i18n/tray_model.hpp"
#include "shell/platform/tray_backend.hpp"
#include "shell/tray/click_dispatcher.hpp"
#include "shell/tray/view.hpp"

namespace velquarin_desktop_lib::tray {

inline constexpr std::string_view kIconId = "velquarin";

// Posts a closure to the event loop, where it runs with the shell's tray; false once the loop is gone.
using AppHandle = std::function<bool(std::function<void(platform::TrayBackend&)>)>;

// What the icon's double click reaches: the dashboard, opened with a reveal request (2: none).
class DashboardOpener {
 public:
  virtual ~DashboardOpener() = default;
  virtual void open_dashboard(std::uint8_t reveal) = 0;
};

class TrayHost;

struct TrayContext {
  AppHandle app;
  std::shared_ptr<std::atomic<bool>> created_once = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> torn_down;
  std::shared_ptr<TrayClickDispatcher> clicks;
  std::weak_ptr<TrayHost> host;
  std::weak_ptr<DashboardOpener> ui;
};

class TrayRenderer {
 public:
  explicit TrayRenderer(TrayContext context);
  // Each posts one closure to the loop; any thread.
  void render(TrayView view) const;
  void tooltip(std::uint64_t seq, std::string text) const;

  struct Marks {
    std::atomic<std::uint64_t> render_high{0};
    std::atomic<std::uint64_t> tooltip_high{0};
    std::mutex mutex;
    std::optional<std::pair<std::uint64_t, std::string>> last_tooltip;  // guarded by mutex
  };

 private:
  TrayContext context_;
  std::shared_ptr<Marks> marks_ = std::make_shared<Marks>();
};

class TrayHost {
 public:
  static std::shared_ptr<TrayHost> create();

  void attach(std::shared_ptr<const TrayRenderer> renderer);
  // The view is built on the calling thread.
  void render(const desktop_core::i18n::TrayModel& model);
  void set_tooltip(const desktop_core::i18n::TrayModel& model);
  // Runs callback(true) at once when the icon was shown, else once it first is.
  void when_shown(std::function<void(bool)> callback);
  void icon_created(bool success);
  // Sets torn_down and drops the pending view; later renders and tooltips do nothing.
  void teardown();
  const std::shared_ptr<std::atomic<bool>>& torn_down() const { return torn_down_; }

 private:
  std::shared_ptr<std::atomic<bool>> torn_down_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex state_mutex_;
  std::optional<TrayView> pending_;                    // guarded by state_mutex_
  std::shared_ptr<const TrayRenderer> renderer_;       // guarded by state_mutex_
  std::uint64_t next_seq_ = 0;                         // guarded by state_mutex_
  std::mutex waiters_mutex_;
  std::vector<std::function<void(bool)>> waiters_;     // guarded by waiters_mutex_
  bool shown_ = false;                                 // guarded by waiters_mutex_
};

// On the loop: draws the view, creating the icon when there is none.
void render_now(const TrayContext& context, platform::TrayBackend& tray, TrayView view, bool tooltip_current);
// On the loop: sets the icon's tooltip.
void apply_tooltip(const TrayContext& context, platform::TrayBackend& tray, std::string_view text);

}  // namespace velquarin_desktop_lib::tray

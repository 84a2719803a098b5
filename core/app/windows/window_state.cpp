/*
 * Creates the window state and answers its synchronous operations. State text, diagnostics and
 * language are read through sources_ on every call, so no copy of them is kept here. The opener
 * check and the dashboard-shown mark change the object's own fields, and both do so under mutex_.
 */
#include "core/app/windows/window_state.hpp"

#include <utility>

#include "core/log/log.hpp"
#include "core/util/service.hpp"

namespace desktop_core::app::windows {
namespace {

class NullLinkOpener final : public LinkOpener {
 public:
  bool open_window_link(LinkRule, const net::url::Url&) override { return false; }
};

}  // namespace

std::shared_ptr<LinkOpener> LinkOpener::null_object() {
  return util::service::shared_null<LinkOpener, NullLinkOpener>();
}

// The constructor is private, so std::make_shared could not call it.
std::shared_ptr<WindowState> WindowState::create(WindowInputs inputs) {
  return std::shared_ptr<WindowState>(new WindowState(std::move(inputs)));
}

namespace {
DashboardSources sources_of(const WindowInputs& in) {
  return DashboardSources{in.config, in.worker, in.updater.shared(), in.app_version, in.system_locale};
}
}  // namespace

// sources_ is built from in_, not from the moved-from inputs, which relies on in_ being declared
// first.
WindowState::WindowState(WindowInputs inputs) : in_(std::move(inputs)), sources_(sources_of(in_)) {}

std::string WindowState::dashboard_state_text() const { return windows::dashboard_state_text(sources_); }

ui::DashboardState WindowState::built_state() const { return dashboard_state(sources_); }

std::string WindowState::looked_up(std::string_view language, std::string_view key) const {
  if (!in_.lookup) return std::string(key);
  return in_.lookup(language, key);
}

void WindowState::refresh() const {
  in_.effects->refresh_dashboard();
  in_.effects->render_tray();
}

std::string WindowState::diagnostics_text(const ShellFacts& shell) const {
  return windows::diagnostics_text(sources_, shell);
}

bool WindowState::is_closing() const { return in_.exit->is_closing(); }

bool WindowState::check_opener_interval() {
  if (is_closing()) return false;
  return opener_interval();
}

bool WindowState::opener_interval() {
  std::unique_lock guard(mutex_);
  const rt::Instant now = in_.clock->now();
  if (last_opener_) {
    // A clock that went back counts as no time passed.
    const rt::Duration passed = now > *last_opener_ ? now - *last_opener_ : rt::Duration::zero();
    // With an opener admitted at 10.0 s, one at 10.4 s is refused and one at 11.0 s passes, since
    // exactly one second is enough. A refusal leaves last_opener_ alone, so repeated tries do not
    // lengthen the wait.
    if (passed < kOpenerInterval) {
      // Unlocked first so that logging does not run under mutex_.
      guard.unlock();
      VQ_DEBUG(kLogTarget, "a dashboard opener within the interval was refused");
      return false;
    }
  }
  last_opener_ = now;
  return true;
}

void WindowState::dashboard_shown() {
  std::lock_guard guard(mutex_);
  shown_ = true;
}

store::config_store::Theme WindowState::theme() const { return in_.config->theme(); }

std::string WindowState::ui_language() const { return std::string(window_language(sources_).locale); }

}  // namespace desktop_core::app::windows

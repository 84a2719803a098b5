#include "core/app/windows/window_state.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/util/service.hpp"
#include "core/worker/supervisor/supervisor.hpp"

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

std::shared_ptr<WindowState> WindowState::create(WindowInputs inputs) {
  return std::shared_ptr<WindowState>(new WindowState(std::move(inputs)));
}

WindowState::WindowState(WindowInputs inputs) : in_(std::move(inputs)) {}

std::string WindowState::dashboard_state_text() const { return built_state().value_or("null"); }

std::optional<std::string> WindowState::built_state() const {
  if (!in_.state_text) return std::nullopt;
  return in_.state_text();
}

void WindowState::refresh() const {
  in_.effects->refresh_dashboard();
  in_.effects->render_tray();
}

asio::awaitable<SettingOutcome> WindowState::set_setting(json::Value, json::Value) { co_return SettingOutcome{}; }

asio::awaitable<UsageAnswer> WindowState::fetch_stt_usage() { co_return UsageAnswer{}; }

asio::awaitable<CommandOutcome> WindowState::check_for_updates() { co_return CommandOutcome{}; }

asio::awaitable<CommandOutcome> WindowState::install_update() { co_return CommandOutcome{}; }

std::string WindowState::diagnostics_text() const {
  namespace sv = worker::supervisor;
  const auto pair = effects::no_worker(in_.worker->form) ? effects::no_worker_state() : in_.worker->status();
  return fmt::format("Velquarin {}\nworker: {} ({})\n", in_.app_version, sv::status_name(pair.status),
                     sv::error_code_name(pair.code));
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
    if (passed < kOpenerInterval) {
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

std::string WindowState::ui_language() const { return in_.language(); }

asio::awaitable<void> WindowState::sync_login_item() { co_return; }

}  // namespace desktop_core::app::windows

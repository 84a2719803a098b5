/*
 * Answers the dashboard's operations from the assembled core and from a small window state of its
 * own. Worker operations go to the core's worker control, while settings, links and updates answer
 * false without asking the core. The window state sits behind a shared pointer, which is why const
 * methods can change it, and its mutex guards the flags and the opener instant. Surface tasks run
 * on the core's executor and are refused once closing has begun.
 */
#include "shell/wiring/core_host.hpp"

#include <array>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/app/effects/effects.hpp"
#include "core/log/log.hpp"
#include "core/rt/spawn.hpp"
#include "core/worker/supervisor/supervisor.hpp"
#include "shell/wiring/wall_clock.hpp"

namespace velquarin_desktop_lib::wiring {
namespace {

namespace rt = desktop_core::rt;
namespace sv = desktop_core::worker::supervisor;
namespace fx = desktop_core::app::effects;

// Wraps a value that is already known. The argument is evaluated by the caller, so work done to
// compute it happens at the call and not at the co_await.
asio::awaitable<bool> answer(bool value) { co_return value; }
asio::awaitable<std::optional<std::string>> no_usage() { co_return std::nullopt; }

const rt::PanicNote kSurfaceNote{kLogTarget, "a dashboard surface task panicked"};

// Takes the pointer by value so that the coroutine's frame keeps the worker alive while the stop
// is awaited. The answer is true once the stop has ended.
asio::awaitable<bool> stop_then_answer(std::shared_ptr<desktop_core::app::assembly::WorkerControl> worker) {
  auto stop = worker->stop();
  co_await std::move(stop);
  co_return true;
}

// The start comes only after the stop has been awaited, and its answer is the result. As a lazy
// coroutine it stops nothing until it is awaited.
asio::awaitable<bool> restart(std::shared_ptr<desktop_core::app::assembly::WorkerControl> worker) {
  auto stop = worker->stop();
  co_await std::move(stop);
  co_return worker->start();
}

}  // namespace

// The app's window state: the surface's flags and the last opener instant, under one lock.
struct CoreHost::WindowState {
  std::mutex mutex;
  // An empty entry means the flag was never set, which differs from a stored false.
  std::array<std::optional<bool>, 8> flags;
  std::optional<rt::Instant> last_opener;
};

CoreHost::CoreHost(std::shared_ptr<desktop_core::app::assembly::AssembledCore> core)
    : core_(std::move(core)), window_(std::make_shared<WindowState>()) {}

std::string CoreHost::state_text() const { return "null"; }

// Only the key is logged; the value is left unnamed and never reaches the log.
asio::awaitable<bool> CoreHost::set_setting(std::string key, std::string) const {
  VQ_DEBUG(kLogTarget, "a dashboard setting is not stored in this build", {"key", key});
  return answer(false);
}

// The worker is started during this call, even if the awaitable is never awaited, unlike the stop
// and the restart.
asio::awaitable<bool> CoreHost::start_server() const {
  return answer(core_->app.services().worker->start());
}

asio::awaitable<bool> CoreHost::stop_server() const {
  return stop_then_answer(core_->app.services().worker.shared());
}

asio::awaitable<bool> CoreHost::restart_server() const {
  return restart(core_->app.services().worker.shared());
}

asio::awaitable<bool> CoreHost::open_link(std::string) const { return answer(false); }
asio::awaitable<std::optional<std::string>> CoreHost::speech_usage() const { return no_usage(); }
asio::awaitable<bool> CoreHost::check_for_updates() const { return answer(false); }
asio::awaitable<bool> CoreHost::install_update() const { return answer(false); }

std::string CoreHost::diagnostics_text() const {
  // Without a core state the text still has its worker line, filled from the effects' no-worker
  // pair.
  const sv::StatusPair pair = core_->state ? core_->state->worker_state() : fx::no_worker_state();
  return fmt::format("Velquarin {}\nworker: {} ({})\n", kAppVersionText, sv::status_name(pair.status),
                     sv::error_code_name(pair.code));
}

// A missing closing flag reads as not closing.
bool CoreHost::closing() const {
  const auto& flags = core_->app.services().closing;
  return flags && flags->is_closing();
}

// Only an accepted call moves the instant, so refused calls don't prolong the wait. With an
// interval of 500 ms and an opener accepted at 1000 ms, a call at 1400 is refused and one at 1500
// is accepted. Test and store share one lock, so two callers at once can't both pass.
bool CoreHost::opener_interval(rt::Instant now, rt::Duration interval) const {
  std::lock_guard guard(window_->mutex);
  if (window_->last_opener && now < rt::saturating_add(*window_->last_opener, interval)) return false;
  window_->last_opener = now;
  return true;
}

void CoreHost::surface_flag(std::uint8_t flag, bool value) const {
  // Valid flags are 0 to 7; a larger one is ignored. The array's size is fixed, so it can be read
  // before locking.
  if (flag >= window_->flags.size()) return;
  std::lock_guard guard(window_->mutex);
  window_->flags[flag] = value;
}

std::optional<bool> CoreHost::surface_flag_value(std::uint8_t flag) const {
  if (flag >= window_->flags.size()) return std::nullopt;
  std::lock_guard guard(window_->mutex);
  return window_->flags[flag];
}

bool CoreHost::surface_task(asio::awaitable<void> task) const {
  // A refused task is dropped without having run.
  if (closing()) return false;
  rt::spawn(core_->app.services().runtime.executor, std::move(task), kSurfaceNote);
  return true;
}

asio::awaitable<void> CoreHost::intro_dialog() const {
  VQ_WARN(kLogTarget, "the dashboard intro dialog failed; treated as answered");
  co_return;
}

bool CoreHost::intro_shown() const {
  // Without a configuration the intro counts as not shown.
  if (!core_->config) return false;
  return core_->config->read([](const auto& doc) { return doc.dashboard_intro_shown_v1 == true; });
}

desktop_core::store::config_store::Theme CoreHost::theme() const {
  if (!core_->config) return desktop_core::store::config_store::Theme::System;
  return core_->config->theme();
}

std::string CoreHost::window_strings() const { return "{}"; }

asio::awaitable<void> CoreHost::post_start_step() const { co_return; }

}  // namespace velquarin_desktop_lib::wiring

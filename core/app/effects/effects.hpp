#pragma once

// The effects: the core's only way of changing what the user sees (tray, dashboard, notices). One shared object,
// built once by the core assembly from the ports the shell hands over. Every effect runs under a panic guard: a
// panic inside a port is logged with the effect's name and never reaches the caller.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/analytics/port.hpp"
#include "core/app/assembly/worker_slot.hpp"
#include "core/i18n/tray_model.hpp"
#include "core/notify/notice.hpp"
#include "core/rt/panic_guard.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/service.hpp"
#include "core/worker/worker_status.hpp"

namespace desktop_core::app::effects {

namespace asio = boost::asio;
namespace sv = worker::supervisor;

inline constexpr std::string_view kLogTarget = "desktop_core::app::effects";

// What the core asks the notification backend to show; the backend turns it and a language into the notice.
using NoticeRequest = notify::NoticeKind;

// The UI port (the shell's): renders never fail towards the caller.
class UiPort {
 public:
  virtual ~UiPort() = default;
  virtual void render_tray(const i18n::TrayModel& model) = 0;
  virtual void refresh_dashboard() = 0;
  // Draws nothing: a process without a shell.
  static std::shared_ptr<UiPort> null_object();
};

// Built by the assembly over the configuration store, the worker slot and the updater.
class StateSource {
 public:
  virtual ~StateSource() = default;
  virtual i18n::TrayModel tray_model() = 0;
  // (2, start_failed) when no worker is built in this process, else the supervisor's status watch.
  virtual sv::StatusPair worker_state() = 0;
};

// The notification backend (the shell's): queues one notice; never fails towards the caller.
class NoticeBackend {
 public:
  virtual ~NoticeBackend() = default;
  virtual void show(const NoticeRequest& request, std::string_view language) = 0;
  // Shows nothing.
  static std::shared_ptr<NoticeBackend> null_object();
};

// The analytics port as the effects use it: report_worker_error and record_funnel. Its null object is the inert
// client of a process without analytics, which reports nothing.
using AnalyticsReports = analytics::AnalyticsPort;

// Whether this process has no worker. Both slot forms without a supervisor count: a build handed no launch
// description and a start whose auth token was refused. The state source's worker_state and the tray model's
// worker_unavailable both use this one reading, so a red tray and a failed status line always come together.
constexpr bool no_worker(assembly::WorkerSlotForm form) { return form != assembly::WorkerSlotForm::Supervisor; }
// The pair worker_state answers without a worker.
constexpr sv::StatusPair no_worker_state() { return {sv::WorkerStatus::error, sv::WorkerErrorCode::start_failed}; }

// Shared; lives from the assembly to the end of the process. Only last_status is locked. Thread-safe.
class Effects {
 public:
  // `state` must not be null; the ports may be their null objects.
  static std::shared_ptr<Effects> create(rt::Executor runtime, util::service::Service<UiPort> ui,
                                         std::shared_ptr<StateSource> state,
                                         util::service::Service<NoticeBackend> notices,
                                         util::service::Service<AnalyticsReports> analytics);
  Effects(rt::Executor runtime, util::service::Service<UiPort> ui, std::shared_ptr<StateSource> state,
          util::service::Service<NoticeBackend> notices, util::service::Service<AnalyticsReports> analytics);
  Effects(const Effects&) = delete;
  Effects& operator=(const Effects&) = delete;

  // The model is built outside the guard: a panic of the state source reaches the caller.
  void render_tray();
  void refresh_dashboard();
  // Shows the request in the tray model's language at the moment of the call.
  void notice(const NoticeRequest& request);
  // The tray model's language.
  std::string language();
  void worker_error(sv::WorkerErrorCode code);
  // Records an app-side funnel event (extension_connected, meet_joined). A panic in the sink logs WARN "the funnel
  // sink panicked; the rest of the notifications still run" with the event's name.
  void funnel(analytics::funnel::FunnelEvent event);

  // Stores `status` as the last seen one and answers the one before (255 at first).
  std::uint8_t swap_last_status(std::uint8_t status);

  StateSource& state() const { return *state_; }
  const rt::Executor& runtime() const { return runtime_; }

 private:
  rt::Executor runtime_;
  util::service::Service<UiPort> ui_;
  std::shared_ptr<StateSource> state_;
  util::service::Service<NoticeBackend> notices_;
  util::service::Service<AnalyticsReports> analytics_;
  std::mutex status_mutex_;
  std::uint8_t last_status_ = 255;  // guarded by status_mutex_
  // Held from a tray render's read of the state until the model is handed on.
  std::mutex tray_render_mutex_;
};

// The guard's note for an effect: WARN "an app effect panicked" with what = name.
rt::PanicNote effect_note(std::string_view name);

// Runs `fn` at once under the effect guard; its result is dropped.
template <class F>
void run_effect(std::string_view name, F&& fn) noexcept {
  rt::run_guarded(effect_note(name), [&] { static_cast<void>(std::forward<F>(fn)()); });
}

void log_operation_lost(std::string_view name);

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> caught(asio::awaitable<T> operation) {
  std::optional<T> value;
  try {
    value.emplace(co_await std::move(operation));
  } catch (...) {
  }
  co_return value;
}
inline asio::awaitable<bool> caught_void(asio::awaitable<void> operation) {
  bool done = false;
  try {
    co_await std::move(operation);
    done = true;
  } catch (...) {
  }
  co_return done;
}
}  // namespace detail

// Spawns the operation as a task on `runtime`, awaits it and answers its value; after a panic or a cancellation
// it logs WARN "an app operation panicked or was cancelled" with what = name and answers none.
template <class T>
asio::awaitable<std::optional<T>> run_operation(std::string_view name, const rt::Executor& runtime,
                                                asio::awaitable<T> operation) {
  const std::string what(name);
  auto task = rt::spawn(runtime, detail::caught<T>(std::move(operation)), effect_note(what));
  auto outcome = co_await task.join();
  if (outcome && outcome->has_value()) co_return std::move(**outcome);
  log_operation_lost(what);
  co_return std::nullopt;
}

// The form without a value: answers whether the operation ran to its end.
asio::awaitable<bool> run_operation_void(std::string_view name, const rt::Executor& runtime,
                                         asio::awaitable<void> operation);

// An operation that is already complete and yields nothing.
asio::awaitable<void> done_result();

}  // namespace desktop_core::app::effects

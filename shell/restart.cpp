/*
 * Takes the process from a finished core exit, or from an event loop that ended before it, to its
 * native end. Requests pass through request_native to NativeSide, which notes the kind and asks
 * the app handle while the loop still runs. When the loop ends, on_loop_exit closes that path,
 * runs the install and then the exit if the core is not finalising yet, and lets finish_native act
 * on the kind noted earlier. The two bounded waits block their caller on a future that a spawned
 * coroutine fulfils, so the caller must not be the thread that coroutine needs.
 */
#include "shell/restart.hpp"

#include <future>

#include "core/app/lifecycle/watchdog.hpp"
#include "core/app/update_install/exit.hpp"
#include "core/log/log.hpp"
#include "core/rt/spawn.hpp"

namespace velquarin_desktop_lib::restart {

namespace lc = desktop_core::app::lifecycle;

namespace {

namespace ui = desktop_core::app::update_install;

// The coroutine shares ownership of the promise, so set_value stays valid even when the waiting
// thread has given up at its bound and returned.
boost::asio::awaitable<void> exit_then_signal(std::shared_ptr<lc::Lifecycle> lifecycle, bool handed_over,
                                              std::shared_ptr<std::promise<void>> done) {
  // An exit that the install flow handed over has begun (or is about to) with its own kind: only its plan is
  // waited for, so that the loop's end does not take its cause.
  if (handed_over) {
    auto plan = lifecycle->await_plan();
    (void)co_await std::move(plan);
  } else {
    auto exit = lifecycle->request_exit(lc::ExitCause::loop_ended);
    (void)co_await std::move(exit);
  }
  done->set_value();
}

boost::asio::awaitable<void> install_then_signal(std::shared_ptr<ui::ExitAdapter> adapter,
                                                 std::shared_ptr<std::promise<std::uint8_t>> done) {
  auto install = ui::install_at_loop_end(std::move(adapter), ui::kSwapBudget);
  done->set_value(co_await std::move(install));
}

}  // namespace

std::shared_ptr<FinishRecord> finish_record(std::unique_ptr<desktop_core::rt::Runtime> runtime) {
  auto record = std::make_shared<FinishRecord>();
  record->runtime = std::move(runtime);
  record->logging = logging::init();
  // The closure captures the gate and not the record, so a flush at the process's end does not
  // depend on the record still existing.
  lc::set_exit_flush([gate = record->logging.gate] {
    if (gate) gate->flush();
  });
  return record;
}

std::function<void(lc::ExitKind)> lifecycle_requester(std::function<void(NativeKind)> native) {
  return [native = std::move(native)](lc::ExitKind kind) {
    native(kind == lc::ExitKind::RestartAfterShutdown ? NativeKind::restart : NativeKind::exit);
  };
}

// The returned callable keeps the side alive. It dereferences the pointer unchecked, so side must
// not be null.
std::function<void(lc::ExitKind, int)> start_requester(std::shared_ptr<NativeSide> side) {
  return [side = std::move(side)](lc::ExitKind kind, int exit_code) {
    request_native(*side, kind == lc::ExitKind::RestartAfterShutdown ? NativeKind::restart : NativeKind::exit,
                   exit_code);
  };
}

std::optional<std::uint8_t> install_before_loop_end(std::shared_ptr<ui::ExitAdapter> adapter,
                                                    const desktop_core::rt::Executor& executor,
                                                    std::chrono::milliseconds bound) {
  if (!adapter) return ui::kWaitNothing;
  // This local reference keeps the promise alive through the wait. If the coroutine throws before
  // set_value, the future simply stays unready and the wait runs to its bound, instead of get()
  // throwing a broken promise.
  auto done = std::make_shared<std::promise<std::uint8_t>>();
  auto finished = done->get_future();
  desktop_core::rt::spawn(executor, install_then_signal(std::move(adapter), done),
                          {kLogTarget, "the install before the loop's end panicked"});
  // Running out of time ends the waiting, not the install: with a bound of 15 s, an install that
  // needs 20 s yields none here and its later result goes unread.
  if (finished.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return finished.get();
}

void exit_before_loop_end(const std::shared_ptr<lc::Lifecycle>& lifecycle, bool handed_over,
                          std::chrono::milliseconds bound) {
  VQ_INFO(kLogTarget, "the event loop ends before the exit did; running the exit first");
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  desktop_core::rt::spawn(lifecycle->executor(), exit_then_signal(lifecycle, handed_over, done),
                          {kLogTarget, "the exit before the loop's end panicked"});
  if (finished.wait_for(bound) != std::future_status::ready) {
    VQ_WARN(kLogTarget, "the exit did not finish before the loop's end; ending without it");
  }
  (void)lifecycle->hand_over_to_native();
}

void NativeSide::set_app(std::shared_ptr<NativeApp> app) {
  {
    std::lock_guard lock(mutex_);
    if (!app_) {
      app_ = std::move(app);
      return;
    }
  }
  VQ_WARN(kLogTarget, "the native side was set twice; the first one stays");
}

// A kind is noted only once both checks pass, so requested() never reports a request that was
// turned away. Of several accepted requests the last one counts: exit, then restart, reads as
// restart.
void NativeSide::ask(NativeKind kind, int code) {
  std::unique_lock lock(mutex_);
  if (loop_ending_) {
    lock.unlock();
    VQ_INFO(kLogTarget, "the event loop is already ending; nothing native is asked");
    return;
  }
  if (!app_) {
    lock.unlock();
    VQ_WARN(kLogTarget, "no app handle yet; the watchdog ends the process");
    return;
  }
  requested_ = kind;
  // Asked under the lock, so that the loop's end cannot slip in between; the shell only posts to its loop here.
  if (kind == NativeKind::restart) {
    app_->restart();
  } else {
    app_->exit(code);
  }
}

void NativeSide::restart() { ask(NativeKind::restart, 0); }
void NativeSide::exit(int code) { ask(NativeKind::exit, code); }

void NativeSide::mark_loop_ending() {
  // Taking the mutex waits for an ask() in progress, so once this returns the requested kind can
  // no longer change.
  std::lock_guard lock(mutex_);
  loop_ending_ = true;
}

std::optional<NativeKind> NativeSide::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void set_native_side(NativeSide& side, std::shared_ptr<NativeApp> app) { side.set_app(std::move(app)); }

void request_native(NativeSide& side, NativeKind kind, int exit_code) {
  if (kind == NativeKind::restart) {
    VQ_INFO(kLogTarget, "the native restart is requested");
    side.restart();
  } else if (exit_code == 0) {
    VQ_INFO(kLogTarget, "the native exit is requested");
    side.exit(0);
  } else {
    VQ_INFO(kLogTarget, "the native exit is requested", {"code", exit_code});
    side.exit(exit_code);
  }
}

std::function<void(NativeKind)> native_requester(std::shared_ptr<NativeSide> side) {
  return [side = std::move(side)](NativeKind kind) { request_native(*side, kind); };
}

void finish_native(FinishRecord& record, bool restart) {
  // The exchange admits one caller. A second one returns at once, possibly while the first is
  // still at work.
  if (record.done.exchange(true)) return;
  if (restart) {
    std::optional<desktop_core::app::instance_lock::AppLock> lock;
    {
      std::lock_guard guard(record.mutex);
      lock.swap(record.lock);
    }
    if (lock) lock->release();
    // The relaunched program starts a bus of its own; on a plain exit the bus ends with the record, after the
    // desktop libraries have let go of it.
    std::lock_guard guard(record.mutex);
    platform::linux_ports::end_own_session_bus(record.session_bus);
  }
  VQ_INFO(kLogTarget, "final line: the process hands over to the native exit");
  if (record.logging && record.logging.gate) record.logging.gate->flush();
  std::unique_ptr<desktop_core::rt::Runtime> runtime;
  {
    std::lock_guard guard(record.mutex);
    // The runtime is taken out under the mutex but shut down after its release, so a task that
    // needs the mutex cannot block the shutdown.
    runtime.swap(record.runtime);
  }
  if (runtime) runtime->shutdown();
}

void on_loop_exit(NativeSide& side, FinishRecord& record, const LoopEndHooks& hooks) {
  side.mark_loop_ending();
  // Read once, before the install: the exit step below still runs even if the install has moved
  // the phase on meanwhile.
  const bool finalising = !hooks.finalising || hooks.finalising();
  if (!finalising && hooks.install_first) {
    const std::optional<std::uint8_t> joined = hooks.install_first();
    if (joined && *joined != ui::kWaitNothing) {
      VQ_INFO(kLogTarget, "the update install ended before the loop's exit", {"joined", *joined});
    }
  }
  if (!finalising && hooks.run_exit_first) hooks.run_exit_first();
  finish_native(record, side.requested() == NativeKind::restart);
}

}  // namespace velquarin_desktop_lib::restart

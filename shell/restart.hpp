#pragma once

// The native side of the exit: the app handle that ends the event loop or restarts the program, the loop's end,
// and the process's last step (release the app lock for a restart, the final log lines, the runtime's shutdown).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/app/instance_lock.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/app/update_install/flow.hpp"
#include "core/rt/runtime.hpp"
#include "shell/logging/logging.hpp"
#include "shell/platform/linux/session_bus.hpp"

namespace velquarin_desktop_lib::restart {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::restart";

// What the core's finished exit asks of the native side.
enum class NativeKind : std::uint8_t { exit, restart };

// What the native side needs of the desktop shell's app handle.
class NativeApp {
 public:
  virtual ~NativeApp() = default;
  // Marks the app for a relaunch and ends the loop with the shell's restart code.
  virtual void restart() = 0;
  // Ends the loop with code.
  virtual void exit(int code) = 0;
};

// One per process, shared by the setup hook, the native requester and the loop's end. Thread-safe.
class NativeSide {
 public:
  // Fills the set-once slot; a second app is dropped with WARN "the native side was set twice; the first one stays".
  void set_app(std::shared_ptr<NativeApp> app);
  void restart();
  void exit(int code);

  // The loop's end: later requests ask nothing of the shell.
  void mark_loop_ending();
  std::optional<NativeKind> requested() const;

 private:
  void ask(NativeKind kind, int code);

  mutable std::mutex mutex_;
  std::shared_ptr<NativeApp> app_;
  bool loop_ending_ = false;
  std::optional<NativeKind> requested_;
};

// The setup hook's hand-over of the app handle.
void set_native_side(NativeSide& side, std::shared_ptr<NativeApp> app);

// Logs the request and carries it to the app handle: the exit with `exit_code` (0 but after a failed start).
void request_native(NativeSide& side, NativeKind kind, int exit_code = 0);

// The shared callable that the start task and the install flow's exit adapter call once the core's exit is done.
std::function<void(NativeKind)> native_requester(std::shared_ptr<NativeSide> side);

// What the process's last step finishes. One per process, built by the normal start.
struct FinishRecord {
  std::atomic<bool> done{false};
  std::mutex mutex;  // guards runtime, lock and session_bus
  std::unique_ptr<desktop_core::rt::Runtime> runtime;
  std::optional<desktop_core::app::instance_lock::AppLock> lock;
  std::optional<platform::linux_ports::PrivateSessionBus> session_bus;  // the process's own bus, when it needed one
  logging::LoggingGuard logging;
};

// The normal start's record: holds the runtime and sets up logging (standard error until the app lock is held);
// a process ended by the exit watchdog still writes the pending repeat lines.
std::shared_ptr<FinishRecord> finish_record(std::unique_ptr<desktop_core::rt::Runtime> runtime);

// The lifecycle's exit kinds as native requests: a restart after the shutdown restarts, every other kind exits.
std::function<void(desktop_core::app::lifecycle::ExitKind)> lifecycle_requester(
    std::function<void(NativeKind)> native);

// The start task's requester: the lifecycle's exit kind as a native request, an exit with `exit_code` (1 after a
// failed start).
std::function<void(desktop_core::app::lifecycle::ExitKind, int exit_code)> start_requester(
    std::shared_ptr<NativeSide> side);

// How long the loop's end waits for an install and then for an exit that had not finished when the loop ended.
inline constexpr std::chrono::seconds kInstallBeforeLoopEnd{15};
inline constexpr std::chrono::seconds kExitBeforeLoopEnd{16};

// The loop ended while the core's exit had not finished: runs the install flow's install at the loop's end on
// `executor` with the swap budget, blocking the calling (main) thread at most `bound`. Answers the install's
// result (2: nothing to wait for), none when the bound ran out first.
std::optional<std::uint8_t> install_before_loop_end(
    std::shared_ptr<desktop_core::app::update_install::ExitAdapter> adapter,
    const desktop_core::rt::Executor& executor, std::chrono::milliseconds bound = kInstallBeforeLoopEnd);

// The loop ended while the core's exit had not finished: on the runtime, begins the lifecycle's exit (or, when the
// install flow handed the exit over already, `handed_over`, waits for the exit that the hand-over began), blocking
// the calling (main) thread at most `bound` (WARN "the exit did not finish before the loop's end; ending without
// it" when it runs out), then moves the lifecycle on to finalising.
void exit_before_loop_end(const std::shared_ptr<desktop_core::app::lifecycle::Lifecycle>& lifecycle,
                          bool handed_over = false, std::chrono::milliseconds bound = kExitBeforeLoopEnd);

// Once per process (later calls return at once): for a restart releases the app lock so that the relaunched
// program can take it and ends the process's own session bus (else the bus ends with the record), logs INFO
// "final line: the process hands over to the native exit", writes the pending repeat lines and shuts the runtime
// down. Call on the main thread.
void finish_native(FinishRecord& record, bool restart);

// What the loop's end needs of the core's exit. Each may be empty while there is no lifecycle: the exit then
// counts as finalised.
struct LoopEndHooks {
  std::function<bool()> finalising;       // the lifecycle's exit phase is finalising
  std::function<void()> run_exit_first;   // runs the exit (16 s), hands over
  // Runs first: installs a ready update or waits for the install under way (15 s); its result, none when it ran
  // out of time.
  std::function<std::optional<std::uint8_t>()> install_first;
};

// The loop's final event, on the main thread: marks the loop as ending; when the core has not finished its exit,
// the install first (INFO "the update install ended before the loop's exit" with the field joined unless there
// was nothing to wait for) and then the exit; then the process's last step (a restart only when one was
// requested).
void on_loop_exit(NativeSide& side, FinishRecord& record, const LoopEndHooks& hooks);

}  // namespace velquarin_desktop_lib::restart

#pragma once

// The start and exit lifecycle: the start's named teardowns, the start's hand-over, one exit begun once with a
// cause and one deadline, the exit task or the unwinding of the start, the plan published once, and the watchdog
// started when the exit begins and armed when the exit is handed to the native side.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app/lifecycle/once.hpp"
#include "core/app/lifecycle/tracker_port.hpp"
#include "core/app/lifecycle/watchdog.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/watch.hpp"

namespace desktop_core::app::lifecycle {

inline constexpr std::string_view kLogTarget = "desktop_core::app::lifecycle";
inline constexpr rt::Duration kExitBudget = 14s;

enum class ExitPhase : std::uint8_t { Starting = 0, Running = 1, Exiting = 2, Finalising = 3 };

// Why the exit runs. Causes 2 and 4 leave the clean-exit mark unwritten; only 1 and 2 may restart.
enum class ExitCause : std::uint8_t {
  start_exit = 0,            // a failed or dropped start
  restart = 1,
  restart_without_mark = 2,
  loop_ended = 3,            // the event loop ended
  exit_without_mark = 4,
  none = 255,
};

// The exit plan. On the plan watch the byte kNoPlan means not decided yet.
enum class ExitKind : std::uint8_t { Exit = 0, RestartAfterShutdown = 1 };
inline constexpr std::uint8_t kNoPlan = 2;

// "Exit", "RestartAfterShutdown".
std::string_view display(ExitKind kind);

// Whether a cause leaves the clean-exit mark unwritten (2 and 4).
bool skips_clean_exit_mark(ExitCause cause);

// Shared flags read by many operations before they start work. Thread-safe.
class ClosingFlags {
 public:
  bool is_closing() const { return closing_.load() != 0 || closing_also_.load() != 0; }
  void set_closing() { closing_.store(1); }
  // Kept for a part that marks closing on its own; the lifecycle never sets it.
  void set_closing_also() { closing_also_.store(1); }
  // The shutdown's once-only claim: answers true for the first caller only.
  bool claim_shutdown() { return shutdown_started_.exchange(1) == 0; }
  bool shutdown_started() const { return shutdown_started_.load() != 0; }

  // A callable that answers is_closing() each time, holding the flags.
  static std::function<bool()> closing_reader(std::shared_ptr<const ClosingFlags> flags);

 private:
  std::atomic<std::uint8_t> closing_{0};
  std::atomic<std::uint8_t> closing_also_{0};
  std::atomic<std::uint8_t> shutdown_started_{0};
};

enum class TeardownKind : std::uint8_t { plain = 0, drain = 1 };

// A plain action finishes when the part is down. A drain action takes the time it may use and answers true when
// it was cut by that time.
using PlainAction = std::move_only_function<asio::awaitable<void>()>;
using DrainAction = std::move_only_function<asio::awaitable<bool>(rt::Duration)>;

// One part of a start, undone by the unwinding of a failed start. Move-only; its action runs at most once.
struct Teardown {
  TeardownKind kind = TeardownKind::plain;
  std::string_view name;  // a static text, logged in the field teardown
  PlainAction plain;
  DrainAction drain;

  static Teardown make_plain(std::string_view name, PlainAction action);
  static Teardown make_drain(std::string_view name, DrainAction action);
  // A part that needs no undoing: its action finishes at once.
  static Teardown marker(std::string_view name);
};

// Runs the shutdown of a started app. The answer: 0 finished, 1 a step timed out, 2 the shutdown ran elsewhere.
class ExitRunner {
 public:
  virtual ~ExitRunner() = default;
  virtual asio::awaitable<std::uint8_t> start(std::shared_ptr<ClosingFlags> flags,
                                              std::optional<CleanExitMark> mark, rt::Duration budget) = 0;
};

// The exit-under-way state that launch-state writes enter.
struct ExitUnderWay {
  bool exit_under_way = false;
  std::uint64_t writes = 0;
  bool operator==(const ExitUnderWay&) const = default;
};

// One launch-state write in flight; its end leaves the count. Move-only.
class StateWrite {
 public:
  explicit StateWrite(rt::WatchSender<ExitUnderWay> watch) : watch_(std::move(watch)) {}
  StateWrite(StateWrite&&) noexcept = default;
  StateWrite& operator=(StateWrite&&) = delete;
  StateWrite(const StateWrite&) = delete;
  ~StateWrite();

 private:
  std::optional<rt::WatchSender<ExitUnderWay>> watch_;
};

enum class StartOutcome : std::uint8_t { handed_over, failed, panicked, unwound };

using WatchdogStarter = std::function<std::expected<std::shared_ptr<Watchdog>, std::error_code>()>;

struct LifecycleOptions {
  rt::Executor executor;  // where the exit task and the unwinding run
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
  WatchdogStarter watchdog_starter = [] { return Watchdog::start(); };
  rt::Duration exit_budget = kExitBudget;
};

class Lifecycle : public std::enable_shared_from_this<Lifecycle> {
 public:
  static std::shared_ptr<Lifecycle> create(LifecycleOptions options);

  // Appends the teardown while the start accepts them; otherwise logs WARN "a teardown registered after the start
  // was handed over; dropped unrun" and destroys it unrun.
  void register_teardown(Teardown teardown);

  // While starting: phase Running, teardowns destroyed unrun, the runner kept for the exit. Otherwise the runner
  // comes back and nothing changes.
  std::expected<void, std::unique_ptr<ExitRunner>> hand_over_start(std::unique_ptr<ExitRunner> runner);

  // The exit token (every clone is cancelled when the exit begins).
  rt::CancelToken exit_token() const { return exit_token_; }
  // 0 starting or running, 1 exiting, 2 finalising.
  std::uint8_t exit_state() const;
  ExitPhase phase() const;
  ExitCause cause() const;

  // Enters a launch-state write unless the exit is under way.
  std::optional<StateWrite> begin_state_write();
  rt::WatchReceiver<ExitUnderWay> exit_under_way() const { return under_way_tx_.subscribe(); }

  // A callable answering the phase byte each time (holds the lifecycle).
  std::function<std::uint8_t()> exit_notice_port();

  void attach_tracker(std::shared_ptr<ExitTracker> tracker);

  // Races `start` (answering the runner of the started app, or none when it failed) against the exit token, the
  // token first: a start overtaken by the exit is dropped at its current wait. A started app is handed over; a
  // start that failed (WARN "the start failed; unwinding it"), panicked (WARN "the start panicked; unwinding it"),
  // was overtaken or was refused is unwound, and the answer comes once the plan is published.
  asio::awaitable<StartOutcome> run_start(asio::awaitable<std::optional<std::unique_ptr<ExitRunner>>> start);

  // Begins the exit (the first cause stays) and waits for the plan. Lazy like every awaitable here: nothing happens
  // until it is awaited or spawned.
  asio::awaitable<ExitKind> request_exit(ExitCause cause);
  // Unwinds a start that was not handed over; answers true (and does nothing) when it had been.
  bool abandon_start();
  // The end of the start task. A start that was not handed over is unwound and the plan answered; a handed-over
  // start answers none at once: its task's end is no reason to exit.
  asio::awaitable<std::optional<ExitKind>> exit_after_start();
  asio::awaitable<ExitKind> await_plan();
  // Spawns a task that requests the exit, waits for the plan, hands over to native and calls `native` with it.
  void exit_and_hand_over(ExitCause cause, std::function<void(ExitKind)> native);
  // The plan byte once the exit is handed to the native side (phase Finalising, watchdog armed for 5 s); kNoPlan
  // while no plan is published or after the first hand-over.
  std::uint8_t hand_over_to_native();

  // The stored exit deadline, or now + the budget (not stored).
  rt::Instant exit_deadline() const;
  // Publishes the plan once; later calls change nothing.
  void publish_exit_outcome(ExitKind plan);
  rt::WatchReceiver<std::uint8_t> plan() const { return plan_tx_.subscribe(); }

  std::shared_ptr<ClosingFlags> closing_flags() const { return closing_; }
  rt::Duration exit_budget() const { return budget_; }
  rt::Clock& clock() const { return *clock_; }
  const rt::Executor& executor() const { return executor_; }
  // The watchdog once started, else null.
  std::shared_ptr<Watchdog> watchdog() const;

  explicit Lifecycle(LifecycleOptions options);  // use create()
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

 private:
  friend asio::awaitable<void> unwind_start(std::shared_ptr<Lifecycle> lifecycle);
  friend asio::awaitable<bool> write_exit_launch_state(Lifecycle& lifecycle, rt::Instant deadline);

  enum class WatchdogNews : std::uint8_t { none, started, failed };

  void begin_exit_locked(ExitCause cause);
  WatchdogNews ensure_watchdog_locked();  // with the slot lock held
  void ensure_watchdog();
  static void log_watchdog_news(WatchdogNews news);
  void spawn_unwinding();

  const rt::Executor executor_;
  const std::shared_ptr<rt::Clock> clock_;
  const rt::Duration budget_;
  const std::shared_ptr<ClosingFlags> closing_ = std::make_shared<ClosingFlags>();
  const rt::CancelToken exit_token_;
  const WatchdogStarter watchdog_starter_;
  rt::WatchSender<ExitUnderWay> under_way_tx_;
  rt::WatchSender<std::uint8_t> plan_tx_;

  mutable std::mutex watchdog_lock_;  // the watchdog slot; never taken with lock_ held
  std::uint8_t watchdog_state_ = 0;   // 0 not started, 1 started, 2 could not start
  std::shared_ptr<Watchdog> watchdog_;

  mutable std::mutex lock_;  // the lifecycle lock: everything below
  std::vector<Teardown> teardowns_;
  std::optional<rt::Instant> deadline_;
  std::unique_ptr<ExitRunner> runner_;
  std::shared_ptr<ExitTracker> tracker_;
  bool start_failed_ = false;
  bool accepting_ = true;
  std::uint8_t unwind_claim_ = 0;  // 0 none owed, 1 owed, 2 started
  SetOnce<ExitKind> plan_;
  ExitPhase phase_ = ExitPhase::Starting;
  ExitCause cause_ = ExitCause::none;
};

// Held by the start task while the start runs; dropped armed, it abandons the start.
class StartGuard {
 public:
  explicit StartGuard(std::shared_ptr<Lifecycle> lifecycle) : lifecycle_(std::move(lifecycle)) {}
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;
  // Logs WARN "the start was dropped before it finished; unwinding it" and abandons the start when still armed.
  ~StartGuard();
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  std::shared_ptr<Lifecycle> lifecycle_;
  bool armed_ = true;
};

}  // namespace desktop_core::app::lifecycle

#pragma once

// The install flow: the one place where a ready update turns into a running installer, shared by the dashboard,
// the tray and the exit. One install at a time (the state's `current`), the attempt recorded as prepared and then
// handed off before an installer that hands the process over can run, and the exit handed back to the shell
// exactly once. The shell's run loop calls the exit adapter instead of its native exit handler; the adapter and
// the flow are bound once.
//
// The flow never installs by itself: the updater holds the candidate, its installer backend checks and launches
// it, the launch tracker stores the attempt and the attempt settlement closes attempts.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app/app.hpp"
#include "core/app/effects/effects.hpp"
#include "core/app/lifecycle/exit_watch.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/app/update_install/flow_port.hpp"
#include "core/rt/clock.hpp"
#include "core/store/config_store.hpp"
#include "core/store/launch_state.hpp"
#include "core/updater/intent/settle.hpp"
#include "core/updater/machine/port.hpp"
#include "core/util/ids.hpp"
#include "core/util/service.hpp"
#include "core/util/version.hpp"

namespace desktop_core::app::update_install {

// An exit kind as the shell defines it: 0 a plain exit, 1 a restart, 3 the end of the session or the loop; 2 and 4
// also occur (the lifecycle's exit causes); kNoKind none.
inline constexpr std::uint8_t kNoKind = 255;

inline constexpr rt::Duration kStoreRetry = std::chrono::milliseconds(50);
inline constexpr rt::Duration kWaitingAttemptBound = std::chrono::seconds(15);
inline constexpr rt::Duration kUserInstallPause = std::chrono::seconds(2);

// The two booleans the exit and the dashboard surface share: `closing` (the lifecycle's: an exit is under way)
// and `exit_after_install` (the flow began an install that ends in an exit, or handed an exit back). Thread-safe.
class ExitFlags {
 public:
  // Null flags: never closing.
  explicit ExitFlags(std::shared_ptr<const lifecycle::ClosingFlags> closing) : closing_(std::move(closing)) {}
  bool closing() const { return closing_ && closing_->is_closing(); }
  bool exit_after_install() const { return exit_after_install_.load(); }
  void set_exit_after_install(bool on) { exit_after_install_.store(on); }

 private:
  std::shared_ptr<const lifecycle::ClosingFlags> closing_;
  std::atomic<bool> exit_after_install_{false};
};

// True when `closing` or `exit_after_install` is set, or the caller's own `extra` is.
bool exit_under_way(const ExitFlags& flags, bool extra);

// The shell's native exit handler: requests an exit of a kind. Shared; called from any thread.
class NativeExit {
 public:
  virtual ~NativeExit() = default;
  virtual void request(std::uint8_t kind) = 0;
};

// The launch tracker's update-attempt record as the flow reads and writes it.
struct AttemptRead {
  enum class Kind : std::uint8_t { none, record, busy };
  Kind kind = Kind::none;
  std::optional<store::launch_state::InstallIntent> record;  // record

  static AttemptRead none() { return {}; }
  static AttemptRead busy() { return {Kind::busy, std::nullopt}; }
  static AttemptRead of(store::launch_state::InstallIntent record) { return {Kind::record, std::move(record)}; }
};

class AttemptStore {
 public:
  virtual ~AttemptStore() = default;
  // The stored attempt, none, or busy while a launch-state write is in progress. Never waits.
  virtual AttemptRead read() = 0;
  // Writes the stage ("prepared" or "handed_off") of an attempt: recorded, or the refusal's text. Blocks.
  virtual std::expected<void, std::string> write(std::string_view stage,
                                                 const store::launch_state::InstallIntent& record) = 0;
};

// The analytics side of the attempt settlement.
class AttemptSink {
 public:
  virtual ~AttemptSink() = default;
  virtual bool analytics_off() = 0;
  // The running outbox owner; null when none runs.
  virtual std::shared_ptr<updater::intent::OutboxOwner> outbox_owner() = 0;
  // This process delivers no reports at all.
  virtual bool delivers_no_reports() = 0;
  // Settles `record` (the stored attempt) as `attempt_class` through the intent's settlement with the caller's
  // sink and admission; answers whether it settled. Blocks.
  virtual bool settle(const store::launch_state::InstallIntent& record, updater::intent::AttemptClass attempt_class,
                      const updater::intent::ReportSink& sink, const updater::intent::ReportAdmission& admission) = 0;
};

class InstallFlow;

// Starts the exit's waiter for an install (once per watch); empty: install_before_exit with the swap budget on the
// flow's runtime (exit.hpp).
using ExitWaiterStart =
    std::function<void(const std::shared_ptr<InstallFlow>&, const std::shared_ptr<lifecycle::ExitWatch>&)>;

// What the assembly builds the flow from.
struct FlowPorts {
  RuntimeHandle runtime;                                      // install tasks, the blocking steps
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();      // retries, the pause and the waiting-attempt bound
  std::optional<std::string> waiting_attempt_id;              // the start's still-open attempt
  std::optional<util::version::Version> running_version;      // none: no install is admitted
  util::service::Service<updater::machine::UpdaterPort> updater;
  std::function<std::uint8_t()> install_allowance;            // any answer but 1 refuses; empty refuses
  std::shared_ptr<ExitFlags> exit_flags = std::make_shared<ExitFlags>(nullptr);
  std::shared_ptr<SessionPort> session;                       // never null
  util::service::Service<windows::DialogPort> dialogs;
  std::function<std::string()> language = [] { return std::string("en"); };
  util::service::Service<effects::NoticeBackend> notices;
  std::function<void()> refresh = [] {};
  std::shared_ptr<AttemptStore> attempts;                     // never null
  std::shared_ptr<AttemptSink> attempt_sink;                  // never null
  std::shared_ptr<const util::ids::RandomSource> random = std::make_shared<const util::ids::OsRandom>();
  std::shared_ptr<const store::config_store::WallClock> wall = store::config_store::system_wall_clock();
  ExitWaiterStart exit_waiter;
};

// What run_install gives: how far the install got (0 nothing begun; 1 begun and the session paused; 2 the installer
// runs or the new version is in place; 3 the launch did not return), its result and a detail byte (the updater's
// install end; 255 none).
struct InstallOutcome {
  std::uint8_t progress = 0;
  InstallResult result = InstallResult::failed;
  std::uint8_t detail = 255;
  friend bool operator==(const InstallOutcome&, const InstallOutcome&) = default;
};

// The end code an install publishes on its watch: started for progress 2, failed for 3, else the result.
std::uint8_t end_code(const InstallOutcome& outcome);

// Built once by the assembly and held by the dashboard, the tray actions, the exit adapter and every install task.
// Thread-safe: its state is under one lock, never held across an await, a port call, a log write or a spawn.
class InstallFlow final : public InstallFlowPort, public std::enable_shared_from_this<InstallFlow> {
 public:
  static std::shared_ptr<InstallFlow> create(FlowPorts ports);
  explicit InstallFlow(FlowPorts ports) : ports_(std::move(ports)) {}  // use create()

  LockedFlowState lock_state() override;
  // In order, the first failing check decides: no exit handler bound, no running version, installs not allowed,
  // an exit under way (not_ready); the launch state being written (store_busy); an earlier attempt not settled
  // (held) unless it is the start's expired waiting attempt; no ready update (not_ready).
  std::expected<util::version::Version, Refusal> admit_install() override;
  SessionPort& session() override { return *ports_.session; }
  std::shared_ptr<windows::DialogPort> dialog_port() override { return ports_.dialogs.shared(); }
  std::string language() override { return ports_.language ? ports_.language() : std::string("en"); }
  const RuntimeHandle& runtime() const override { return ports_.runtime; }
  // A watch of kind 255 with `version` preset.
  std::shared_ptr<lifecycle::ExitWatch> user_attempt(const util::version::Version& version) override;
  // Spawns install_task on the runtime and answers at once; the handle ends with the install's end code.
  rt::JoinHandle<InstallResult> spawn_install(std::shared_ptr<lifecycle::ExitWatch> watch) override;

  const FlowPorts& ports() const { return ports_; }
  // Fills the exit handler once; answers false (keeping the first) on a later call.
  bool bind_exit_handler(std::shared_ptr<NativeExit> handler);
  std::shared_ptr<NativeExit> exit_handler() const;

 private:
  const FlowPorts ports_;
  mutable std::mutex handler_lock_;
  std::shared_ptr<NativeExit> exit_handler_;  // guarded by handler_lock_
  std::mutex state_lock_;
  InstallFlowState state_;  // guarded by state_lock_
};

LockedFlowState lock_state(InstallFlow& flow);

// The admission as the exit path needs it: admitted with the version, busy (the launch state is being written)
// or refused.
struct ExitAdmission {
  enum class Kind : std::uint8_t { admitted, busy, refused };
  Kind kind = Kind::refused;
  std::optional<util::version::Version> version;  // admitted
};
ExitAdmission admit_for_exit(InstallFlow& flow);

// 1 the installer backend hands the process over, 0 it swaps in place, 2 no backend.
std::uint8_t installer_available(InstallFlow& flow);

// Whether `record` is the start's waiting attempt (same id) and the settlement counts it failed by now.
bool waiting_attempt_expired(const InstallFlow& flow, const store::launch_state::InstallIntent& record);

// Hands `kind` to the bound native exit handler as the effect "request_exit"; without one, only a warning.
void request_exit(InstallFlow& flow, std::uint8_t kind);
// An exit during the hand-back of a paused app: goes on at once.
void hand_back_exit(InstallFlow& flow, std::uint8_t kind);

// What an exit request does, decided under the state lock: 0 absorbed, 1 wait for the install under way (watch),
// 2 a new install first (watch), 3 hand the exit straight over, 4 hand it over during a hand-back.
struct ExitDecision {
  std::uint8_t answer = 0;
  std::shared_ptr<lifecycle::ExitWatch> watch;
};
ExitDecision decide_exit_request(InstallFlowState& state, std::uint8_t kind, const ExitAdmission& admission,
                                 std::uint8_t availability);

// The exit kind the end of an install hands over (255 none), decided under the state lock: none once handed back;
// 255 takes the pending kind; a cut install turns a restart into a plain exit and 2 into 4; any kind hands back.
std::uint8_t settle_exit_kind(InstallFlow& flow, lifecycle::ExitWatch& watch, std::uint8_t kind);
// Whether a user install that stopped after its pause now hands the paused app back (marks it pending).
bool note_hand_back(InstallFlow& flow, lifecycle::ExitWatch& watch, bool flag);

// The install task of `watch`: run_install as a child task, its panic turned into an outcome, the exit handed over,
// the updater told the install's end, the views refreshed, the state cleared and the end code published.
boost::asio::awaitable<InstallOutcome> install_task(std::shared_ptr<InstallFlow> flow,
                                                    std::shared_ptr<lifecycle::ExitWatch> watch);
boost::asio::awaitable<InstallOutcome> run_install(std::shared_ptr<InstallFlow> flow,
                                                   std::shared_ptr<lifecycle::ExitWatch> watch);

// The run's blocking steps, each on the blocking pool with its panic caught.
// The backend's verify of the held candidate: none when unchanged, else the failure stage (a panic is `changed`).
boost::asio::awaitable<std::optional<updater::machine::FailureStage>> verify_candidate(
    const InstallFlow& flow, std::shared_ptr<updater::machine::InstallerBackend> backend,
    updater::nsis::CandidateToken candidate);
// The backend's launch: launched, a failure stage, or did not return (a panic among them).
struct ApplyResult {
  enum class Kind : std::uint8_t { launched, failed, no_return };
  Kind kind = Kind::no_return;
  updater::machine::FailureStage stage;  // failed
};
boost::asio::awaitable<ApplyResult> apply_candidate(const InstallFlow& flow,
                                                    std::shared_ptr<updater::machine::InstallerBackend> backend,
                                                    updater::nsis::CandidateToken candidate,
                                                    std::shared_ptr<lifecycle::ExitWatch> gate, bool no_restart);
// Writes the stage through the attempt store: whether it was recorded.
boost::asio::awaitable<bool> record_attempt(const InstallFlow& flow, std::string_view stage,
                                            store::launch_state::InstallIntent record);
// The launch failed before the swap: the refused attempt settled, the candidate discarded unless it changed.
boost::asio::awaitable<InstallOutcome> report_install_failure(
    const InstallFlow& flow, std::shared_ptr<updater::machine::InstallerBackend> backend,
    updater::nsis::CandidateToken candidate, updater::machine::FailureStage stage,
    store::launch_state::InstallIntent record);
// Closes an attempt of this process that never ran through the settlement, as a failure.
boost::asio::awaitable<void> settle_refused_attempt(const InstallFlow& flow, store::launch_state::InstallIntent record);

// The shell's exit entry. One per process; shared by the run loop's handlers. Thread-safe.
class ExitAdapter {
 public:
  explicit ExitAdapter(std::shared_ptr<NativeExit> native) : native_(std::move(native)) {}  // use new_exit_adapter

  // Without an attached flow the kind goes straight to the native handler; otherwise the flow decides: absorb it,
  // wait for the install under way, install a ready update first, or hand the exit over.
  void request(std::uint8_t kind);

  const std::shared_ptr<NativeExit>& native() const { return native_; }
  std::shared_ptr<InstallFlow> flow() const;
  // Attaches the flow once; answers false (keeping the first) on a later call.
  bool attach(std::shared_ptr<InstallFlow> flow);
  bool passed() const { return passed_.load(); }

 private:
  const std::shared_ptr<NativeExit> native_;
  mutable std::mutex lock_;
  std::shared_ptr<InstallFlow> flow_;  // guarded by lock_
  std::atomic<bool> passed_{false};
};

std::shared_ptr<ExitAdapter> new_exit_adapter(std::shared_ptr<NativeExit> native);
// The two one-time sets: the flow's exit handler becomes the adapter's native handler (the flow never calls back
// into the adapter) and the adapter's flow becomes `flow`. A second binding changes nothing and is logged.
void bind(ExitAdapter& adapter, std::shared_ptr<InstallFlow> flow);
// 1 when a request passed straight to the native handler; 0 without a flow; else the state's finalise_native.
std::uint8_t native_state(const ExitAdapter& adapter);

}  // namespace desktop_core::app::update_install

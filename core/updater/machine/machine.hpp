#pragma once

// The updater machine: the one owner of the updater's state. It runs no loop of its own: every check is one task
// (run_check) that runs the check pass, at most one at a time, and every request that arrives meanwhile joins it
// and gets its reply. It publishes a small status on a watch only when it changes, tells the app side about
// failed user checks and newly ready updates, hands the ready candidate to an install and drains at the exit.
//
// Locks: the status watch's write lock is taken first and the state mutex inside it (publish_status); nothing
// takes the status watch's lock while holding the state mutex. The reply watch, the binding cell and the discards
// list have locks of their own, never held together with the state mutex. No lock is held across an await, a
// spawn or a call into the backend or the binding.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/rt/blocking.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/gate.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/watch.hpp"
#include "core/updater/fetch/feed.hpp"
#include "core/updater/machine/port.hpp"
#include "core/updater/machine/progress.hpp"
#include "core/updater/machine/status.hpp"
#include "core/updater/nsis/candidate.hpp"
#include "core/updater/os_version.hpp"
#include "core/updater/refusal_mark.hpp"
#include "core/util/version.hpp"

namespace desktop_core::updater::machine {

class UpdaterMachine;

// The kinds of the machine's state, with their data.
namespace kinds {
struct Idle {};
struct Checking {};
struct Downloading {
  std::uint8_t percent = 0;
};
struct Ready {
  nsis::CandidateToken candidate;
  util::version::Version version;
};
struct Manual {
  util::version::Version version;
  ManualReason reason = ManualReason::parent_not_writable;
};
struct Error {};
}  // namespace kinds
using MachineKind =
    std::variant<kinds::Idle, kinds::Checking, kinds::Downloading, kinds::Ready, kinds::Manual, kinds::Error>;

// The run that is pending: from the request that started it to its end.
struct PendingRun {
  std::uint64_t sequence = 0;
  bool user = false;  // a person asked for it, or a person's request joined it
};

// Behind the state mutex.
struct MachineState {
  MachineKind kind = kinds::Idle{};
  std::optional<PendingRun> pending;
  std::uint64_t counter = 0;                     // grows by one per run; the new value is the run's number
  std::set<util::version::Version> announced;   // update_ready was sent for these in this process
  bool offer_seen = false;                       // set once a run reached the offer comparison; never cleared
  bool installing = false;                       // set by take_for_install, cleared by finish_install
  // The copy of stage-refusal.json: read at the start of every run and kept in step with the file by the pass.
  std::optional<refusal_mark::RefusalMark> mark;
};

// The reply of the latest finished run, beside its number.
struct LatestReply {
  std::uint64_t sequence = 0;
  CheckReply reply;
};

// What settle_state did: changed the kind, or changed nothing because an install is under way.
struct Settled {
  bool changed = false;
  CheckReply reply;
};

// The body of one run: the check pass (check_and_stage unless the parts name another). It ends the run in one end
// state through settle_state, fail_check, current_reply or announce_ready and answers that reply.
using CheckPass = std::function<asio::awaitable<CheckReply>(std::shared_ptr<UpdaterMachine>)>;

// What the machine is built from.
struct MachineParts {
  rt::Executor executor;                      // runs the check runs, the schedule and the discards' tasks
  rt::BlockingPool* blocking = nullptr;       // runs the backend's steps; outlives every task of the machine
  std::shared_ptr<rt::Clock> clock;           // the drain's limit and the schedule's ticks
  std::shared_ptr<InstallerBackend> installer;
  util::version::Version running;             // the running program's version
  std::shared_ptr<fetch::UpdateFeed> feed;
  std::shared_ptr<refusal_mark::RefusalMarkStore> marks;
  std::shared_ptr<OsVersionSource> os_source;  // none: the system's version is never known
  CheckPass pass;                              // empty: check_and_stage
};

// One run's guard: its reply starts as failed; ending it frees the pending slot and posts the reply. A guard that
// is destroyed before end() (the pass panicked, or the task was dropped with its runtime) ends the run with
// what it has, so no waiter is left without a reply.
class CheckRun {
 public:
  CheckRun(std::shared_ptr<UpdaterMachine> machine, std::uint64_t sequence)
      : machine_(std::move(machine)), sequence_(sequence) {}
  ~CheckRun();
  CheckRun(const CheckRun&) = delete;
  CheckRun& operator=(const CheckRun&) = delete;

  void set_reply(CheckReply reply) { reply_ = reply; }
  // Ends the run once; later calls and the destructor do nothing.
  void end();

 private:
  std::shared_ptr<UpdaterMachine> machine_;
  std::uint64_t sequence_;
  CheckReply reply_;
  bool ended_ = false;
};

class UpdaterMachine final : public UpdaterPort, public std::enable_shared_from_this<UpdaterMachine> {
 public:
  // Idle, not bound, not closed.
  static std::shared_ptr<UpdaterMachine> create(MachineParts parts);
  explicit UpdaterMachine(MachineParts parts);
  UpdaterMachine(const UpdaterMachine&) = delete;
  UpdaterMachine& operator=(const UpdaterMachine&) = delete;

  // UpdaterPort
  void tray_click() override;
  UpdaterStatus status() override { return status_tx_.get(); }
  rt::WatchReceiver<UpdaterStatus> subscribe() override { return status_tx_.subscribe(); }
  void bind(Binding binding) override;
  asio::awaitable<void> check_detached(bool user) override;
  asio::awaitable<CheckReply> check() override;
  std::optional<ReadyUpdate> ready_update() override;
  std::optional<ReadyUpdate> take_for_install(const util::version::Version& version) override;
  void finish_install(InstallEnd end) override;
  std::shared_ptr<InstallerBackend> installer() override { return installer_; }
  asio::awaitable<void> sweep(std::uint8_t candidates_only) override;
  asio::awaitable<std::optional<std::uint64_t>> drain(rt::Duration limit) override;

  // What the check pass ends a run with. Each takes the state mutex only for its own reads and writes.
  //
  // The new kind, unless an install is under way: then nothing changes, the new kind (a candidate in it) is
  // dropped, nothing is published and the reply is the current kind's. A ready kind replaced goes to the discard.
  Settled settle_state(MachineKind next);
  // A failed step, `code` its code: a ready kind stays ready, any other becomes error; a user run that fails
  // while the machine is not closing sends check_failed.
  CheckReply fail_check(std::string_view code);
  // The current kind's reply; publishes.
  CheckReply current_reply();
  // A staged candidate becomes the ready one (the one it replaces goes to the discard); update_ready is sent the
  // first time a version becomes ready in this process, unless the machine is closing.
  CheckReply announce_ready(nsis::CandidateToken candidate, util::version::Version version);
  // The download's percent, kept only while downloading; publishes either way.
  void report_progress(std::uint8_t percent) { download_progress(*this, percent); }
  DownloadProgress<UpdaterMachine> progress_callback() { return DownloadProgress<UpdaterMachine>(shared_from_this()); }
  // Hands `candidate` to the backend's discard on the blocking pool in the background, counted in the gate also
  // after the close; the next discard step awaits it.
  void discard_later(nsis::CandidateToken candidate);
  // Sends the notice with the current language while a binding is stored; nothing otherwise.
  void send_notice(const UpdateNotice& notice);
  // Derives the status from the state and sends it unless it is the same by the change rule. Never call it with
  // the state mutex held.
  void publish_status();

  // Runs `fn(MachineState&)` under the state mutex and answers its result. `fn` must be short: no wait, no log
  // call, no call into the machine, the backend or the binding. Publish afterwards when it changed the state.
  template <class F>
  decltype(auto) with_state(F&& fn) {
    std::lock_guard lock(state_mutex_);
    return std::forward<F>(fn)(state_);
  }

  // The stored binding (shared handles), none before bind.
  std::optional<Binding> binding() const;
  rt::WatchReceiver<bool> bound() const { return bound_tx_.subscribe(); }
  bool closed() const { return closed_.load(); }
  const rt::InFlightGate& gate() const { return gate_; }
  const rt::CancelToken& close_token() const { return close_; }
  const util::version::Version& running() const { return running_; }
  const rt::Executor& executor() const { return executor_; }
  rt::BlockingPool& blocking() const { return *blocking_; }
  rt::Clock& clock() const { return *clock_; }
  const CheckPass& pass() const { return pass_; }
  const std::shared_ptr<fetch::UpdateFeed>& feed() const { return feed_; }
  const std::shared_ptr<refusal_mark::RefusalMarkStore>& marks() const { return marks_; }
  const std::shared_ptr<OsVersionSource>& os_source() const { return os_source_; }
  // The system's version once a read answered one; kept for the rest of the process. A missing version is never
  // stored, so the next run reads again.
  std::optional<OsTriple> cached_os() const;
  void cache_os(OsTriple version);

  // The run's end (CheckRun): frees the pending slot when it is this run's, turns a checking or downloading kind
  // into error when the run has no reply (WARN "updater: the check did not finish", run_panicked), publishes and
  // posts the reply.
  void end_check_run(std::uint64_t sequence, CheckReply reply);
  // Posts a run's reply: the stored number becomes the larger one, the reply the run's; every waiter wakes.
  void note_latest(std::uint64_t sequence, CheckReply reply);
  rt::WatchReceiver<LatestReply> replies() const { return replies_tx_.subscribe(); }
  // Takes the background discards out, leaving the list empty.
  std::vector<rt::JoinHandle<std::optional<rt::TaskEnd>>> take_discards();
  // Marks the schedule started; answers whether it was started before.
  bool schedule_started_before() { return schedule_started_.exchange(true); }

  // For the download's progress callable (progress.hpp).
  std::mutex& state_mutex() { return state_mutex_; }
  // The downloading kind's percent; the state mutex must be held.
  std::uint8_t* downloading_percent();
  std::shared_ptr<InstallerBackend> installer_backend() const { return installer_; }

 private:
  const rt::Executor executor_;
  rt::BlockingPool* const blocking_;
  const std::shared_ptr<rt::Clock> clock_;
  const std::shared_ptr<InstallerBackend> installer_;
  const util::version::Version running_;
  const CheckPass pass_;
  const std::shared_ptr<fetch::UpdateFeed> feed_;
  const std::shared_ptr<refusal_mark::RefusalMarkStore> marks_;
  const std::shared_ptr<OsVersionSource> os_source_;

  mutable std::mutex os_mutex_;
  std::optional<OsTriple> os_cache_;  // guarded by os_mutex_, never held with the state mutex

  rt::WatchSender<bool> bound_tx_;
  rt::WatchSender<UpdaterStatus> status_tx_;
  rt::WatchSender<LatestReply> replies_tx_;
  rt::InFlightGate gate_;
  rt::CancelToken close_;

  mutable std::mutex binding_mutex_;
  std::optional<Binding> binding_;  // guarded by binding_mutex_; set once

  std::mutex state_mutex_;
  MachineState state_;  // guarded by state_mutex_

  std::mutex discards_mutex_;
  std::vector<rt::JoinHandle<std::optional<rt::TaskEnd>>> discards_;  // guarded by discards_mutex_

  std::atomic<bool> closed_{false};
  std::atomic<bool> schedule_started_{false};
};

// The reply of a kind: idle up_to_date, ready and manual with their version, any other failed.
CheckReply reply_of(const MachineKind& kind);
// The status a state publishes.
UpdaterStatus derive_status(const MachineState& state);
// Whether `next` needs no sending over `published`: the published one is available and has the same kind,
// offer_seen and installing, and by kind the same percent (downloading), version (ready) or version and reason
// (manual).
bool same_status(const UpdaterStatus& published, const UpdaterStatus& next);

// A check request: refused (failed) after the close, before bind and once the gate is closed; otherwise it joins
// the pending run (a user request makes it a user run) or starts a new one, and answers that run's reply.
asio::awaitable<CheckReply> request_check(std::shared_ptr<UpdaterMachine> machine, bool user);

// One run (numbered `sequence`), holding its gate admission until it ends: the pass, then the discard step.
asio::awaitable<void> run_check(std::shared_ptr<UpdaterMachine> machine, std::uint64_t sequence,
                                rt::GateEntry admission);

// The feed's removal of a downloaded file: a failure is logged WARN "updater: the artifact was not removed"
// (artifact_remove) and goes no further. A file that is not there is nothing to remove.
void remove_artifact(const std::filesystem::path& path);

}  // namespace desktop_core::updater::machine

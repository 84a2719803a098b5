/*
 * Admits check requests, runs one check at a time and turns its outcome into state, status,
 * notices and a reply. A request enters the gate, then under the state mutex joins the pending run
 * or numbers and spawns a new one, and waits on the reply watch for that number. The pass moves
 * the state through the settling methods; the run's guard then frees the pending slot and posts
 * the reply. Replaced candidates go to background discards counted in the same gate, so a drain
 * waits for runs and discards together.
 */
#include "core/updater/machine/machine.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/log/log.hpp"
#include "core/rt/select.hpp"
#include "core/updater/machine/check.hpp"
#include "core/updater/machine/schedule.hpp"

namespace desktop_core::updater::machine {

using util::version::Version;

namespace {

constexpr CheckReply kFailed{CheckReply::Kind::failed, {}};

rt::PanicNote run_note() { return {kLogTarget, "updater: the check did not finish", {{"code", "run_panicked"}}}; }
rt::PanicNote request_note() { return {kLogTarget, "updater: a check request panicked"}; }
rt::PanicNote discard_note() {
  return {kLogTarget, "updater: a discard did not finish", {{"code", "discard_panicked"}}};
}

// Casts the variant's index, so the alternatives of MachineKind must stand in the order of
// StatusKind's values; reordering one alone still compiles but publishes wrong kinds.
StatusKind kind_of(const MachineKind& kind) { return static_cast<StatusKind>(kind.index()); }

bool handled_by_install(const MachineKind& kind) {
  return std::holds_alternative<kinds::Ready>(kind) || std::holds_alternative<kinds::Manual>(kind);
}

// The candidate a kind held, moved out; none for any other kind.
std::optional<nsis::CandidateToken> candidate_of(MachineKind& kind) {
  // Moves out of the Ready in place and leaves it there with a moved-from token, so callers pass a
  // kind already taken out of the state.
  if (auto* ready = std::get_if<kinds::Ready>(&kind)) return std::move(ready->candidate);
  return std::nullopt;
}

// The shared pointer lives in the coroutine frame and keeps the machine alive until the reply
// arrives, which is then dropped.
asio::awaitable<void> detached_check(std::shared_ptr<UpdaterMachine> machine, bool user) {
  co_await request_check(std::move(machine), user);
}

asio::awaitable<std::optional<rt::TaskEnd>> run_discard(rt::BlockingPool* pool, std::move_only_function<void()> job) {
  co_return co_await pool->run(std::move(job));
}

// Answers nothing once the gate is empty, or the number of units still held when the deadline
// comes first.
asio::awaitable<std::optional<std::uint64_t>> wait_drained(std::shared_ptr<UpdaterMachine> machine,
                                                           rt::Instant deadline) {
  rt::WatchReceiver<rt::GateValue> counts = machine->gate().subscribe();
  const auto idle = [](const rt::GateValue& value) { return value.count == 0; };
  asio::awaitable<rt::WaitStatus> drained = counts.wait_for(idle);
  asio::awaitable<rt::WaitStatus> limit = machine->clock().sleep_until(deadline);
  auto won = co_await rt::select_biased(std::move(drained), std::move(limit));
  // A gate whose watch is gone has nothing left to wait for.
  if (won.index() == 0 && std::get<0>(won) != rt::WaitStatus::cancelled) co_return std::nullopt;
  // Read again after the limit: a gate that emptied just as the deadline fired still counts as
  // drained.
  const std::uint64_t left = machine->gate().value().count;
  if (left == 0) co_return std::nullopt;
  co_return left;
}

}  // namespace

CheckReply reply_of(const MachineKind& kind) {
  if (std::holds_alternative<kinds::Idle>(kind)) return {CheckReply::Kind::up_to_date, {}};
  if (const auto* ready = std::get_if<kinds::Ready>(&kind)) return {CheckReply::Kind::ready, ready->version};
  if (const auto* manual = std::get_if<kinds::Manual>(&kind)) return {CheckReply::Kind::manual, manual->version};
  return kFailed;
}

// The detail byte has two meanings: the percent while downloading and the reason's number for
// manual. The caller keeps the state from changing during the read.
UpdaterStatus derive_status(const MachineState& state) {
  UpdaterStatus status;
  status.kind = kind_of(state.kind);
  status.available = true;
  status.offer_seen = state.offer_seen;
  status.installing = state.installing;
  if (const auto* downloading = std::get_if<kinds::Downloading>(&state.kind)) {
    status.detail = downloading->percent;
  } else if (const auto* ready = std::get_if<kinds::Ready>(&state.kind)) {
    status.version = ready->version;
  } else if (const auto* manual = std::get_if<kinds::Manual>(&state.kind)) {
    status.version = manual->version;
    status.detail = static_cast<std::uint8_t>(manual->reason);
  }
  return status;
}

bool same_status(const UpdaterStatus& published, const UpdaterStatus& next) {
  // These fields count for every kind. The rest depends on the kind: downloading at 40 after 40 is
  // not sent, 41 after 40 is.
  if (!published.available || published.kind != next.kind || published.offer_seen != next.offer_seen ||
      published.installing != next.installing) {
    return false;
  }
  switch (next.kind) {
    case StatusKind::downloading: return published.detail == next.detail;
    case StatusKind::ready: return published.version == next.version;
    case StatusKind::manual: return published.version == next.version && published.detail == next.detail;
    case StatusKind::idle:
    case StatusKind::checking:
    case StatusKind::error: return true;
  }
  // A kind outside the enumerators counts as changed, so it is sent rather than held back.
  return false;
}

CheckRun::~CheckRun() {
  try {
    end();
  } catch (...) {
    // The run's end must not end the process from a frame being torn down.
  }
}

void CheckRun::end() {
  // The flag is set before the machine is called, so an end that throws is not tried a second time
  // by the destructor.
  if (std::exchange(ended_, true)) return;
  machine_->end_check_run(sequence_, reply_);
}

// The machine must be owned by a shared pointer, because its requests, sweep and drain call
// shared_from_this, which throws without one.
std::shared_ptr<UpdaterMachine> UpdaterMachine::create(MachineParts parts) {
  return std::make_shared<UpdaterMachine>(std::move(parts));
}

// Without a clock the steady clock is used. Only the sender of each watch is kept, since receivers
// come from subscribe; the first status is idle and available.
UpdaterMachine::UpdaterMachine(MachineParts parts)
    : executor_(std::move(parts.executor)),
      blocking_(parts.blocking),
      clock_(parts.clock ? std::move(parts.clock) : rt::steady_clock()),
      installer_(std::move(parts.installer)),
      running_(parts.running),
      pass_(std::move(parts.pass)),
      feed_(std::move(parts.feed)),
      marks_(std::move(parts.marks)),
      os_source_(std::move(parts.os_source)),
      bound_tx_(rt::make_watch<bool>(false).first),
      status_tx_(rt::make_watch<UpdaterStatus>(UpdaterStatus{StatusKind::idle, 0, {}, true, false, false}).first),
      replies_tx_(rt::make_watch<LatestReply>(LatestReply{}).first) {}

void UpdaterMachine::tray_click() {
  bool elsewhere = false;
  {
    std::lock_guard lock(state_mutex_);
    // Only a snapshot: the kind may change once the lock is left. A request that still goes out
    // then joins the pending run or starts one as usual.
    elsewhere = handled_by_install(state_.kind);
  }
  if (elsewhere) {
    VQ_DEBUG(kLogTarget, "updater: the tray click is not handled here");
    return;
  }
  rt::spawn(executor_, request_check(shared_from_this(), true), request_note());
}

void UpdaterMachine::bind(Binding binding) {
  bool stored = false;
  {
    std::lock_guard lock(binding_mutex_);
    if (!binding_) {
      binding_ = std::move(binding);
      stored = true;
    }
  }
  if (!stored) {
    VQ_DEBUG(kLogTarget, "updater: bound already; the second binding is dropped");
    return;
  }
  // Sent after the binding is stored, so whoever sees true here also finds it through binding().
  bound_tx_.send(true);
}

std::optional<OsTriple> UpdaterMachine::cached_os() const {
  std::lock_guard lock(os_mutex_);
  return os_cache_;
}

void UpdaterMachine::cache_os(OsTriple version) {
  std::lock_guard lock(os_mutex_);
  os_cache_ = version;
}

// Answers a copy, so the caller can use the handles without holding the binding mutex.
std::optional<Binding> UpdaterMachine::binding() const {
  std::lock_guard lock(binding_mutex_);
  return binding_;
}

asio::awaitable<void> UpdaterMachine::check_detached(bool user) { return detached_check(shared_from_this(), user); }

asio::awaitable<CheckReply> UpdaterMachine::check() { return request_check(shared_from_this(), true); }

std::optional<ReadyUpdate> UpdaterMachine::ready_update() {
  std::lock_guard lock(state_mutex_);
  // The candidate is copied and the state stays ready; nothing is reserved, unlike in
  // take_for_install.
  if (const auto* ready = std::get_if<kinds::Ready>(&state_.kind)) return ReadyUpdate{ready->candidate, ready->version};
  return std::nullopt;
}

std::optional<ReadyUpdate> UpdaterMachine::take_for_install(const Version& version) {
  if (closed()) return std::nullopt;
  std::optional<ReadyUpdate> taken;
  {
    std::lock_guard lock(state_mutex_);
    const auto* ready = std::get_if<kinds::Ready>(&state_.kind);
    // Test and set happen under one lock, so of two installs asking for the same version only one
    // gets it. The version must match because a newer candidate may have replaced the one the
    // caller saw.
    if (ready && !state_.installing && ready->version == version) {
      taken = ReadyUpdate{ready->candidate, version};
      state_.installing = true;
    }
  }
  if (taken) publish_status();
  return taken;
}

void UpdaterMachine::finish_install(InstallEnd end) {
  const auto code = static_cast<std::uint8_t>(end);
  bool installing = false;
  bool undefined = false;
  MachineKind replaced;  // dropped after the lock
  std::optional<nsis::CandidateToken> to_discard;
  {
    std::lock_guard lock(state_mutex_);
    // Cleared whatever the code is, so an unknown end cannot leave the machine installing, which
    // would make settle_state refuse changes from then on.
    installing = std::exchange(state_.installing, false);
    if (installing) {
      // Install ends share their numbers with ManualReason: a code up to stage_refused is itself
      // the reason, and the update turns manual with the ready version.
      if (code <= static_cast<std::uint8_t>(ManualReason::stage_refused)) {
        if (const auto* ready = std::get_if<kinds::Ready>(&state_.kind)) {
          const kinds::Manual manual{ready->version, static_cast<ManualReason>(code)};
          replaced = std::exchange(state_.kind, manual);
        } else {
          // Without a ready kind there is no version to offer for a manual install, so the state
          // becomes error.
          replaced = std::exchange(state_.kind, kinds::Error{});
        }
      } else if (end == InstallEnd::released) {
        // The token is dropped with the replaced kind and the backend is not asked to discard it,
        // unlike in the next branch.
        replaced = std::exchange(state_.kind, kinds::Error{});
      } else if (end == InstallEnd::discarded) {
        replaced = std::exchange(state_.kind, kinds::Error{});
        to_discard = candidate_of(replaced);
      } else {
        // kept, and every code that names no end: an unknown code must not drop a candidate.
        undefined = end != InstallEnd::kept;
      }
    }
  }
  if (!installing) {
    VQ_DEBUG(kLogTarget, "updater: no install to end");
    return;
  }
  if (undefined) VQ_DEBUG(kLogTarget, "updater: an install end of no known code keeps the candidate", {"code", code});
  // Done after the lock, because the discard enters the gate, spawns a task and takes the discards
  // mutex.
  if (to_discard) discard_later(std::move(*to_discard));
  publish_status();
}

asio::awaitable<void> UpdaterMachine::sweep(std::uint8_t candidates_only) {
  return sweep_step(shared_from_this(), candidates_only);
}

asio::awaitable<std::optional<std::uint64_t>> UpdaterMachine::drain(rt::Duration limit) {
  // Not a coroutine itself: the limit starts and the close happens at the call, even if the answer
  // is awaited later or not at all.
  const rt::Instant deadline = rt::saturating_add(clock_->now(), limit);
  // The flag goes first, so work woken by the cancelled token already sees closed(). The gate
  // closes last, and from then on no new run is admitted.
  closed_.store(true);
  close_.cancel();
  gate_.close();
  return wait_drained(shared_from_this(), deadline);
}

Settled UpdaterMachine::settle_state(MachineKind next) {
  bool installing = false;
  CheckReply reply;
  MachineKind replaced;  // dropped after the lock
  {
    std::lock_guard lock(state_mutex_);
    installing = state_.installing;
    // The installing test and the exchange share one lock, so take_for_install cannot claim a
    // candidate between them and then have it discarded.
    if (!installing) replaced = std::exchange(state_.kind, std::move(next));
    reply = reply_of(state_.kind);
  }
  if (installing) {
    VQ_DEBUG(kLogTarget, "updater: an install is under way; the check changes nothing");
    return {false, reply};
  }
  // Gives a token only if the replaced kind was ready; for other kinds there is nothing to
  // discard.
  if (auto candidate = candidate_of(replaced)) discard_later(std::move(*candidate));
  publish_status();
  return {true, reply};
}

CheckReply UpdaterMachine::fail_check(std::string_view code) {
  // Read once, so the log level and the notice decision below agree even if the close comes in
  // between.
  const bool closing = close_.is_cancelled();
  if (closing) {
    VQ_INFO(kLogTarget, "updater: the check ended with the close", {"code", code});
  } else {
    VQ_WARN(kLogTarget, "updater: the check failed", {"code", code});
  }
  CheckReply reply = kFailed;
  bool user = false;
  {
    std::lock_guard lock(state_mutex_);
    // An update that is already staged can still be installed, so a later failed check answers
    // ready with its version instead of failed.
    if (const auto* ready = std::get_if<kinds::Ready>(&state_.kind)) {
      reply = {CheckReply::Kind::ready, ready->version};
    } else {
      state_.kind = kinds::Error{};
    }
    // Read from the pending run and not from the run's start, since a person's request may have
    // joined it meanwhile.
    user = state_.pending && state_.pending->user;
  }
  publish_status();
  if (!closing && user) send_notice(UpdateNotice{UpdateNotice::Kind::check_failed, {}});
  return reply;
}

CheckReply UpdaterMachine::current_reply() {
  CheckReply reply;
  {
    std::lock_guard lock(state_mutex_);
    reply = reply_of(state_.kind);
  }
  // Changes no kind itself; it sends out what the pass changed before through with_state.
  publish_status();
  return reply;
}

CheckReply UpdaterMachine::announce_ready(nsis::CandidateToken candidate, Version version) {
  bool first = false;
  MachineKind replaced;  // dropped after the lock
  {
    std::lock_guard lock(state_mutex_);
    // The version is copied, not moved, because the set, the notice and the reply below still need
    // it.
    replaced = std::exchange(state_.kind, kinds::Ready{std::move(candidate), version});
    // The insert tells whether the version is new: staging the same version twice gives true, then
    // false, and so one notice.
    first = state_.announced.insert(version).second;
  }
  if (auto held = candidate_of(replaced)) discard_later(std::move(*held));
  publish_status();
  VQ_INFO(kLogTarget, "updater: an update is ready", {"code", "ready"});
  if (first && !close_.is_cancelled()) send_notice(UpdateNotice{UpdateNotice::Kind::update_ready, version.fmt()});
  return {CheckReply::Kind::ready, version};
}

void UpdaterMachine::discard_later(nsis::CandidateToken candidate) {
  gate_.enter();
  // Takes over the unit just entered, so an exception further down still gives it back.
  rt::GateEntry entry(gate_);
  // The job leaves the gate when it ends, and also when the pool drops it unrun.
  std::move_only_function<void()> job = [backend = installer_, candidate = std::move(candidate),
                                         entry = std::move(entry)]() mutable {
    // Moved into a local, so the unit is left when the discard returns or throws, not whenever the
    // pool destroys the job.
    const rt::GateEntry held(std::move(entry));
    if (backend) backend->discard(candidate);
  };
  rt::JoinHandle<std::optional<rt::TaskEnd>> handle =
      rt::spawn(executor_, run_discard(blocking_, std::move(job)), discard_note());
  std::lock_guard lock(discards_mutex_);
  // Finished handles are dropped at each new discard, so the list does not grow while nobody takes
  // it.
  std::erase_if(discards_, [](const auto& task) { return task.finished(); });
  discards_.push_back(std::move(handle));
}

std::vector<rt::JoinHandle<std::optional<rt::TaskEnd>>> UpdaterMachine::take_discards() {
  std::lock_guard lock(discards_mutex_);
  return std::exchange(discards_, {});
}

void UpdaterMachine::send_notice(const UpdateNotice& notice) {
  // Works on a copy, so the calls into the language source and the notices run without the binding
  // mutex.
  const std::optional<Binding> bound = binding();
  if (!bound || !bound->notices) return;
  const std::string language = bound->language ? bound->language->language() : std::string();
  bound->notices->notify(notice, language);
}

void UpdaterMachine::publish_status() {
  // The state is read inside the watch's lock. Read before it, a slower publisher could overwrite
  // a newer status with an older one.
  status_tx_.send_if_modified([this](UpdaterStatus& published) {
    UpdaterStatus next;
    {
      std::lock_guard lock(state_mutex_);
      next = derive_status(state_);
    }
    if (same_status(published, next)) return false;
    published = next;
    return true;
  });
}

void UpdaterMachine::end_check_run(std::uint64_t sequence, CheckReply reply) {
  bool unfinished = false;
  {
    std::lock_guard lock(state_mutex_);
    // The number is compared so that a run ending late cannot free the slot of a run started after
    // it.
    if (state_.pending && state_.pending->sequence == sequence) state_.pending.reset();
    const bool under_way = std::holds_alternative<kinds::Checking>(state_.kind) ||
                           std::holds_alternative<kinds::Downloading>(state_.kind);
    // A pass that failed through fail_check has left these kinds already; what remains is a run
    // cut off midway, which would otherwise show checking or downloading with no run behind it.
    if (reply.kind == CheckReply::Kind::failed && under_way) {
      state_.kind = kinds::Error{};
      unfinished = true;
    }
  }
  if (unfinished) VQ_WARN(kLogTarget, "updater: the check did not finish", {"code", "run_panicked"});
  publish_status();
  // Posted last, so a waiter that wakes finds the slot free and the final status already
  // published.
  note_latest(sequence, reply);
}

void UpdaterMachine::note_latest(std::uint64_t sequence, CheckReply reply) {
  replies_tx_.send_if_modified([&](LatestReply& latest) {
    latest.sequence = std::max(latest.sequence, sequence);
    latest.reply = reply;
    // Answers true even for an equal reply: two runs in a row may both end up_to_date, and the
    // second one's waiters must still wake.
    return true;
  });
}

std::uint8_t* UpdaterMachine::downloading_percent() {
  // The pointer leads into the state's variant, so it must not be used after the mutex is released
  // or the kind replaced.
  if (auto* downloading = std::get_if<kinds::Downloading>(&state_.kind)) return &downloading->percent;
  return nullptr;
}

asio::awaitable<CheckReply> request_check(std::shared_ptr<UpdaterMachine> machine, bool user) {
  if (machine->closed()) {
    VQ_DEBUG(kLogTarget, "updater: check refused after the close");
    co_return kFailed;
  }
  if (!machine->binding()) {
    VQ_DEBUG(kLogTarget, "updater: no check before bind");
    co_return kFailed;
  }
  // Entered before the state mutex is taken, so a new run has its unit before it becomes pending.
  // A request that only joins gives it back below.
  const bool admitted = machine->gate().try_enter();
  std::uint64_t awaited = 0;
  bool start = false;
  bool refused = false;
  machine->with_state([&](MachineState& state) {
    // Looked at before the admission, so a request the gate turned away can still join a run that
    // is pending.
    if (state.pending) {
      state.pending->user = state.pending->user || user;
      awaited = state.pending->sequence;
    } else if (!admitted) {
      refused = true;
    } else {
      // Numbers start at 1 while the reply watch starts at 0, so the first request cannot take the
      // empty initial value for its answer.
      awaited = ++state.counter;
      state.pending = PendingRun{awaited, user};
      start = true;
    }
  });
  if (refused) co_return kFailed;
  if (start) {
    // The unit moves into the run's task and is held there until the run is over.
    rt::GateEntry admission(machine->gate());
    rt::spawn(machine->executor(), run_check(machine, awaited, std::move(admission)), run_note());
  } else if (admitted) {
    machine->gate().leave();
  }

  rt::WatchReceiver<LatestReply> replies = machine->replies();
  std::optional<CheckReply> reply;
  const auto answered = [&](const LatestReply& latest) {
    // The watch holds only the latest reply, so a larger number must do as well: a waiter for run
    // 3 that first looks when 4 is posted takes that reply instead of waiting on.
    if (latest.sequence < awaited) return false;
    // Copied while the value is at hand, since a later read could find another run's reply.
    reply = latest.reply;
    return true;
  };
  const rt::WaitStatus status = co_await replies.wait_for(answered);
  if (status != rt::WaitStatus::ready || !reply) co_return kFailed;
  co_return *reply;
}

asio::awaitable<void> run_check(std::shared_ptr<UpdaterMachine> machine, std::uint64_t sequence,
                                [[maybe_unused]] rt::GateEntry admission) {
  // Declared after the admission, so the run ends before its unit of the gate is left.
  CheckRun run(machine, sequence);
  std::optional<CheckReply> reply;
  try {
    // The pass is also created inside the try, so one that throws before its first wait is handled
    // the same way.
    asio::awaitable<CheckReply> pass = machine->pass() ? machine->pass()(machine) : check_and_stage(machine);
    reply = co_await std::move(pass);
  } catch (const boost::system::system_error& error) {
    // A cut await is the run being dropped, not a fault of the pass.
    if (error.code() != asio::error::operation_aborted) log::report_panic();
  } catch (...) {
    log::report_panic();
  }
  if (!reply) co_return;  // the guard ends the run without a reply
  // Stored before the discard step, so if that step throws or is dropped, the guard still posts
  // the pass's reply.
  run.set_reply(*reply);
  // The run is still pending here, so requests arriving during the discards join it instead of
  // starting a new one.
  co_await discard_step(machine);
  run.end();
}

void remove_artifact(const std::filesystem::path& path) {
  std::error_code error;
  // The error-code overload reports no error for a missing file and does not throw for a failed
  // removal.
  std::filesystem::remove(path, error);
  if (error) VQ_WARN(kLogTarget, "updater: the artifact was not removed", {"code", "artifact_remove"});
}

}  // namespace desktop_core::updater::machine

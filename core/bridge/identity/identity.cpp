/*
 * Runs fingerprint reads as a single flight: fingerprint() asks start_or_join for a handle, which
 * joins the current read or sends a ReadJob through hand_over and run_read to the blocking pool,
 * then waits on the handle's watch. The job and the slot share state through a shared_ptr, and the
 * generation number tells an ending job whether it is still the current read. Ending a job takes
 * the slot's mutex, so no job may be destroyed while that mutex is held.
 */
#include "core/bridge/identity/identity.hpp"

#include <mutex>
#include <utility>

#include "core/bridge/identity/wait_published.hpp"
#include "core/bridge/log_throttle.hpp"
#include "core/log/log.hpp"
#include "core/util/ids.hpp"

namespace desktop_core::bridge::identity {

struct Identity::Shared {
  std::mutex lock;
  FingerprintSlot slot;  // guarded by lock
  LogThrottle replaced_log;
  LogThrottle refused_log;
};

namespace {

const rt::PanicNote kReadNote{kLogTarget, "the fingerprint read task panicked"};

class NullReader final : public FingerprintReader {
 public:
  std::expected<std::string, ReadFailure> read() const override { return std::unexpected(ReadFailure::no_reader); }
};

// One read on the blocking pool. Run, it publishes the reader's outcome; run or not, its end marks the slot: idle
// when it is still the current read, one replaced read fewer otherwise. Dropped unrun (no pool, a pool shut down,
// a task dropped), it publishes nothing, so its waiters see the channel closed.
class ReadJob {
 public:
  ReadJob(std::shared_ptr<Identity::Shared> shared, std::uint64_t generation,
          std::shared_ptr<const FingerprintReader> source, rt::WatchSender<ReadResult> sender)
      : shared_(std::move(shared)), generation_(generation), source_(std::move(source)), sender_(std::move(sender)) {}
  // Leaves the source's shared_ null, so of all the objects a job passes through on its way to the
  // pool, just the last one marks the slot.
  ReadJob(ReadJob&& other) noexcept
      : shared_(std::move(other.shared_)),
        generation_(other.generation_),
        source_(std::move(other.source_)),
        sender_(std::move(other.sender_)) {}
  ReadJob& operator=(ReadJob&&) = delete;
  // Covers a job that is dropped unrun and one whose read() throws; after a normal run shared_ is
  // already null and nothing happens here.
  ~ReadJob() {
    if (shared_) finish();
  }

  void operator()() {
    ReadResult outcome = source_->read();
    // Published before the slot is marked idle, so waiters can have their answer before a later
    // caller starts another read.
    sender_.send(std::move(outcome));
    finish();
    // Without this the destructor would call finish() a second time and could take away the count
    // of a different read that still hangs.
    shared_.reset();
  }

 private:
  // Say read 0 hung and read 1 replaced it, leaving superseded at 1. When read 0 ends, its
  // generation does not match, so read 1 stays current and superseded falls to 0, which allows a
  // replacement again. If read 1 ended first, the slot is idle and read 0 still takes the second
  // branch.
  void finish() {
    // Declared before the guard, hence destroyed after it: the receiver's teardown runs without
    // the mutex.
    std::optional<rt::WatchReceiver<ReadResult>> dropped;  // let go after the lock
    std::lock_guard guard(shared_->lock);
    FingerprintSlot& slot = shared_->slot;
    if (slot.running && slot.running->generation == generation_) {
      dropped.emplace(std::move(slot.running->result));
      slot.running.reset();
    } else if (slot.superseded != 0) {
      --slot.superseded;
    }
  }

  std::shared_ptr<Identity::Shared> shared_;  // null once finished or moved from
  std::uint64_t generation_;
  std::shared_ptr<const FingerprintReader> source_;
  rt::WatchSender<ReadResult> sender_;
};

// The job is a by-value parameter and lives in the coroutine frame, so destroying the task before
// it runs still ends the job.
asio::awaitable<void> run_read(rt::BlockingPool* pool, ReadJob job) {
  (void)co_await rt::spawn_blocking(*pool, std::move(job));
}

void hand_over(const ReadRunner& runner, ReadJob job) {
  if (runner.pool == nullptr) return;  // dropped here: the slot is marked, the waiters see closed
  rt::spawn(runner.executor, run_read(runner.pool, std::move(job)), kReadNote);
}

void warn(LogThrottle& throttle, const rt::Clock& clock, bool replaced) {
  auto admitted = throttle.admit(clock);
  if (!admitted) return;
  if (replaced) {
    VQ_WARN(kLogTarget, "a fingerprint read is stuck past its age; a fresh one is started",
            {"suppressed", admitted->suppressed()});
  } else {
    VQ_WARN(kLogTarget, "the fingerprint read is stuck; no further read is started",
            {"suppressed", admitted->suppressed()});
  }
}

}  // namespace

std::string_view display(ReadFailure failure) {
  switch (failure) {
    case ReadFailure::no_usable_adapter: return "no usable network adapter";
    case ReadFailure::adapters_unreadable: return "the network adapter list could not be read";
    case ReadFailure::no_reader: return "no fingerprint reader";
  }
  return "no fingerprint reader";
}

std::shared_ptr<const FingerprintReader> FingerprintReader::null_object() {
  static const auto reader = std::make_shared<const NullReader>();
  return reader;
}

std::string_view display(Unavailable reason) {
  switch (reason) {
    case Unavailable::stuck: return "the fingerprint read is stuck";
    case Unavailable::failed: return "the fingerprint read failed";
    case Unavailable::closed: return "the fingerprint read ended without an answer";
    case Unavailable::timed_out: return "the fingerprint read took too long";
  }
  return "the fingerprint read failed";
}

std::optional<std::string> checked_uuid(std::string_view text) {
  if (!util::ids::is_lower_uuid_form(text)) return std::nullopt;
  return std::string(text);
}

// Swapping a null source for the null reader lets ReadJob call source_ unchecked. The runner's
// clock gets no such default and must not be null.
Identity::Identity(std::string device_id, std::shared_ptr<const FingerprintReader> source, ReadRunner runner)
    : device_id_(std::move(device_id)),
      source_(source ? std::move(source) : FingerprintReader::null_object()),
      runner_(std::move(runner)),
      shared_(std::make_shared<Shared>()) {}

// A read past its age still counts as running until it ends or is replaced. Just after read 0 was
// replaced by read 1 the view is {true, 1, 2}.
Identity::SlotView Identity::slot_view() const {
  std::lock_guard guard(shared_->lock);
  const FingerprintSlot& slot = shared_->slot;
  return {slot.running.has_value(), slot.superseded, slot.next_generation};
}

std::optional<ReadHandle> FingerprintSlot::start_or_join(const Identity& identity) {
  Identity::Shared& shared = *identity.shared_;
  const rt::Clock& clock = *identity.runner_.clock;
  const rt::Instant now = clock.now();
  std::optional<rt::WatchReceiver<ReadResult>> dropped;  // the replaced read's receiving side, let go unlocked
  std::optional<ReadJob> job;
  std::optional<ReadHandle> handle;
  bool replaced = false;
  {
    std::lock_guard guard(shared.lock);
    FingerprintSlot& slot = shared.slot;
    if (slot.running) {
      const rt::Instant deadline = rt::saturating_add(slot.running->started_at, kStuckAge);
      // A read started at 10 s has its deadline at 14 s: a caller at 13 s joins and waits at most
      // 1 s more, while one at exactly 14 s finds it stuck. Joining does not extend the deadline.
      if (now < deadline) return ReadHandle{slot.running->result, deadline};
      // Replacing only at zero keeps superseded at 0 or 1, so at most two reads occupy pool
      // threads at once.
      if (slot.superseded == 0) {
        dropped.emplace(std::move(slot.running->result));
        slot.running.reset();
        ++slot.superseded;
        replaced = true;
      }
    }
    // Also reached on an idle slot whose replaced read still hangs: a fresh read starts there,
    // since only a stuck current read blocks one.
    if (!slot.running) {
      const std::uint64_t generation = slot.next_generation++;
      auto [sender, receiver] = rt::make_watch<ReadResult>(std::nullopt);
      // The slot keeps a copy of the receiver for later joiners; the original goes to this caller.
      slot.running = Running{generation, now, receiver};
      handle.emplace(ReadHandle{std::move(receiver), rt::saturating_add(now, kStuckAge)});
      job.emplace(identity.shared_, generation, identity.source_, std::move(sender));
    }
  }
  dropped.reset();
  // No job here means the current read is past its age and a replaced one has not ended.
  if (!job) {
    warn(shared.refused_log, clock, false);
    return std::nullopt;
  }
  if (replaced) warn(shared.replaced_log, clock, true);
  // Must come after the unlock: without a pool the job dies inside hand_over, and its destructor
  // locks the same mutex. The handle has its own receiver, so the caller still gets to see the
  // closed watch.
  hand_over(identity.runner_, std::move(*job));
  return handle;
}

asio::awaitable<std::expected<std::string, Unavailable>> Identity::fingerprint() const {
  std::optional<ReadHandle> handle = FingerprintSlot::start_or_join(*this);
  if (!handle) co_return std::unexpected(Unavailable::stuck);
  auto published = [](const ReadResult& result) { return result.has_value(); };
  // The wait refers to the receiver inside handle, which stays alive in this coroutine's frame
  // until the wait ends.
  auto waited = wait_published(handle->result, std::move(published), handle->deadline, *runner_.clock);
  std::expected<ReadResult, WaitEnd> result = co_await std::move(waited);
  if (!result) co_return std::unexpected(result.error() == WaitEnd::closed ? Unavailable::closed : Unavailable::timed_out);
  // The test let through only a filled ReadResult, so the second dereference is valid; it yields
  // the reader's own outcome, and the third the text.
  if (!**result) co_return std::unexpected(Unavailable::failed);
  co_return std::move(***result);
}

}  // namespace desktop_core::bridge::identity

/*
 * Takes analytics events into a locked queue and, at exit, turns the wait for the owner's last
 * pass into one status. An event gets its id and its checks before the lock, is pushed and counted
 * as a change under it, and then the owner is woken. Closing puts a one-shot sender into the state
 * and gives the receiver to a FlushWait, which ends by reply, closed channel or deadline. The
 * atomic flags are also read outside the lock, so the order in which they are set around it
 * matters.
 */
#include "core/analytics/outbox/outbox.hpp"

#include <chrono>
#include <exception>
#include <variant>

#include <boost/system/system_error.hpp>

#include "core/analytics/fields.hpp"
#include "core/log/log.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::analytics::outbox {

namespace {

// The flush's answer through the exit's wait.
class OutboxFlushHandle final : public FlushHandle {
 public:
  explicit OutboxFlushHandle(FlushWait wait) : wait_(std::move(wait)) {}

  std::optional<FlushOutcome> answer() override {
    const std::optional<FlushStatus> status = wait_.poll();
    if (!status) return std::nullopt;
    // A passed deadline reads as write_runs even when no file job is running, because poll() sets
    // unfinished in that case.
    return status->unfinished ? FlushOutcome::write_runs : FlushOutcome::flushed;
  }
  asio::awaitable<rt::WaitStatus> answered() override { return wait_.answered(); }

 private:
  FlushWait wait_;
};

// A delivery handed no client sends nothing: the null port answers every send network.
DeliveryParts with_port(DeliveryParts parts) {
  if (!parts.http) parts.http = net::http::HttpPort::null_object();
  return parts;
}

}  // namespace

FileJobCount::FileJobCount(std::shared_ptr<std::atomic<std::uint64_t>> counter) : counter_(std::move(counter)) {
  counter_->fetch_add(1);
}

void FileJobCount::release() {
  // The pointer is emptied before the subtraction, so a second release, or the destructor of a
  // moved-from count, subtracts nothing.
  if (counter_) std::exchange(counter_, nullptr)->fetch_sub(1);
}

rt::Instant flush_deadline(rt::Instant now, rt::Duration budget) {
  const rt::Duration::rep step = budget.count() < 0 ? 0 : budget.count();
  rt::Duration::rep sum = 0;
  // With now at 100 s, a budget of 3 s gives 103 s and one of -3 s gives 100 s. The checked
  // addition avoids signed overflow, which is undefined.
  if (__builtin_add_overflow(now.time_since_epoch().count(), step, &sum)) {
    return rt::saturating_add(now, std::chrono::seconds(86400));
  }
  return rt::Instant(rt::Duration(sum));
}

FlushWait FlushWait::ready(FlushStatus status) { return FlushWait(status); }

FlushWait::FlushWait(rt::Instant deadline, rt::OneShotReceiver<FlushStatus> reply, std::weak_ptr<Outbox> outbox,
                     std::shared_ptr<rt::Clock> clock)
    : reply_(std::move(reply)), deadline_(deadline), outbox_(std::move(outbox)), clock_(std::move(clock)) {}

std::optional<FlushStatus> FlushWait::poll() {
  // A wait made by ready() has an answer and no channel, so it returns here and never reaches the
  // clock, which it does not have.
  if (answer_ || !reply_) return answer_;
  // Read before the value: a sender that answered and then went is seen with its answer.
  const bool owner_left = reply_->sender_gone();
  // The reply is tried before the clock, so an answer already in the channel wins even when the
  // deadline has passed.
  if (std::optional<FlushStatus> reply = reply_->try_recv()) {
    answer_ = *reply;
  } else if (owner_left) {
    if (const auto outbox = outbox_.lock()) {
      outbox->set_stopped();
      answer_ = outbox->flush_status();
    } else {
      answer_ = FlushStatus{0, 0, false, false};
    }
  } else if (clock_->now() >= deadline_) {
    if (const auto outbox = outbox_.lock()) {
      outbox->set_stopped();
      const FlushStatus now = outbox->flush_status();
      answer_ = FlushStatus{now.settled_by_flush, now.queued, false, true};
    } else {
      answer_ = FlushStatus{0, 0, false, true};
    }
  }
  if (answer_) reply_.reset();
  return answer_;
}

asio::awaitable<rt::WaitStatus> FlushWait::answered() {
  // Once an answer is stored, reply_ is empty; this return keeps the code below from using it.
  if (poll()) co_return rt::WaitStatus::ready;
  try {
    auto replied = reply_->ready();
    auto passed = clock_->sleep_until(deadline_);
    // Which of the two came first is not kept: the next poll() works it out from the channel and
    // the clock.
    static_cast<void>(co_await rt::select_biased(std::move(replied), std::move(passed)));
  } catch (const boost::system::system_error&) {
    co_return rt::WaitStatus::cancelled;
  }
  co_return rt::WaitStatus::ready;
}

asio::awaitable<FlushStatus> FlushWait::wait() {
  for (;;) {
    if (const std::optional<FlushStatus> status = poll()) co_return *status;
    if (co_await answered() == rt::WaitStatus::cancelled) {
      const auto outbox = outbox_.lock();
      const FlushStatus now = outbox ? outbox->flush_status() : FlushStatus{};
      // Unlike the deadline, a cut wait stores no answer and does not set stopped.
      co_return FlushStatus{now.settled_by_flush, now.queued, false, true};
    }
  }
}

// Shared ownership is required: weak_from_this() supplies the owner's strong reference and the
// weak one in a FlushWait.
std::shared_ptr<Outbox> Outbox::create(OutboxParts parts) { return std::make_shared<Outbox>(Made{}, std::move(parts)); }

Outbox::Outbox(Made, OutboxParts parts)
    : runtime_(std::move(parts.runtime)),
      ingest_(std::move(parts.ingest)),
      delivery_(with_port(std::move(parts.delivery))),
      file_(std::move(parts.file)),
      random_(std::move(parts.random)),
      wall_(std::move(parts.wall)),
      root_(parts.root),
      reader_(parts.reader ? std::move(parts.reader) : capped_file_reader()),
      owner_(std::move(parts.owner)) {}

bool Outbox::enqueue(OutboxEvent event) {
  if (closed_.load()) return false;
  auto id = util::ids::new_uuid_v4(*random_);
  if (!id) {
    VQ_WARN(kLogTarget, "analytics outbox: no id for a new event; it is not queued");
    return false;
  }
  std::optional<QueuedItem> item;
  if (auto* funnel = std::get_if<FunnelEvent>(&event)) {
    item.emplace(FunnelItem{wall_->now_ms(), std::move(*id), std::string(wire_name(funnel->name)),
                            std::move(funnel->device_id), std::move(funnel->app_version)});
  } else {
    DesktopEvent& health = std::get<DesktopEvent>(event);
    if (!check_cross_member(health)) {
      VQ_WARN(kLogTarget, "analytics outbox: a desktop event the shared contract refuses is not queued",
              {"event_type", health.wire_name()});
      return false;
    }
    item.emplace(HealthItem{std::move(health), std::move(*id)});
  }
  DroppedNames dropped;
  {
    StateLock state = lock_state();
    // Checked again because the outbox may have closed since the first look. close_and_flush sets
    // closed_ before it takes this lock, so no event joins the queue after the flush request is in
    // the state.
    if (closed_.load()) return false;
    state->document.queue.push_back(std::move(*item));
    trim_overflow(state->document, dropped);
    // With change and written both at 4, this makes change 5, and the file counts as behind until
    // a write reaches 5.
    state->change = saturating_add(state->change, 1);
  }
  // The names were collected under the lock and are logged after it, since the lock is not held
  // across a log call.
  log_overflow(dropped);
  wake();
  return true;
}

FlushWait Outbox::close_and_flush(rt::Duration budget) {
  if (flush_begun_.exchange(true)) return FlushWait::ready(later_status());
  closed_.store(true);
  cancel_.cancel();
  wake();
  const rt::Instant deadline = flush_deadline(runtime_.clock->now(), budget);
  auto [reply, receiver] = rt::make_oneshot<FlushStatus>();
  {
    StateLock state = lock_state();
    state->flush_request.emplace(FlushRequest{std::move(reply), deadline});
  }
  ensure_owner_started();
  // The first wake may have been used up before the request was in the state, so the owner is
  // woken again to find it.
  wake();
  // owner_ended() sets this flag before it takes the lock. If it emptied the state before the
  // request was placed, the flag is seen here; if it comes later, it drops the request itself.
  // Either way the waiter is not left to run into the deadline.
  if (owner_gone_.load()) {
    std::optional<FlushRequest> dropped;
    {
      StateLock state = lock_state();
      dropped = std::exchange(state->flush_request, std::nullopt);
    }
    dropped.reset();
    return FlushWait::ready(flush_status());
  }
  return FlushWait(deadline, std::move(receiver), weak_from_this(), runtime_.clock);
}

FlushStatus Outbox::flush_status() const {
  std::lock_guard guard(lock_);
  if (state_.final_status) return *state_.final_status;
  const bool jobs = file_jobs_->load() > 0;
  // Without a file this is false, so a queue in memory is not reported as written unless a final
  // status says so.
  const bool clean = file_ && state_.file_state == FileState::ready && state_.written >= state_.change;
  return FlushStatus{settled_by_flush_.load(), state_.document.queue.size(), !jobs && clean, jobs};
}

FlushStatus Outbox::later_status() const {
  std::lock_guard guard(lock_);
  if (state_.final_status) return *state_.final_status;
  // Stricter than flush_status(): with no job running, the flush still counts as unfinished until
  // the outbox is stopped or its owner has ended.
  const bool unfinished = file_jobs_->load() > 0 || !(stopped_.load() || owner_gone_.load());
  const bool clean = file_ && state_.file_state == FileState::ready && state_.written >= state_.change;
  return FlushStatus{settled_by_flush_.load(), state_.document.queue.size(), !unfinished && clean, unfinished};
}

std::shared_ptr<FlushHandle> Outbox::begin_flush(rt::Duration duration) {
  return std::make_shared<OutboxFlushHandle>(close_and_flush(duration));
}

void Outbox::ensure_owner_started(OwnerStartInput input) {
  // The exchange lets one of several racing callers through. Without a starter the flag stays set,
  // and later calls return here.
  if (owner_started_.exchange(true)) return;
  std::shared_ptr<Outbox> self = weak_from_this().lock();
  if (!self || !owner_) return;
  try {
    owner_(std::move(self), std::move(input));
  } catch (...) {
    // The input was moved into the failed call, so the next caller has to bring its own.
    owner_started_.store(false);
    throw;
  }
}

void Outbox::wake() {
  // Raised before the signal, so an owner woken by it reads the new generation.
  wake_generation_.fetch_add(1);
  wake_signal_.notify_one();
}

void Outbox::add_settled_by_flush(std::uint64_t n) {
  std::uint64_t now = settled_by_flush_.load();
  // A failed exchange loads the current value into now, so each retry adds n to a fresh count. A
  // plain fetch_add would wrap at the top instead of staying there.
  while (!settled_by_flush_.compare_exchange_weak(now, saturating_add(now, n))) {
  }
}

void Outbox::owner_ended() {
  // Must come before the lock: close_and_flush relies on this order when it looks at the flag
  // after placing its request.
  owner_gone_.store(true);
  std::optional<FlushRequest> dropped;
  {
    StateLock state = lock_state();
    dropped = std::exchange(state->flush_request, std::nullopt);
  }
  // Dropped here, outside the lock: the waiter sees its channel closed.
}

}  // namespace desktop_core::analytics::outbox

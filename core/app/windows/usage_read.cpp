// The dashboard's speech usage: the last answer kept for 30 s per identity, and one read of the usage service
// shared by every caller that asks while it runs. Every way out of a read publishes an answer to its waiters, by
// the read's deadline at the latest, and a read dropped for a newer identity answers its waiters unavailable.

#include <optional>
#include <utility>

#include "core/app/windows/window_state.hpp"
#include "core/log/log.hpp"
#include "core/rt/select.hpp"
#include "core/rt/watch.hpp"

namespace desktop_core::app::windows {
namespace {

const rt::PanicNote kFetchNote{kLogTarget, "the speech usage fetch panicked"};
const rt::PanicNote kReadNote{kLogTarget, "the speech usage read panicked"};

class NoUsage final : public UsageProvider {
 public:
  bool can_read() override { return false; }
  std::optional<UsageCacheKey> identity_key() override { return std::nullopt; }
  asio::awaitable<UsageAnswer> read(UsageCacheKey) override { co_return UsageAnswer::unavailable(); }
};

// Cuts a task when the scope ends; nothing once the task has ended.
class CutOnExit {
 public:
  explicit CutOnExit(rt::AbortHandle task) : task_(std::move(task)) {}
  CutOnExit(const CutOnExit&) = delete;
  CutOnExit& operator=(const CutOnExit&) = delete;
  ~CutOnExit() { task_.abort(); }

 private:
  rt::AbortHandle task_;
};

}  // namespace

std::shared_ptr<UsageProvider> UsageProvider::null_object() { return util::service::shared_null<UsageProvider, NoUsage>(); }

// One read in flight: its key and generation, its deadline, and the slot its waiters read.
struct WindowState::UsageFetch {
  UsageFetch(UsageCacheKey for_key, std::uint64_t number, rt::Instant until)
      : key(std::move(for_key)), generation(number), deadline(until) {}
  // Publishes the first answer only.
  void publish(const UsageAnswer& answer) {
    slot.send_if_modified([&](std::optional<UsageAnswer>& value) {
      if (value) return false;
      value = answer;
      return true;
    });
  }

  const UsageCacheKey key;
  const std::uint64_t generation;
  const rt::Instant deadline;
  rt::WatchSender<std::optional<UsageAnswer>> slot = rt::make_watch<std::optional<UsageAnswer>>(std::nullopt).first;
  rt::AbortHandle task;  // guarded by the usage mutex
  bool dropped = false;  // guarded by the usage mutex
};

asio::awaitable<UsageAnswer> WindowState::fetch_stt_usage() {
  const auto self = shared_from_this();
  if (!in_.usage->can_read()) co_return UsageAnswer::unavailable();
  const std::optional<UsageCacheKey> key = in_.usage->identity_key();
  if (!key) co_return UsageAnswer::unavailable();
  const rt::Instant now = in_.clock->now();

  std::optional<UsageAnswer> answered;
  std::shared_ptr<UsageFetch> joined;
  std::shared_ptr<UsageFetch> started;
  std::shared_ptr<UsageFetch> dropped;
  rt::AbortHandle dropped_task;
  {
    std::lock_guard guard(usage_mutex_);
    if (usage_cached_) {
      if (usage_cached_->key == *key && now < rt::saturating_add(usage_cached_->at, kUsageFreshFor)) {
        answered = usage_cached_->answer;
      } else if (usage_cached_->key.newer_than(*key)) {
        answered = UsageAnswer::unavailable();
      } else {
        usage_cached_.reset();
      }
    }
    if (!answered && usage_fetch_) {
      if (usage_fetch_->key == *key) {
        joined = usage_fetch_;
      } else if (usage_fetch_->key.newer_than(*key)) {
        answered = UsageAnswer::unavailable();
      } else {
        dropped = std::exchange(usage_fetch_, nullptr);
        dropped->dropped = true;
        dropped_task = dropped->task;
      }
    }
    if (!answered && !joined) {
      started = std::make_shared<UsageFetch>(*key, usage_generation_++, rt::deadline_after(now, kUsageReadDeadline));
      usage_fetch_ = started;
      joined = started;
    }
  }
  if (answered) co_return *answered;
  if (dropped) {
    dropped->publish(UsageAnswer::unavailable());
    dropped_task.abort();
  }
  // Subscribed before the read can publish, so that no answer is missed.
  rt::WatchReceiver<std::optional<UsageAnswer>> slot = joined->slot.subscribe();
  if (started) {
    auto fetching = run_usage_fetch(started, self);
    auto task = rt::spawn(in_.runtime.executor, std::move(fetching), kFetchNote);
    bool cut = false;
    {
      std::lock_guard guard(usage_mutex_);
      started->task = task.abort_handle();
      cut = started->dropped;
    }
    // Dropped for a newer identity before its handle was kept: the dropper could not cut it.
    if (cut) task.abort();
  }

  auto has_answer = [](const std::optional<UsageAnswer>& value) { return value.has_value(); };
  auto waiting = slot.wait_for(has_answer);
  const rt::WaitStatus status = co_await std::move(waiting);
  if (status != rt::WaitStatus::ready) co_return UsageAnswer::unavailable();
  co_return slot.get().value_or(UsageAnswer::unavailable());
}

asio::awaitable<void> WindowState::run_usage_fetch(std::shared_ptr<UsageFetch> fetch,
                                                   [[maybe_unused]] std::shared_ptr<WindowState> self) {
  // Settles the fetch on every way out: with nothing (unavailable) when the read panicked, passed its deadline,
  // or this task was cut.
  struct Settle {
    WindowState& state;
    UsageFetch& fetch;
    bool done = false;
    ~Settle() {
      if (!done) state.settle_usage_fetch(fetch, std::nullopt);
    }
  } settle{*this, *fetch};

  auto read = in_.usage->read(fetch->key);
  auto reading = rt::spawn(in_.runtime.executor, std::move(read), kReadNote);
  // A read that outlives its deadline, or this task, is cut; it is not waited for.
  const CutOnExit cut(reading.abort_handle());
  auto finished = reading.wait();
  auto deadline = in_.clock->sleep_until(fetch->deadline);
  const auto won = co_await rt::select_biased(std::move(finished), std::move(deadline));
  std::optional<UsageAnswer> answer;
  if (won.index() == 0) {
    auto end = reading.take();
    if (end && end->has_value()) answer = std::move(**end);
  }
  settle.done = true;
  settle_usage_fetch(*fetch, std::move(answer));
}

void WindowState::settle_usage_fetch(UsageFetch& fetch, std::optional<UsageAnswer> answer) {
  {
    std::lock_guard guard(usage_mutex_);
    if (usage_fetch_ && usage_fetch_->generation == fetch.generation) {
      // Only what the read answered is kept; a read that gave nothing is tried again by the next call.
      if (answer) usage_cached_ = CachedUsage{fetch.key, *answer, in_.clock->now()};
      usage_fetch_.reset();
    }
  }
  fetch.publish(answer.value_or(UsageAnswer::unavailable()));
}

}  // namespace desktop_core::app::windows

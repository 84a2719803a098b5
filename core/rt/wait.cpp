#include "core/rt/wait.hpp"

#include <list>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace desktop_core::rt {

std::string_view display(WaitStatus status) {
  switch (status) {
    case WaitStatus::ready:
      return "ready";
    case WaitStatus::closed:
      return "closed";
    case WaitStatus::cancelled:
      return "cancelled";
  }
  return "cancelled";
}

std::string_view display(TaskEnd end) {
  switch (end) {
    case TaskEnd::panicked:
      return "task panicked";
    case TaskEnd::cancelled:
      return "task was cancelled";
  }
  return "task was cancelled";
}

namespace detail {
namespace {

using Handler = asio::any_completion_handler<void(WaitStatus)>;

class PendingWaits;

struct Op {
  std::function<bool()> ready;
  Handler handler;
  asio::any_io_executor executor;  // the waiting coroutine's, where it resumes
  std::list<std::shared_ptr<Op>>::iterator position;
  bool listed = false;  // guarded by the list's lock
  PendingWaits* registry = nullptr;
  std::weak_ptr<void> list;  // the WaitList::State it waits in
};

// Resumes a waiter. A named move-only type: Asio's type-erased handler would take a lambda holding it for
// copyable and wrap itself without end.
struct Resume {
  Resume(Handler h, WaitStatus s) : handler(std::move(h)), status(s) {}
  Resume(Resume&&) noexcept = default;
  Resume(const Resume&) = delete;
  void operator()() { std::move(handler)(status); }
  Handler handler;
  WaitStatus status;
};

// Called under the list's lock, so that the context's shutdown (which takes the same lock to drop the op) either
// finds the op still listed or sees it posted while the context is still alive. The op itself, with what its
// condition holds, is let go after the lock.
void post_completion(const std::shared_ptr<Op>& op, WaitStatus status) {
  if (!op->handler) return;
  // Resume through the waiter's own executor (its strand, when it has one), never inside the waking call.
  asio::post(op->executor, Resume(std::move(op->handler), status));
}

}  // namespace

struct WaitList::State {
  mutable std::mutex lock;
  std::list<std::shared_ptr<Op>> waiters;

  // Under `lock`. Unlists the op; the caller completes or drops it after unlocking, so that nothing the op holds
  // is destroyed under the lock.
  std::shared_ptr<Op> unlist(std::shared_ptr<Op> op);
};

namespace {

// Every op still waiting in some list, per execution context, so that the context's destruction can drop their
// handlers (and with them the suspended coroutine frames, which would otherwise keep each other alive).
class PendingWaits final : public asio::execution_context::service {
 public:
  using key_type = PendingWaits;
  static inline asio::execution_context::id id;

  explicit PendingWaits(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<Op>& op) {
    std::lock_guard guard(lock_);
    ops_.insert(op);
  }
  void remove(const std::shared_ptr<Op>& op) {
    std::lock_guard guard(lock_);
    ops_.erase(op);
  }

 private:
  void shutdown() override {
    std::unordered_set<std::shared_ptr<Op>> ops;
    {
      std::lock_guard guard(lock_);
      ops.swap(ops_);
    }
    for (const auto& op : ops) {
      auto list = std::static_pointer_cast<WaitList::State>(op->list.lock());
      if (!list) continue;
      std::lock_guard guard(list->lock);
      if (op->listed) list->unlist(op);
    }
    // Destroying the handlers destroys the waiting coroutines, outside every lock.
    for (const auto& op : ops) {
      op->ready = nullptr;
      Handler dropped = std::move(op->handler);
    }
  }

  std::mutex lock_;
  std::unordered_set<std::shared_ptr<Op>> ops_;
};

}  // namespace

std::shared_ptr<Op> WaitList::State::unlist(std::shared_ptr<Op> op) {
  waiters.erase(op->position);
  op->listed = false;
  if (op->registry) op->registry->remove(op);
  return op;
}

WaitList::WaitList() : state_(std::make_shared<State>()) {}

WaitList::~WaitList() {
  // Waiters hold their owner alive while they wait, so a list dies only without them; drop any that remain.
  std::vector<std::shared_ptr<Op>> dropped;
  {
    std::lock_guard guard(state_->lock);
    while (!state_->waiters.empty()) {
      dropped.push_back(state_->unlist(state_->waiters.front()));
      post_completion(dropped.back(), WaitStatus::cancelled);
    }
  }
}

namespace {

// Puts the awaiting coroutine on the list. A named type rather than a lambda: the list and the condition travel
// as arguments, never as captures of coroutine locals.
struct StartWait {
  template <class CompletionHandler>
  void operator()(CompletionHandler handler, std::shared_ptr<WaitList::State> state,
                  std::function<bool()> ready) const {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    // The type-erased handler takes over the awaiting coroutine's cancellation slot; ours goes into its own.
    Handler erased(std::move(handler));
    auto slot = erased.get_cancellation_slot();
    auto op = std::make_shared<Op>();
    std::lock_guard guard(state->lock);
    if (ready()) {
      asio::post(executor, Resume(std::move(erased), WaitStatus::ready));
      return;
    }
    op->ready = std::move(ready);
    op->list = state;
    op->registry = &asio::use_service<PendingWaits>(asio::query(executor, asio::execution::context));
    op->registry->add(op);
    if (slot.is_connected()) {
      std::weak_ptr<WaitList::State> weak_state = state;
      std::weak_ptr<Op> weak_op = op;
      slot.assign([weak_state, weak_op](asio::cancellation_type) {
        auto list = weak_state.lock();
        auto target = weak_op.lock();
        if (!list || !target) return;
        std::lock_guard guard(list->lock);
        if (!target->listed) return;
        list->unlist(target);
        post_completion(target, WaitStatus::cancelled);
      });
    }
    op->executor = executor;
    // Swapped in: this Asio version's move assignment of the type-erased handler wraps it in itself.
    op->handler.swap(erased);
    state->waiters.push_back(op);
    op->position = std::prev(state->waiters.end());
    op->listed = true;
  }
};

asio::awaitable<WaitStatus> start_wait(std::shared_ptr<WaitList::State> state, std::function<bool()> ready) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(WaitStatus)>(StartWait{}, asio::use_awaitable,
                                                                               std::move(state), std::move(ready));
}

}  // namespace

asio::awaitable<WaitStatus> WaitList::wait(std::function<bool()> ready) {
  {
    std::lock_guard guard(state_->lock);
    if (ready()) co_return WaitStatus::ready;
  }
  co_return co_await start_wait(state_, std::move(ready));
}

void WaitList::wake_all() {
  std::vector<std::shared_ptr<Op>> woken;
  {
    std::lock_guard guard(state_->lock);
    for (auto it = state_->waiters.begin(); it != state_->waiters.end();) {
      auto op = *it++;
      if (op->ready && op->ready()) {
        woken.push_back(state_->unlist(op));
        post_completion(op, WaitStatus::ready);
      }
    }
  }
}

void WaitList::wake_one_or(const std::function<void()>& otherwise) {
  std::shared_ptr<Op> woken;
  {
    std::lock_guard guard(state_->lock);
    if (state_->waiters.empty()) {
      otherwise();
      return;
    }
    woken = state_->unlist(state_->waiters.front());
    post_completion(woken, WaitStatus::ready);
  }
}

void WaitList::release_all() {
  std::vector<std::shared_ptr<Op>> woken;
  {
    std::lock_guard guard(state_->lock);
    while (!state_->waiters.empty()) {
      woken.push_back(state_->unlist(state_->waiters.front()));
      post_completion(woken.back(), WaitStatus::ready);
    }
  }
}

void WaitList::with_lock(const std::function<void()>& fn) {
  std::lock_guard guard(state_->lock);
  fn();
}

std::size_t WaitList::waiting() const {
  std::lock_guard guard(state_->lock);
  return state_->waiters.size();
}

}  // namespace detail
}  // namespace desktop_core::rt

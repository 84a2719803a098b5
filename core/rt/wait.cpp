#include "core/rt/wait.hpp"

#include <list>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/strand.hpp>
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

// Called under the list's lock and its context's registry lock once the op is unlisted, so that the context's
// shutdown waits for the post. The executor goes with the post: an op let go after the locks may outlive its
// context, and a strand's executor must not.
void post_completion(const std::shared_ptr<Op>& op, WaitStatus status) {
  asio::any_io_executor executor = std::move(op->executor);
  op->executor = nullptr;
  if (!op->handler) return;
  // Resume through the waiter's own executor (its strand, when it has one), never inside the waking call.
  asio::post(executor, Resume(std::move(op->handler), status));
}

}  // namespace

struct WaitList::State {
  mutable std::mutex lock;
  std::list<std::shared_ptr<Op>> waiters;

  // Under `lock`. Unlists the op; the caller completes or drops it after unlocking, so that nothing the op holds
  // is destroyed under the lock.
  std::shared_ptr<Op> unlist(std::shared_ptr<Op> op);
  // Under `lock`. Unlists the op and posts its completion, unless its context is shutting down: the op then stays
  // listed for the context's shutdown, which drops it while the context is still alive. Answers whether it did.
  bool complete(const std::shared_ptr<Op>& op, WaitStatus status);
};

namespace {

// Every op still waiting in some list, per execution context, so that the context's destruction can drop their
// handlers (and with them the suspended coroutine frames, which would otherwise keep each other alive).
class PendingWaits final : public asio::execution_context::service {
 public:
  using key_type = PendingWaits;
  static inline asio::execution_context::id id;

  // The strands' service is made first, so that this one, newer, is shut down before it: a completion posted to a
  // strand is then never posted to one that is shut down, which would destroy the waiter inside the post.
  explicit PendingWaits(asio::execution_context& context) : asio::execution_context::service(context) {
    asio::use_service<asio::detail::strand_executor_service>(context);
  }

  void add(const std::shared_ptr<Op>& op) {
    std::lock_guard guard(lock_);
    ops_.insert(op);
  }
  // Runs `post` for the op unless the context's shutdown has begun (the shutdown owns the op then), under this
  // lock, so that the shutdown begins only once no post into the context is under way. Answers whether it ran.
  template <class Post>
  bool complete(const std::shared_ptr<Op>& op, Post&& post) {
    std::lock_guard guard(lock_);
    if (closing_) return false;
    ops_.erase(op);
    post();
    return true;
  }

 private:
  void shutdown() override {
    std::unordered_set<std::shared_ptr<Op>> ops;
    {
      std::lock_guard guard(lock_);
      closing_ = true;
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
      op->executor = nullptr;
    }
  }

  std::mutex lock_;
  bool closing_ = false;
  std::unordered_set<std::shared_ptr<Op>> ops_;
};

}  // namespace

std::shared_ptr<Op> WaitList::State::unlist(std::shared_ptr<Op> op) {
  waiters.erase(op->position);
  op->listed = false;
  return op;
}

bool WaitList::State::complete(const std::shared_ptr<Op>& op, WaitStatus status) {
  auto post = [&] {
    unlist(op);
    post_completion(op, status);
  };
  if (op->registry) return op->registry->complete(op, post);
  post();
  return true;
}

WaitList::WaitList() : state_(std::make_shared<State>()) {}

WaitList::~WaitList() {
  // Waiters hold their owner alive while they wait, so a list dies only without them; drop any that remain.
  std::vector<std::shared_ptr<Op>> dropped;
  {
    std::lock_guard guard(state_->lock);
    while (!state_->waiters.empty()) {
      std::shared_ptr<Op> op = state_->waiters.front();
      // A context shutting down holds the op and drops it itself.
      if (!state_->complete(op, WaitStatus::cancelled)) state_->unlist(op);
      dropped.push_back(std::move(op));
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
        list->complete(target, WaitStatus::cancelled);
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
      if (op->ready && op->ready() && state_->complete(op, WaitStatus::ready)) woken.push_back(std::move(op));
    }
  }
}

void WaitList::wake_one_or(const std::function<void()>& otherwise) {
  std::shared_ptr<Op> woken;
  {
    std::lock_guard guard(state_->lock);
    for (auto it = state_->waiters.begin(); it != state_->waiters.end();) {
      auto op = *it++;
      if (state_->complete(op, WaitStatus::ready)) {
        woken = std::move(op);
        return;
      }
    }
    otherwise();
  }
}

void WaitList::release_all() {
  std::vector<std::shared_ptr<Op>> woken;
  {
    std::lock_guard guard(state_->lock);
    for (auto it = state_->waiters.begin(); it != state_->waiters.end();) {
      auto op = *it++;
      if (state_->complete(op, WaitStatus::ready)) woken.push_back(std::move(op));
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

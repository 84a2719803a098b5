/*
 * Implements cancellation as a tree of shared states linked by weak pointers in both directions,
 * so the links keep no token alive. Cancelling sets the flag and collects live children and
 * callbacks under the state's lock, then wakes waiters, runs callbacks and descends into the
 * children with the lock released.
 */
#include "core/rt/cancel.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <vector>

namespace desktop_core::rt {

struct CancelToken::Registration::Entry {
  std::mutex lock;  // guards fn
  std::function<void()> fn;
};

struct CancelToken::State {
  std::mutex lock;  // guards children and callbacks
  std::atomic<bool> cancelled{false};
  std::weak_ptr<State> parent;
  std::list<std::weak_ptr<State>> children;
  std::list<std::weak_ptr<Registration::Entry>> callbacks;
  detail::WaitList waiters;
  std::list<std::weak_ptr<State>>::iterator in_parent;

  // Unlinks from the parent in constant time through the stored iterator; a state made from a
  // cancelled token has no parent and skips this.
  ~State() {
    if (auto up = parent.lock()) {
      std::lock_guard guard(up->lock);
      up->children.erase(in_parent);
    }
  }
};

namespace {

// Moves the callback out under the lock, so it runs at most once, and calls it unlocked, so it may
// reset its own registration without deadlock.
void run_entry(const std::shared_ptr<CancelToken::Registration::Entry>& entry) {
  std::function<void()> fn;
  {
    std::lock_guard guard(entry->lock);
    fn = std::exchange(entry->fn, nullptr);
  }
  if (fn) fn();
}

void cancel_state(const std::shared_ptr<CancelToken::State>& state) {
  // Declared outside the locked block: releasing the last reference to a child runs ~State, which
  // takes this same lock.
  std::vector<std::shared_ptr<CancelToken::State>> children;
  std::vector<std::shared_ptr<CancelToken::Registration::Entry>> callbacks;
  {
    std::lock_guard guard(state->lock);
    // Set under the lock that child() and on_cancel() hold for their check, so a newcomer is
    // either in the lists below or sees the flag.
    if (state->cancelled.exchange(true)) return;
    for (auto& weak : state->children)
      if (auto child = weak.lock()) children.push_back(std::move(child));
    for (auto& weak : state->callbacks)
      if (auto entry = weak.lock()) callbacks.push_back(std::move(entry));
    state->callbacks.clear();
  }
  state->waiters.wake_all();
  for (const auto& entry : callbacks) run_entry(entry);
  for (const auto& child : children) cancel_state(child);
}

}  // namespace

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  auto child = std::make_shared<State>();
  bool cancelled_already = false;
  {
    std::lock_guard guard(state_->lock);
    cancelled_already = state_->cancelled.load();
    if (!cancelled_already) {
      child->parent = state_;
      state_->children.push_back(child);
      child->in_parent = std::prev(state_->children.end());
    }
  }
  if (cancelled_already) child->cancelled.store(true);
  return CancelToken(std::move(child));
}

void CancelToken::cancel() const { cancel_state(state_); }

bool CancelToken::is_cancelled() const { return state_->cancelled.load(); }

asio::awaitable<WaitStatus> CancelToken::cancelled() const {
  auto state = state_;
  std::function<bool()> is_cancelled = [state] { return state->cancelled.load(); };
  co_return co_await state->waiters.wait(std::move(is_cancelled));
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> fn) const {
  Registration registration;
  auto entry = std::make_shared<Registration::Entry>();
  entry->fn = std::move(fn);
  bool run_now = false;
  {
    std::lock_guard guard(state_->lock);
    if (state_->cancelled.load()) {
      run_now = true;
    } else {
      // Drops entries whose registrations are gone, so a long-lived token's list does not keep
      // growing.
      std::erase_if(state_->callbacks, [](const auto& weak) { return weak.expired(); });
      state_->callbacks.push_back(entry);
    }
  }
  if (run_now) run_entry(entry);
  registration.entry_ = std::move(entry);
  return registration;
}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

CancelToken::Registration::~Registration() { reset(); }

void CancelToken::Registration::reset() {
  if (!entry_) return;
  {
    std::lock_guard guard(entry_->lock);
    // Cancellation may already hold its own reference to the entry, so dropping ours alone would
    // not stop the callback.
    entry_->fn = nullptr;
  }
  entry_.reset();
}

}  // namespace desktop_core::rt

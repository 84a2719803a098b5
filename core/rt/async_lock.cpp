#include "core/rt/async_lock.hpp"

namespace desktop_core::rt {

AsyncLock::Guard::~Guard() {
  if (permit_) permit_->notify_one();
}

AsyncLock::AsyncLock() : permit_(std::make_shared<Notify>()) { permit_->notify_one(); }

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
  if (!permit_->try_take_permit()) return std::nullopt;
  return Guard(permit_);
}

asio::awaitable<std::optional<AsyncLock::Guard>> AsyncLock::lock() {
  // Held by this frame, so that a guard handed over while the lock object goes still has its permit.
  const std::shared_ptr<Notify> permit = permit_;
  const WaitStatus status = co_await permit->notified();
  if (status != WaitStatus::ready) co_return std::nullopt;
  co_return Guard(permit);
}

}  // namespace desktop_core::rt

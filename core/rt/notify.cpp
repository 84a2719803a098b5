/*
 * The permit is read and written only in callbacks handed to the wait list, whose lock guards it.
 */
#include "core/rt/notify.hpp"

namespace desktop_core::rt {

void Notify::notify_one() {
  waiters_.wake_one_or([this] { permit_ = true; });
}

void Notify::notify_waiters() { waiters_.release_all(); }

asio::awaitable<WaitStatus> Notify::notified() {
  // Reading the permit also clears it, so one permit ends one wait.
  std::function<bool()> take_permit = [this] { return std::exchange(permit_, false); };
  co_return co_await waiters_.wait(std::move(take_permit));
}

bool Notify::try_take_permit() {
  bool taken = false;
  waiters_.with_lock([&] { taken = std::exchange(permit_, false); });
  return taken;
}

}  // namespace desktop_core::rt

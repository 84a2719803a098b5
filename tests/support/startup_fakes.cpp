/*
 * Records what the code under test asks of the updater host, under one mutex, and completes
 * without waiting on a timer or real work.
 */
#include "tests/support/startup_fakes.hpp"

namespace vq_test {

boost::asio::awaitable<desktop_core::app::shutdown::DrainOutcome> StartupUpdaterHost::drain(
    desktop_core::rt::Duration share) {
  {
    std::lock_guard guard(lock);
    drains.push_back(share);
  }
  co_return desktop_core::app::shutdown::DrainOutcome::drained;
}

boost::asio::awaitable<void> StartupUpdaterHost::sweep_at_start() {
  // Counted when the coroutine is awaited, not when it is called. No co_await follows, so the
  // mutex is not held across a suspension.
  std::lock_guard guard(lock);
  ++sweeps;
  co_return;
}

boost::asio::awaitable<void> StartupUpdaterHost::sweep(std::uint8_t) { co_return; }

void StartupUpdaterHost::bind(desktop_core::app::assembly::UpdaterBinding binding) {
  std::lock_guard guard(lock);
  bindings.push_back(std::move(binding));
}

boost::asio::awaitable<std::uint8_t> PlainRunner::start(std::shared_ptr<desktop_core::app::lifecycle::ClosingFlags>,
                                                        std::optional<desktop_core::app::lifecycle::CleanExitMark> mark,
                                                        desktop_core::rt::Duration) {
  ++*starts_;
  // A mark, when given, is awaited to its end before exit code 0 is returned.
  if (mark) co_await std::move(*mark);
  co_return 0;
}

}  // namespace vq_test

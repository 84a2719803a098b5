/*
 * Test doubles for the shell wiring: an outbox writer that logs its events under a mutex, and a
 * port check that answers at once.
 */
#include "tests/support/wiring_fakes.hpp"

namespace vq_test {

velquarin_desktop_lib::wiring::RootOutboxWriter RecordingOutbox::writer() {
  // The writer captures this, so the RecordingOutbox must outlive it.
  return [this](const std::filesystem::path&, const velquarin_desktop_lib::wiring::FailedStartEvent& event) {
    if (gate) gate->wait();
    {
      std::lock_guard guard(mutex_);
      events_.push_back(event);
    }
    // The event is already recorded when this throws.
    if (panic) throw std::runtime_error("outbox");
    return code;
  };
}

std::vector<velquarin_desktop_lib::wiring::FailedStartEvent> RecordingOutbox::events() const {
  std::lock_guard guard(mutex_);
  return events_;
}

}  // namespace vq_test

namespace vq_test {

boost::asio::awaitable<std::optional<desktop_core::worker::supervisor::port::PortCheck>> FreePortProbe::check(
    desktop_core::rt::CancelToken) {
  co_return desktop_core::worker::supervisor::port::PortCheck::free;
}

}  // namespace vq_test

#include "tests/support/wiring_fakes.hpp"

namespace vq_test {

velquarin_desktop_lib::wiring::RootOutboxWriter RecordingOutbox::writer() {
  return [this](const std::filesystem::path&, const velquarin_desktop_lib::wiring::FailedStartEvent& event) {
    if (gate) gate->wait();
    {
      std::lock_guard guard(mutex_);
      events_.push_back(event);
    }
    if (panic) throw std::runtime_error("outbox");
    return code;
  };
}

std::vector<velquarin_desktop_lib::wiring::FailedStartEvent> RecordingOutbox::events() const {
  std::lock_guard guard(mutex_);
  return events_;
}

}  // namespace vq_test

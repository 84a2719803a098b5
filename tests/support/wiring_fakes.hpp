#pragma once

// Fakes for the shell wiring: a root outbox writer that records the failed-start events it is given and answers
// as scripted, optionally held at a gate (io_drive.hpp) so that the record runs on until the test opens it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "shell/wiring/failed_start.hpp"
#include "tests/support/io_drive.hpp"

namespace vq_test {

// Records the events; answers `code`, throws when `panic`, and first waits at `gate` when one is set.
class RecordingOutbox {
 public:
  velquarin_desktop_lib::wiring::RootOutboxWriter writer();
  std::vector<velquarin_desktop_lib::wiring::FailedStartEvent> events() const;

  std::uint8_t code = 2;
  bool panic = false;
  Gate* gate = nullptr;

 private:
  mutable std::mutex mutex_;
  std::vector<velquarin_desktop_lib::wiring::FailedStartEvent> events_;
};

}  // namespace vq_test

#include <boost/asio/awaitable.hpp>

#include "core/worker/supervisor/port.hpp"

namespace vq_test {

// A port check that always finds the worker's port free, so that tests never depend on 127.0.0.1:18900.
class FreePortProbe final : public desktop_core::worker::supervisor::port::PortProbe {
 public:
  boost::asio::awaitable<std::optional<desktop_core::worker::supervisor::port::PortCheck>> check(
      desktop_core::rt::CancelToken) override;
};

}  // namespace vq_test

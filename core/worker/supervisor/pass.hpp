#pragma once

// The pass of one batch of a worker's control messages: bridge messages to their routes, presence and setup
// progress of the live generation into the supervisor's watches, hook queue and stored setup progress.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/ipc/dispatch.hpp"
#include "core/json/value.hpp"
#include "core/worker/supervisor/port.hpp"
#include "core/worker/supervisor/supervisor.hpp"

namespace desktop_core::worker::supervisor::pass {

inline constexpr std::string_view kLogTarget = "desktop_core::worker::supervisor::pass";

using port::port_free;

// extensionConnected, sttConfigured, meetJoined, firstSubtitle: 1 true, 0 false, 2 absent.
using SetupFlags = std::array<std::uint8_t, 4>;

struct PassResult {
  std::optional<SetupFlags> setup;  // the batch's merged setup-progress report
};

// Dispatches every message of `batch` in order. `live` is true for batches of the running and stopping phases;
// presence and setup progress count only then, and only while the link of `generation` is open.
PassResult pass_batch(std::vector<json::Value> batch, bool live, Supervisor& supervisor, std::uint64_t generation,
                      ipc::dispatch::Dispatcher& dispatcher);

// Merges the report into the stored setup progress on the blocking pool and queues setup_progress when the
// stored record changed.
boost::asio::awaitable<void> store_setup_progress(std::shared_ptr<Supervisor> supervisor, SetupFlags flags);

}  // namespace desktop_core::worker::supervisor::pass

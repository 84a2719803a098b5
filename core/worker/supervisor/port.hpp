#pragma once

// The check that the worker's port is free before a spawn: 127.0.0.1:18900 is bound as a server would bind it
// and closed at once. Replaceable, so that tests and builds can plug in their own check.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/rt/blocking.hpp"
#include "core/rt/cancel.hpp"

namespace desktop_core::worker::supervisor::port {

inline constexpr std::string_view kLogTarget = "desktop_core::worker::supervisor::port";

enum class PortCheck : std::uint8_t {
  free = 0,        // spawn
  in_use = 1,      // error port_in_use, no spawn
  unfinished = 2,  // the check's job failed: spawn anyway
};

class PortProbe {
 public:
  virtual ~PortProbe() = default;
  // Checks the port for one generation; none when `generation` is cancelled before the check ends.
  virtual boost::asio::awaitable<std::optional<PortCheck>> check(rt::CancelToken generation) = 0;
};

// Binds a TCP listener to 127.0.0.1:`port` with SO_REUSEADDR (so that connections of a killed worker still in
// TIME_WAIT do not count, while a live listener does) and closes it. True when the bind succeeded; any failure
// counts as in use. Blocking.
bool port_free(std::uint16_t port);

// The default check: one at a time (an async lock shared by its checks), port_free on the blocking pool, raced
// against the generation's cancellation.
std::shared_ptr<PortProbe> default_port_probe(rt::BlockingPool* blocking, std::uint16_t port);

}  // namespace desktop_core::worker::supervisor::port

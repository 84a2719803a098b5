#pragma once

// What the exit needs of the bridge scope: the drain of the bridge services. Declared with the bridges, so that
// the bridge scope implements it without knowing the exit; the app's shutdown calls it.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/rt/deadline.hpp"

namespace desktop_core::bridge::scope {

struct ServicesDrain {
  bool timed_out = false;
  std::uint64_t pending = 0;  // bridge tasks still pending when it timed out
};

// The bridge scope's service drain.
class BridgeScopePort {
 public:
  virtual ~BridgeScopePort() = default;
  // Drains the bridge services within `services_share`.
  virtual boost::asio::awaitable<ServicesDrain> drain_bridge_services(rt::Duration services_share) = 0;
  // No bridges: drained at once.
  static std::shared_ptr<BridgeScopePort> null_object();
};

}  // namespace desktop_core::bridge::scope

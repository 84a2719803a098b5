/*
 * Supplies the scope used when there are no bridges: its drain ends without waiting and reports no
 * timeout and nothing pending.
 */
#include "core/bridge/scope/port.hpp"

#include "core/util/service.hpp"

namespace desktop_core::bridge::scope {
namespace {

class NullBridgeScope final : public BridgeScopePort {
 public:
  boost::asio::awaitable<ServicesDrain> drain_bridge_services(rt::Duration) override { co_return ServicesDrain{}; }
};

}  // namespace

std::shared_ptr<BridgeScopePort> BridgeScopePort::null_object() {
  return util::service::shared_null<BridgeScopePort, NullBridgeScope>();
}

}  // namespace desktop_core::bridge::scope

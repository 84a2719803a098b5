/*
 * Supplies the do-nothing bridge set that null_object hands out and the base class's default usage
 * answer, so a caller can attach, drain and ask for usage without first checking whether bridges
 * exist.
 */
#include "core/bridge/bridges/bridge_set.hpp"

namespace desktop_core::bridge::bridges {
namespace {

class NullBridgeSet final : public BridgeSet {
 public:
  void attach(std::shared_ptr<ipc::transport::Transport>) override {}
  boost::asio::awaitable<scope::ServicesDrain> drain_bridge_services(rt::Duration) override {
    co_return scope::ServicesDrain{};
  }
};

}  // namespace

boost::asio::awaitable<ui::UsageAnswer> BridgeSet::read_usage(rt::Instant) {
  co_return ui::UsageAnswer::unavailable();
}

std::shared_ptr<BridgeSet> BridgeSet::null_object() {
  return util::service::shared_null<BridgeSet, NullBridgeSet>();
}

}  // namespace desktop_core::bridge::bridges

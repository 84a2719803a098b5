/*
 * Answers the window state's usage questions from the bridge set. The factory replaces a missing
 * set or clock with a default, so the provider uses both without null tests, and its members are
 * const after construction.
 */
#include "core/app/assembly/usage_provider.hpp"

#include <optional>
#include <utility>

#include "core/rt/deadline.hpp"

namespace desktop_core::app::assembly {

namespace {

class BridgeUsage final : public windows::UsageProvider {
 public:
  BridgeUsage(std::shared_ptr<bridge::bridges::BridgeSet> set, std::string device_id, std::shared_ptr<rt::Clock> clock)
      : set_(std::move(set)), device_id_(std::move(device_id)), clock_(std::move(clock)) {}

  bool can_read() override { return set_->can_read_usage(); }
  std::optional<windows::UsageCacheKey> identity_key() override {
    if (device_id_.empty()) return std::nullopt;
    return windows::UsageCacheKey{device_id_, 0, 0};
  }
  // The key is not looked at, because the provider serves only the device id it was built with.
  // The deadline is set when read is called, not when its answer is awaited: a call at 100 s gets
  // 105 s.
  asio::awaitable<windows::UsageAnswer> read(windows::UsageCacheKey) override {
    return set_->read_usage(rt::saturating_add(clock_->now(), windows::kUsageReadDeadline));
  }

 private:
  const std::shared_ptr<bridge::bridges::BridgeSet> set_;
  const std::string device_id_;
  const std::shared_ptr<rt::Clock> clock_;
};

}  // namespace

std::shared_ptr<windows::UsageProvider> bridge_usage_provider(std::shared_ptr<bridge::bridges::BridgeSet> set,
                                                              std::string device_id, std::shared_ptr<rt::Clock> clock) {
  if (!set) set = bridge::bridges::BridgeSet::null_object();
  if (!clock) clock = rt::steady_clock();
  return std::make_shared<BridgeUsage>(std::move(set), std::move(device_id), std::move(clock));
}

}  // namespace desktop_core::app::assembly

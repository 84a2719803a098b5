#include "core/analytics/flush.hpp"

#include "core/util/service.hpp"

namespace desktop_core::analytics {
namespace {

class NullAnalyticsPort final : public AnalyticsPort {
 public:
  asio::awaitable<FlushOutcome> flush_outbox(rt::Duration) override { co_return FlushOutcome::flushed; }
};

}  // namespace

std::shared_ptr<AnalyticsPort> AnalyticsPort::null_object() {
  return util::service::shared_null<AnalyticsPort, NullAnalyticsPort>();
}

}  // namespace desktop_core::analytics

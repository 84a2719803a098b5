#include "core/analytics/port.hpp"

#include "core/util/service.hpp"

namespace desktop_core::analytics {

namespace {

// Accepts every call and delivers nothing; the two null clients differ only in their answers to is_unavailable
// and to a clean-up report.
template <bool kUnavailable>
class NullClient final : public AnalyticsPort {
 public:
  void record_funnel(funnel::FunnelEvent) override {}
  asio::awaitable<outbox::FlushStatus> flush_at_exit(rt::Duration) override { co_return outbox::FlushStatus{}; }
  void begin(TeardownRegistry&, Device, StartFacts, std::optional<MigrationActivation>) override {}
  void report_worker_error(WorkerErrorCode) override {}
  void report_update_refusal(std::string_view, std::string_view, UpdateFailureCode) override {}
  bool has_begun() const override { return false; }
  bool is_null() const override { return true; }
  bool is_unavailable() const override { return kUnavailable; }
  std::uint8_t report_electron_cleanup(const CleanupReport&) override { return kUnavailable ? 0 : 2; }
};

}  // namespace

std::shared_ptr<AnalyticsPort> AnalyticsPort::null_object() {
  return util::service::shared_null<AnalyticsPort, NullClient<false>>();
}

std::shared_ptr<AnalyticsPort> AnalyticsPort::unavailable() {
  return util::service::shared_null<AnalyticsPort, NullClient<true>>();
}

}  // namespace desktop_core::analytics

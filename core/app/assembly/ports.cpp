#include "core/app/assembly/ports.hpp"

#include "core/util/service.hpp"

namespace desktop_core::app::assembly {
namespace {

namespace sv = worker::supervisor;

class NullAnalyticsClient final : public AnalyticsClient {
 public:
  void begin(const std::shared_ptr<lifecycle::Lifecycle>&, AnalyticsStart) override {}
  void report_worker_error(sv::WorkerErrorCode) override {}
  void funnel(std::string_view) override {}
  asio::awaitable<analytics::FlushOutcome> flush_outbox(rt::Duration) override {
    co_return analytics::FlushOutcome::flushed;
  }
};

class NullVaultOpener final : public VaultOpener {
 public:
  std::expected<store::os_vault::OsVault, store::os_vault::OpenError> open() override {
    return std::unexpected(store::os_vault::Unsupported{});
  }
};

}  // namespace

using util::service::shared_null;

std::shared_ptr<AnalyticsClient> AnalyticsClient::null_object() {
  return shared_null<AnalyticsClient, NullAnalyticsClient>();
}
std::shared_ptr<VaultOpener> VaultOpener::null_object() { return shared_null<VaultOpener, NullVaultOpener>(); }

}  // namespace desktop_core::app::assembly

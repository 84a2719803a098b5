#include "core/app/assembly/ports.hpp"

#include "core/util/service.hpp"

namespace desktop_core::app::assembly {
namespace {

namespace sd = shutdown;

class NullUpdaterHost final : public UpdaterHost {
 public:
  asio::awaitable<sd::DrainOutcome> drain(rt::Duration) override { co_return sd::DrainOutcome::drained; }
  asio::awaitable<void> sweep_at_start() override { co_return; }
  asio::awaitable<void> sweep(std::uint8_t) override { co_return; }
  void bind(UpdaterBinding) override {}
  // The sender stays with the updater, so receivers see a value that never changes.
  rt::WatchReceiver<std::uint8_t> status_receiver() override { return phase_.subscribe(); }
  bool supported() const override { return false; }

 private:
  rt::WatchSender<std::uint8_t> phase_ = rt::make_watch<std::uint8_t>(0).first;
};

class NullVaultOpener final : public VaultOpener {
 public:
  std::expected<store::os_vault::OsVault, store::os_vault::OpenError> open() override {
    return std::unexpected(store::os_vault::Unsupported{});
  }
};

}  // namespace

using util::service::shared_null;

ui::windows_export::UpdateSummary UpdaterHost::dashboard_summary() const { return ui::windows_export::UpdateSummary{}; }
asio::awaitable<void> UpdaterHost::request_check(bool) { co_return; }

std::shared_ptr<UpdaterHost> UpdaterHost::null_object() { return shared_null<UpdaterHost, NullUpdaterHost>(); }
std::shared_ptr<VaultOpener> VaultOpener::null_object() { return shared_null<VaultOpener, NullVaultOpener>(); }

}  // namespace desktop_core::app::assembly

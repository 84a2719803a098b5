/*
 * Gives a build without updater a port that holds no state and answers each operation at once:
 * nothing is ready, there is no backend, and the coroutines end without waiting. Callers can so
 * use the port without testing for a missing updater.
 */
#include "core/updater/machine/port.hpp"

#include "core/log/log.hpp"
#include "core/util/service.hpp"

namespace desktop_core::updater::machine {
namespace {

class NullPort final : public UpdaterPort {
 public:
  void tray_click() override { VQ_DEBUG(kLogTarget, "no updater in this build; the tray click does nothing"); }
  UpdaterStatus status() override { return UpdaterStatus{}; }
  // The sender goes with the pair, so a wait for a change ends at once.
  rt::WatchReceiver<UpdaterStatus> subscribe() override {
    return rt::make_watch<UpdaterStatus>(UpdaterStatus{}).second;
  }
  void bind(Binding) override {}
  asio::awaitable<void> check_detached(bool) override { co_return; }
  // The kind is named because a default CheckReply says failed, as if a check had been tried.
  asio::awaitable<CheckReply> check() override { co_return CheckReply{CheckReply::Kind::unavailable, {}}; }
  std::optional<ReadyUpdate> ready_update() override { return std::nullopt; }
  std::optional<ReadyUpdate> take_for_install(const util::version::Version&) override { return std::nullopt; }
  void finish_install(InstallEnd) override {}
  std::shared_ptr<InstallerBackend> installer() override { return nullptr; }
  asio::awaitable<void> sweep(std::uint8_t) override { co_return; }
  // No work is in flight here, so the limit has no bearing.
  asio::awaitable<std::optional<std::uint64_t>> drain(rt::Duration) override { co_return std::nullopt; }
};

}  // namespace

std::shared_ptr<UpdaterPort> UpdaterPort::null_object() { return util::service::shared_null<UpdaterPort, NullPort>(); }

}  // namespace desktop_core::updater::machine

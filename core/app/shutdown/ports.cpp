/*
 * Supplies null objects for the updater and intro flag ports that start nothing and never wait, so
 * the exit sequence can call both ports the same way whether or not a real service sits behind
 * them.
 */
#include "core/app/shutdown/ports.hpp"

#include "core/util/service.hpp"

namespace desktop_core::app::shutdown {
namespace {

class NullUpdaterPort final : public UpdaterPort {
 public:
  asio::awaitable<DrainOutcome> drain(rt::Duration) override { co_return DrainOutcome::drained; }
};

class NullIntroFlagSlot final : public IntroFlagSlot {
 public:
  void spawn_intro_write_on_exit() override {}
  std::optional<rt::JoinHandle<void>> take_pending_write() override { return std::nullopt; }
};

}  // namespace

using util::service::shared_null;

std::shared_ptr<UpdaterPort> UpdaterPort::null_object() { return shared_null<UpdaterPort, NullUpdaterPort>(); }
std::shared_ptr<IntroFlagSlot> IntroFlagSlot::null_object() {
  return shared_null<IntroFlagSlot, NullIntroFlagSlot>();
}

}  // namespace desktop_core::app::shutdown

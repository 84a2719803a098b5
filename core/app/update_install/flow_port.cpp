#include "core/app/update_install/flow_port.hpp"

#include "core/util/service.hpp"

namespace desktop_core::app::update_install {
namespace {

class NoSession final : public SessionPort {
 public:
  bool is_translation_on() override { return false; }
  boost::asio::awaitable<void> pause_for_install() override { co_return; }
  void hand_back() override {}
};

class NullFlow final : public InstallFlowPort {
 public:
  LockedFlowState lock_state() override { return LockedFlowState(std::unique_lock(mutex_), state_); }
  std::expected<util::version::Version, Refusal> admit_install() override {
    return std::unexpected(Refusal::not_ready);
  }
  SessionPort& session() override { return session_; }
  std::shared_ptr<windows::DialogPort> dialog_port() override { return windows::DialogPort::null_object(); }
  std::string language() override { return "en"; }
  const RuntimeHandle& runtime() const override { return runtime_; }
  std::shared_ptr<lifecycle::ExitWatch> user_attempt(const util::version::Version&) override {
    return lifecycle::ExitWatch::create(lifecycle::kUndecided, std::nullopt);
  }
  // Never reached (nothing is admitted); an empty handle joins as cancelled, which counts as failed.
  rt::JoinHandle<InstallResult> spawn_install(std::shared_ptr<lifecycle::ExitWatch>) override { return {}; }

 private:
  std::mutex mutex_;
  InstallFlowState state_;  // guarded by mutex_
  NoSession session_;
  RuntimeHandle runtime_;
};

}  // namespace

std::shared_ptr<InstallFlowPort> InstallFlowPort::null_object() {
  return util::service::shared_null<InstallFlowPort, NullFlow>();
}

// The caller must not hold the flow's state lock. With an attempt attached, 4 becomes 3; with none
// attached and no exit handed back, it stays 4.
std::uint8_t refine_refusal(InstallFlowPort& flow, std::uint8_t refusal) {
  constexpr auto kNotReady = static_cast<std::uint8_t>(InstallResult::not_ready);
  constexpr auto kHeld = static_cast<std::uint8_t>(InstallResult::held);
  // Bytes that cannot change return before the lock is taken.
  if (refusal != kNotReady && refusal != kHeld) return refusal;
  const LockedFlowState state = flow.lock_state();
  return state->current || state->handed_back ? static_cast<std::uint8_t>(InstallResult::busy) : refusal;
}

// store_busy (255) is mapped to held (4) first; the byte version would pass 255 through unchanged,
// and it is no install result. It therefore ends as held, or as busy while an attempt is attached.
InstallResult refine_refusal(InstallFlowPort& flow, Refusal refusal) {
  const Refusal counted = refusal == Refusal::store_busy ? Refusal::held : refusal;
  return static_cast<InstallResult>(refine_refusal(flow, static_cast<std::uint8_t>(counted)));
}

}  // namespace desktop_core::app::update_install

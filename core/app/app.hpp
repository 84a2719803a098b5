#pragma once

// The running app handle that the shell's UI holds: the service set through which the UI, the page commands and
// the update install flow reach the core, and the one-time slot of the bound install flow. Built by the core
// assembly at a normal start and by the safe-mode run, each with its own service set.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app/assembly/ports.hpp"
#include "core/app/assembly/worker_slot.hpp"
#include "core/app/effects/effects.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/app/windows/dialogs.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "core/store/config_store.hpp"
#include "core/store/launch_state.hpp"
#include "core/util/ids.hpp"
#include "core/util/service.hpp"
#include "core/util/version.hpp"

namespace desktop_core::app {

namespace tracker {
class LaunchTracker;
}
namespace update_install {
class InstallFlow;
}

// The asynchronous run time as the core's services reach it: its executor and its blocking pool (not owned).
struct RuntimeHandle {
  rt::Executor executor;
  rt::BlockingPool* blocking = nullptr;
};

// The fixed set of shared services and ports, in the order the handle's users know them. A set that leaves a
// service out gets its null object (the safe-mode app has no-op services in the places of the core's).
struct ServiceSet {
  RuntimeHandle runtime;
  std::optional<store::launch_state::InstallIntent> open_attempt;  // still open at the start's settlement
  std::optional<util::version::Version> version;
  util::service::Service<assembly::UpdaterHost> updater;
  std::shared_ptr<lifecycle::ClosingFlags> closing = std::make_shared<lifecycle::ClosingFlags>();
  std::function<std::uint8_t()> exit_notice = [] { return std::uint8_t{0}; };  // the lifecycle's phase byte
  util::service::Service<assembly::WorkerControl> worker;
  util::service::Service<windows::DialogPort> dialogs;
  util::service::Service<effects::NoticeBackend> notices;
  std::shared_ptr<tracker::LaunchTracker> update_attempts;  // null: no attempt can be recorded (checked by users)
  util::service::Service<effects::AnalyticsReports> analytics;
  std::shared_ptr<const util::ids::RandomSource> random = std::make_shared<const util::ids::OsRandom>();
  std::shared_ptr<const store::config_store::WallClock> clock = store::config_store::system_wall_clock();
  std::function<std::string()> language = [] { return std::string("en"); };
  std::function<void()> refresh_views = [] {};
};

struct AppState {
  AppState(ServiceSet set) : services(std::move(set)) {}
  const ServiceSet services;

  // Fills the install-flow slot once; answers false (and keeps the first) on a later call.
  bool bind_install_flow(std::shared_ptr<update_install::InstallFlow> flow);
  std::shared_ptr<update_install::InstallFlow> install_flow() const;

 private:
  mutable std::mutex install_lock_;
  std::shared_ptr<update_install::InstallFlow> install_flow_;
};

// Shared; every copy refers to the same state.
class App {
 public:
  static App make(ServiceSet services);

  const ServiceSet& services() const { return state_->services; }
  AppState& state() const { return *state_; }
  const std::shared_ptr<AppState>& shared_state() const { return state_; }

 private:
  explicit App(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  std::shared_ptr<AppState> state_;
};

}  // namespace desktop_core::app

/*
 * Guards the install flow slot of the shared app state with one mutex, so that of two concurrent
 * binds one wins and readers see a whole pointer.
 */
#include "core/app/app.hpp"

namespace desktop_core::app {

bool AppState::bind_install_flow(std::shared_ptr<update_install::InstallFlow> flow) {
  std::lock_guard guard(install_lock_);
  if (install_flow_) return false;
  install_flow_ = std::move(flow);
  return true;
}

std::shared_ptr<update_install::InstallFlow> AppState::install_flow() const {
  std::lock_guard guard(install_lock_);
  return install_flow_;
}

App App::make(ServiceSet services) { return App(std::make_shared<AppState>(std::move(services))); }

}  // namespace desktop_core::app

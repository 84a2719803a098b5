// The dashboard's updates section: a check the user asked for, and the install of a ready update. Both pass the
// updater gate first; the install is the install flow's confirm_then_install, whose result the dashboard logs and
// maps to its answer.

#include <string>
#include <utility>

#include "core/app/assembly/ports.hpp"
#include "core/app/update_install/confirm.hpp"
#include "core/app/windows/window_state.hpp"
#include "core/log/log.hpp"

namespace desktop_core::app::windows {
namespace {

using update_install::InstallResult;

}  // namespace

std::optional<CommandOutcome> WindowState::updater_gate() const {
  if (is_closing()) return CommandOutcome{};
  if (!in_.updater->dashboard_summary().updates_supported) {
    return CommandOutcome{false, looked_up(ui_language(), "desktop.update.error.updater_unavailable")};
  }
  return std::nullopt;
}

asio::awaitable<CommandOutcome> WindowState::check_for_updates() {
  const auto self = shared_from_this();
  std::optional<CommandOutcome> gate = updater_gate();
  if (gate) co_return std::move(*gate);
  // Whatever the request gave: the check's result reaches the page through the state's update phase.
  auto checking = in_.updater->check(true);
  co_await std::move(checking);
  co_return CommandOutcome{true, std::nullopt};
}

asio::awaitable<CommandOutcome> WindowState::install_update() {
  const auto self = shared_from_this();
  std::optional<CommandOutcome> gate = updater_gate();
  if (gate) co_return std::move(*gate);
  auto installing = update_install::confirm_then_install(in_.install_flow.shared(), false);
  const InstallResult result = co_await std::move(installing);
  VQ_INFO(kLogTarget, "updater: the dashboard's install ended", {"code", update_install::result_name(result)});
  switch (result) {
    case InstallResult::started:
    case InstallResult::not_ready:
    case InstallResult::declined:
    case InstallResult::changed: co_return CommandOutcome{true, std::nullopt};
    case InstallResult::busy:
    case InstallResult::held: co_return CommandOutcome{};
    case InstallResult::failed: break;
  }
  co_return CommandOutcome{false, looked_up(ui_language(), "desktop.update.error.generic")};
}

}  // namespace desktop_core::app::windows

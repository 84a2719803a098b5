/*
 * Holds what the page commands share and wires it to the core link. create builds the object and
 * then puts a refresher into the link, through which an attached core sends `state` to the
 * dashboard's subscription. The focus record and the held versions each have a lock of their own
 * and hand out copies, never references into guarded data.
 */
#include "shell/windows/commands/window_commands.hpp"

#include <utility>

namespace velquarin_desktop_lib::windows::commands {

void FocusRecord::set(std::string_view label, bool focused) {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(label);
  if (it == entries_.end()) it = entries_.emplace(std::string(label), Entry{}).first;
  it->second.focused = focused;
}

bool FocusRecord::focused(std::string_view label) const {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(label);
  return it != entries_.end() && it->second.focused;
}

void FocusRecord::remove(std::string_view label) {
  std::lock_guard guard(mutex_);
  if (auto it = entries_.find(label); it != entries_.end()) entries_.erase(it);
}

WindowCommands::WindowCommands(Key, std::shared_ptr<CoreLink> core_link, LogsDirOpener logs,
                               std::shared_ptr<const WallClock> wall, CommandPorts ports)
    : core_link_(std::move(core_link)), logs_(std::move(logs)), wall_(std::move(wall)), ports_(std::move(ports)) {}

std::optional<PlatformVersions> WindowCommands::held_versions() const {
  std::lock_guard guard(versions_mutex_);
  return versions_;
}

PlatformVersions WindowCommands::hold_versions(PlatformVersions read) {
  std::lock_guard guard(versions_mutex_);
  // When two reads complete, the later one is dropped and its caller gets the first one's
  // versions, so all callers see the same.
  if (!versions_) versions_ = std::move(read);
  return *versions_;
}

std::shared_ptr<WindowCommands> WindowCommands::create(std::shared_ptr<CoreLink> core_link, LogsDirOpener logs,
                                                       std::shared_ptr<const WallClock> wall, CommandPorts ports) {
  // make_shared needs a public constructor; the Key argument, which only WindowCommands can make,
  // keeps others from calling it.
  auto made = std::make_shared<WindowCommands>(Key(), std::move(core_link), std::move(logs), std::move(wall),
                                               std::move(ports));
  // The refresher holds the table, not the object: the link it sits in is held by the object.
  made->core_link_->refresher.set(std::make_shared<Refresher>(
      [subscriptions = made->subscriptions_] { subscriptions->notify(kDashboardLabel, Notification::state); }));
  return made;
}

}  // namespace velquarin_desktop_lib::windows::commands

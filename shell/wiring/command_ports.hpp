#pragma once

// The page commands' ports of a normal start: the runtime's blocking pool, the clipboard through the desktop
// shell's loop under the process's one gate, and the platform versions (the web engine's from the shell; the
// operating system's from the version probe, which this build does not have yet, so it reads as unknown).

#include <memory>

#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "shell/windows/commands/window_commands.hpp"
#include "shell/wiring/shell_ports.hpp"

namespace velquarin_desktop_lib::wiring {

// The clipboard of the shell in `slot`, used on the loop's thread (the clipboard port posts there): none read and
// false written while no shell with a clipboard is set.
class SlotClipboard final : public clipboard::ClipboardAccess {
 public:
  explicit SlotClipboard(std::shared_ptr<const ShellSlot> slot) : slot_(std::move(slot)) {}
  std::optional<std::string> read_text() override;
  bool write_text(const std::string& text) override;

 private:
  std::shared_ptr<const ShellSlot> slot_;
};

// `pool` and `clock` must outlive the commands.
windows::commands::CommandPorts command_ports(desktop_core::rt::BlockingPool& pool,
                                              std::shared_ptr<desktop_core::rt::Clock> clock,
                                              std::shared_ptr<const ShellSlot> slot,
                                              windows::commands::OsVersionProbe os_version);

}  // namespace velquarin_desktop_lib::wiring

/*
 * Builds the page commands' ports over a shared shell slot. Clipboard work is posted to the loop,
 * where SlotClipboard looks up the shell's clipboard anew on each call, so ports built before the
 * shell is set work once it is.
 */
#include "shell/wiring/command_ports.hpp"

#include <utility>

namespace velquarin_desktop_lib::wiring {

namespace cmd = windows::commands;

std::optional<std::string> SlotClipboard::read_text() {
  const auto board = slot_->clipboard();
  return board ? board->read_text() : std::nullopt;
}

bool SlotClipboard::write_text(const std::string& text) {
  const auto board = slot_->clipboard();
  return board && board->write_text(text);
}

cmd::CommandPorts command_ports(desktop_core::rt::BlockingPool& pool, std::shared_ptr<desktop_core::rt::Clock> clock,
                                std::shared_ptr<const ShellSlot> slot, cmd::OsVersionProbe os_version) {
  // The clipboard port's jobs take no arguments, so the shell that the slot hands over is dropped
  // here.
  auto post = [slot](std::function<void()> fn) {
    return slot->post([fn = std::move(fn)](platform::Shell&) { fn(); });
  };
  auto port = std::make_shared<const clipboard::ClipboardPort>(std::move(post), std::make_shared<SlotClipboard>(slot));
  cmd::CommandPorts ports;
  ports.blocking = pool;
  ports.clipboard = clipboard::ClipboardContext::create(std::move(port), pool, std::move(clock));
  // The engine version goes in as a callable, not as a value read now, when the slot may still be
  // empty.
  ports.versions = std::make_shared<const cmd::PlatformVersionsProvider>(
      std::move(os_version), [slot] { return slot->engine_version(); });
  return ports;
}

}  // namespace velquarin_desktop_lib::wiring

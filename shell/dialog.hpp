#pragma once

// The blocking message dialog: a thread that may wait (one of the runtime's blocking pool) asks, the shell's event
// loop shows the dialog, and the asking thread is parked until the dialog is answered or the loop ends.

#include <cstdint>
#include <string_view>

#include "shell/platform/shell.hpp"
#include "shell/wiring/shell_ports.hpp"

namespace velquarin_desktop_lib::dialog {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::dialog";

// The button chosen.
enum class Choice : std::uint8_t {
  accepted,   // OK or Yes
  declined,   // Cancel or No, or the dialog was closed without a choice
  not_shown,  // there was no loop to show it (none yet, or gone before or while the dialog was up)
};

// Shows `request` through the shell in `shell` and blocks the calling thread until it is answered. On the loop's
// own thread it would wait for itself: there it shows nothing, logs WARN "a blocking dialog was asked for on the
// event loop's thread; not shown" and answers not_shown at once.
Choice show_message_blocking(const wiring::ShellSlot& shell, platform::MessageDialog request);

}  // namespace velquarin_desktop_lib::dialog

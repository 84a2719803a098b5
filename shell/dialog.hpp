#pragma once

// The shell's native dialogs. The blocking message dialog: a thread that may wait (one of the runtime's blocking
// pool) asks, the shell's event loop shows the dialog, and the asking thread is parked until the dialog is
// answered or the loop ends. Over it, NativeDialogs: the core's dialog port with its four dialogs, its rule
// against two equal buttons and the dialog presence held around every dialog.

#include <chrono>
#include <memory>
#include <string_view>

#include "core/app/windows/dialogs.hpp"
#include "shell/dock.hpp"
#include "shell/platform/shell.hpp"
#include "shell/wiring/shell_ports.hpp"

namespace velquarin_desktop_lib::dialog {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::dialog";
// How long after a dialog the dialog presence is released: 1.1 s.
inline constexpr std::chrono::nanoseconds kDockReleaseDelay{1'100'000'000};

// Shows `request` through the shell in `shell` and blocks the calling thread until it is answered: the button
// chosen, or not_shown when there was no loop to show it (none yet, or gone before or while the dialog was up,
// or one that dropped it unanswered). On the loop's own thread it would wait for itself: there it shows nothing,
// logs WARN "a blocking dialog was asked for on the event loop's thread; not shown" and answers not_shown at once.
platform::MessageResult show_message_blocking(const wiring::ShellSlot& shell, platform::MessageDialog request);

// The platform's message dialog facility: shows the request, blocks until it is closed and answers its result;
// not_shown when it could not show it.
class MessageBackend {
 public:
  virtual ~MessageBackend() = default;
  virtual platform::MessageResult show(platform::MessageDialog request) = 0;
};

// The backend over the shell's event loop (show_message_blocking).
class LoopDialogs final : public MessageBackend {
 public:
  explicit LoopDialogs(std::shared_ptr<const wiring::ShellSlot> shell) : shell_(std::move(shell)) {}
  platform::MessageResult show(platform::MessageDialog request) override;

 private:
  std::shared_ptr<const wiring::ShellSlot> shell_;
};

// Shared by the core and the shell's parts for the life of the UI; every operation blocks its thread until the
// dialog is closed, so it is called from the blocking pool only.
class NativeDialogs final : public desktop_core::app::windows::DialogPort {
 public:
  NativeDialogs(std::shared_ptr<MessageBackend> backend, std::shared_ptr<dock::DockPresence> dock);

  // Two equal labels (same bytes) show nothing: WARN "a confirmation with two equal buttons was not shown".
  // Otherwise a warning dialog with the two labels in order; yes only for the second label.
  bool confirm(std::string_view title, std::string_view body, std::string_view first,
               std::string_view second) override;
  desktop_core::app::windows::ConfirmAnswer confirm_tristate(std::string_view title, std::string_view body,
                                                             std::string_view first,
                                                             std::string_view second) override;
  // An information dialog with one OK button, or with one labelled button; its result is not used.
  void inform(std::string_view title, std::string_view body) override;
  void inform_with_label(std::string_view title, std::string_view body, std::string_view label) override;

 private:
  // Holds the dialog presence, shows the request under a panic guard (a panic or a failure: WARN "a dialog could
  // not be shown", not shown), then asks for the presence's delayed release.
  platform::MessageResult held_dialog(platform::MessageDialog request);

  std::shared_ptr<MessageBackend> backend_;
  std::shared_ptr<dock::DockPresence> dock_;
};

}  // namespace velquarin_desktop_lib::dialog

#pragma once

// The install of a ready update that the user asked for, from the dashboard's install button or the tray's
// install entry: one operation for both. It admits the update, asks the user when translation is on (the install
// turns it off and restarts the app), admits again after the dialog so that what the user confirmed is what gets
// installed, attaches the attempt and waits for the install task. Each caller logs the result on its own line.

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app/update_install/flow_port.hpp"

namespace desktop_core::app::update_install {

// `confirmed` skips the session question and the dialog. Runs as a task of the runtime; the dialog blocks a
// thread of the blocking pool, and the state lock is only taken for short checks. Logs DEBUG "updater: the
// install was declined" and INFO "updater: the update changed during the dialog" (code "changed").
boost::asio::awaitable<InstallResult> confirm_then_install(std::shared_ptr<InstallFlowPort> flow, bool confirmed);

// Attaches an attempt for `version` unless one is attached or the exit was handed back (busy), then runs the
// install task and answers its end code; a task that panicked or was cut gives failed.
boost::asio::awaitable<InstallResult> spawn_confirmed_install(std::shared_ptr<InstallFlowPort> flow,
                                                             util::version::Version version);

// The install dialogs: the confirmation while translation is on, its form while translation is off, and the
// offer to download the installer, whose body the caller gives.
enum class InstallDialog : std::uint8_t { confirmation, confirmation_idle, download_offer };

// Shows `dialog` with its texts in `language` through one confirm of the port (title, body, first and second
// label, the second one going on) and answers whether the user chose the second button. `message` is the
// download offer's body; the confirmations ignore it. Blocks until the dialog is closed: call it from a job of the
// blocking pool.
bool show_install_dialog(windows::DialogPort& dialogs, std::string_view language, InstallDialog dialog,
                         std::string_view message = {});

}  // namespace desktop_core::app::update_install

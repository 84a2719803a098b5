#pragma once

// The page-command handler the shell is built with.

#include "core/rt/spawn.hpp"
#include "shell/platform/shell.hpp"

namespace velquarin_desktop_lib {

inline constexpr std::string_view kInvokeLogTarget = "velquarin_desktop_lib::windows::commands";

// Takes the dashboard's thirteen commands by their exact names (case and every byte count), each spawned on
// `runtime` with its join handle dropped at once, and answers true; any other name answers false, logging
// nothing. A spawned command decodes its arguments first: a web view that is not a window, a missing or unreadable
// channel, and a payload that is not JSON for a command with arguments are rejected with the shell's errors before
// the body runs. A command whose body panics or is cut answers its refusal. Never waits.
bool invoke_handler(const desktop_core::rt::Executor& runtime, platform::Invocation call);

}  // namespace velquarin_desktop_lib

#pragma once

// The desktop shell's app of a normal start: its configuration (the page-command handler, the dashboard's window
// hook, the termination signal and the setup hook that spawns the start task) and the event loop
// with its run-event handler.

#include <memory>

#include "shell/app_context.hpp"
#include "shell/launch_mode.hpp"
#include "shell/platform/shell.hpp"
#include "shell/restart.hpp"
#include "shell/start_context.hpp"

namespace velquarin_desktop_lib {

// `args`: the command line, for a restart's arguments.
platform::AppConfig shell_app_config(AppContext context, const ArgList& args, std::shared_ptr<StartContext> start);

// Runs the loop on this (the main) thread and answers its exit code. Only a finalising exit ends the loop; at its
// end the exit runs first when the core had not finished it, then the process's last step.
int run_event_loop(platform::Shell& shell, const std::shared_ptr<StartContext>& start,
                   restart::FinishRecord& finish);

}  // namespace velquarin_desktop_lib

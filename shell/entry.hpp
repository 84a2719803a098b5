#pragma once

// The process entry: the three command-line modes and the normal start.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/import/cli/mode_env.hpp"
#include "core/rt/runtime.hpp"
#include "shell/launch_mode.hpp"
#include "shell/platform/shell.hpp"
#include "shell/startup/webview_version.hpp"

namespace velquarin_desktop_lib {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib";
inline constexpr std::string_view kRuntimeNotBuiltText = "velquarin: the runtime could not be built\n";

// Reads the command line once, runs the mode it names and answers the exit code: 2 for a command line that is
// neither mode, the import mode's code, or the start's. Main thread, once. `webview_version` reads the web view's
// version without a display, for the import checks.
std::uint8_t run(const ArgList& args, const platform::ShellFactory& shell_factory,
                 startup::WebviewVersionReader webview_version = {});

// run() under the process's last guard: a panic (an exception) that escapes it on the main thread writes the panic
// line, when logging is set up, and answers 101.
std::uint8_t run_guarded(const ArgList& args, const platform::ShellFactory& shell_factory,
                         startup::WebviewVersionReader webview_version = {});

// The normal start, with the hand-off value or none: 1 when it is refused or fails before the event loop, 0 when
// another instance runs (or the import decision ends this process), the event loop's code otherwise (1 when
// that is negative or above 255). args: the command line, for a restart's arguments.
std::uint8_t start_app(std::optional<std::string> handoff, const ArgList& args,
                       const platform::ShellFactory& shell_factory);

struct CoreContext;

// The import mode's environment: the core context's import environment, the worker probe over the packaged worker
// (its jobs on `blocking`) and the OS probe over os_version and `webview_version`, for Windows.
desktop_core::import::cli::ImportModeEnv build_import_env(CoreContext core, desktop_core::rt::BlockingPool& blocking,
                                                          startup::WebviewVersionReader webview_version);

// One import stage on the import mode's runtime: runs the stage the arguments name, writes its answer to standard
// output and answers its code. The mode's own is drive_import over standard input and output.
using ImportStage = std::function<std::uint32_t(const ArgList& args, desktop_core::rt::Runtime& runtime,
                                                const desktop_core::import::cli::ImportModeEnv& env)>;

// Gives each closed standard descriptor (0, 1, 2) to /dev/null, opened so that the stream's own use fails (0
// write-only, 1 read-only, 2 write-only): no file opened later takes its number.
void fill_closed_standard_fds();

// The window-less import mode: 70 for every failure before or around the stage (no data root, no runtime, a
// panic), else the stage's code (70 when it is 256 or more). Empty `stage`: drive_import.
std::uint8_t run_import_mode(const ArgList& args, const ImportStage& stage = {},
                             startup::WebviewVersionReader webview_version = {});

// Makes the running executable's directory the current one.
std::error_code set_current_dir_to_exe();

// The context's identifier is the build flavour's.
bool context_matches_flavour(std::string_view context_identifier, bool dev_build);

}  // namespace velquarin_desktop_lib

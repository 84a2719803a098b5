#pragma once

// The process entry: the three command-line modes and the normal start.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/launch_mode.hpp"
#include "shell/platform/shell.hpp"

namespace velquarin_desktop_lib {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib";
inline constexpr std::string_view kRuntimeNotBuiltText = "velquarin: the runtime could not be built\n";

// Reads the command line once, runs the mode it names and answers the exit code: 2 for a command line that is
// neither mode, the import mode's code, or the start's. Main thread, once.
std::uint8_t run(const ArgList& args, const platform::ShellFactory& shell_factory);

// run() under the process's last guard: a panic (an exception) that escapes it on the main thread writes the panic
// line, when logging is set up, and answers 101.
std::uint8_t run_guarded(const ArgList& args, const platform::ShellFactory& shell_factory);

// The normal start, with the hand-off value or none: 1 when it is refused or fails before the event loop, 0 when
// another instance runs (or the import decision ends this process), the event loop's code otherwise (1 when
// that is negative or above 255). args: the command line, for a restart's arguments.
std::uint8_t start_app(std::optional<std::string> handoff, const ArgList& args,
                       const platform::ShellFactory& shell_factory);

struct CoreContext;

// One import stage: runs the stage the arguments name, writes its answer to standard output and answers its code.
using ImportStage = std::function<std::uint32_t(const ArgList& args, const CoreContext& core)>;

// The window-less import mode: 70 for every failure before or around the stage (no data root, no runtime, a panic,
// no stage in this build), else the stage's code (70 when it is 256 or more).
std::uint8_t run_import_mode(const ArgList& args, const ImportStage& stage = {});

// Makes the running executable's directory the current one.
std::error_code set_current_dir_to_exe();

// The context's identifier is the build flavour's.
bool context_matches_flavour(std::string_view context_identifier, bool dev_build);

}  // namespace velquarin_desktop_lib

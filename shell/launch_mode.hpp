#pragma once

// The command line: which of the three modes a launch is, and the arguments a relaunch reuses.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velquarin_desktop_lib {

// Arguments after the program name, in order, as the operating system gave them (not necessarily UTF-8).
using ArgList = std::vector<std::string>;

struct ImportMode {
  ArgList args;  // the whole list, "--import-electron" included
};
struct NormalMode {};
struct HandoffMode {
  std::string value;  // 36 characters, a canonical lower-case UUID text
};
struct InvalidMode {};

using LaunchMode = std::variant<ImportMode, NormalMode, HandoffMode, InvalidMode>;

inline constexpr std::string_view kImportArg = "--import-electron";
inline constexpr std::string_view kHandoffArg = "--handoff";
inline constexpr std::string_view kInvalidCommandLineText =
    "velquarin: the command line is neither the import mode nor a start\n";

// Classifies the arguments; no side effects.
LaunchMode parse_launch_mode(const ArgList& args);

// A hand-off value: 36 bytes, "-" at 8, 13, 18 and 23, version digit 1-8 at 14, variant 8, 9, a or b at 19,
// lower-case hex elsewhere.
bool is_handoff_value(std::string_view text);

// The arguments of a relaunch: the process's own arguments less "--handoff" and the argument after it, less any
// longer argument beginning with "--handoff", less every argument beginning with "--import-electron".
ArgList restart_arguments(const ArgList& args);

}  // namespace velquarin_desktop_lib

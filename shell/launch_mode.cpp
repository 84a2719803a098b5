/*
 * Sorts a launch into one of its modes from the argument list, and filters that list for a
 * relaunch so that the import and hand-off arguments are not repeated. Both functions only read
 * their input.
 */
#include "shell/launch_mode.hpp"

#include "core/util/ids.hpp"

#include <algorithm>

namespace velquarin_desktop_lib {
namespace {

// The strict size test keeps the index in range: "--handoff=x" matches, "--handoff" and
// "--handoffx" do not.
bool joined_with_equals(std::string_view arg, std::string_view word) {
  return arg.size() > word.size() && arg.starts_with(word) && arg[word.size()] == '=';
}


}  // namespace

bool is_handoff_value(std::string_view text) { return desktop_core::util::ids::is_lower_uuid_text(text); }

LaunchMode parse_launch_mode(const ArgList& args) {
  if (args.empty()) return NormalMode{};
  auto any = [&](auto pred) { return std::any_of(args.begin(), args.end(), pred); };
  // Tested first, so an exact import argument wins over any hand-off argument beside it.
  if (any([](const std::string& a) { return a == kImportArg; })) return ImportMode{args};
  if (any([](const std::string& a) { return joined_with_equals(a, kImportArg); })) return InvalidMode{};
  bool handoff_named =
      any([](const std::string& a) { return a == kHandoffArg || joined_with_equals(a, kHandoffArg); });
  if (!handoff_named) return NormalMode{};
  // The value check also refuses text that is not UTF-8: a valid value is plain ASCII.
  if (args.size() == 2 && args[0] == kHandoffArg && is_handoff_value(args[1])) return HandoffMode{args[1]};
  return InvalidMode{};
}

ArgList restart_arguments(const ArgList& args) {
  ArgList out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == kHandoffArg) {
      ++i;  // its value goes with it
      continue;
    }
    // Matches by prefix, so "--handoff=x" goes too, but without taking the argument after it.
    if (a.starts_with(kHandoffArg) || a.starts_with(kImportArg)) continue;
    out.push_back(a);
  }
  return out;
}

}  // namespace velquarin_desktop_lib

// The import package as the import mode reads it from standard input: any bytes answer a checked package or a
// refusal. A refusal names a member path and nothing of a value; a package holds only what its rules allow.

#include <algorithm>

#include <fmt/format.h>

#include "core/import/journal/journal.hpp"
#include "core/import/package/package.hpp"
#include "core/util/ids.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {

namespace pk = desktop_core::import::package;
namespace jr = desktop_core::import::journal;

namespace {

// Counts code points, not bytes, by skipping each UTF-8 continuation byte (10xxxxxx): the two
// bytes C3 A9 count as one character.
std::size_t chars(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Both bounds are inclusive and in characters, so a path of 4096 three-byte characters passes at
// 12288 bytes.
bool within(std::string_view text, std::size_t min, std::size_t max) {
  const std::size_t n = chars(text);
  return n >= min && n <= max;
}

// "$" and then ".name" parts, each a member name the package lists.
bool is_member_path(std::string_view path) {
  // "$" alone passes, since the loop below then has nothing to read.
  if (!path.starts_with("$")) return false;
  path.remove_prefix(1);
  while (!path.empty()) {
    // The size test refuses a dot at the very end, as in "$.", before the dot is taken off.
    if (path.front() != '.' || path.size() < 2) return false;
    path.remove_prefix(1);
    // Without a further dot find gives npos; the min turns that into the length of what is left,
    // so remove_prefix below stays within the view.
    const std::size_t end = std::min(path.find('.'), path.size());
    const std::string_view name = path.substr(0, end);
    if (!std::all_of(name.begin(), name.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        })) {
      return false;
    }
    path.remove_prefix(end);
  }
  return true;
}

// Answers the text of the first rule that fails, or nullopt when all hold. The texts are fixed and
// carry nothing of the package, which holds a token.
Broken check(const pk::ImportPackage& p) {
  if (!desktop_core::util::ids::is_lower_uuid_text(p.migration_id.text())) return "a migration id off its rule";
  if (p.snapshot_at > 9'007'199'254'740'991) return "a snapshot moment above 2^53 - 1";
  if (!jr::is_bridge_version(p.source.bridge_version)) return "a bridge version off its rule";
  // The lower bound of 1 makes an empty path fail as well as one that is too long.
  for (std::string_view path : {std::string_view(p.source.user_data_path), std::string_view(p.source.install_dir),
                                std::string_view(p.source.exe_path)}) {
    if (!within(path, 1, 4096)) return "a path of the wrong length";
  }
  // An absent uninstaller path passes on either platform here; the platform rules follow below.
  if (p.source.uninstaller_path && !within(*p.source.uninstaller_path, 1, 4096)) return "an uninstaller path too long";
  if (p.source.platform == jr::Platform::win32 && !p.source.install_scope) return "a Windows install without scope";
  // The mirror of the Windows rule: there a scope is required, here neither a scope nor an
  // uninstaller path may be present.
  if (p.source.platform == jr::Platform::darwin && (p.source.install_scope || p.source.uninstaller_path)) {
    return "a macOS install with a scope or an uninstaller";
  }
  if (!within(p.ws_auth_token.view(), 16, 4096)) return "a token of the wrong length";
  if (!within(p.device_id, 1, 1024)) return "a device id of the wrong length";
  // Exactly 64 lower-case hex digits; "A" to "F" fail.
  if (p.fingerprint_v1.size() != 64 || !std::all_of(p.fingerprint_v1.begin(), p.fingerprint_v1.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return "a fingerprint off its rule";
  }
  if (p.settings.ui_lang && p.settings.ui_lang->size() != 2) return "an interface language off the list";
  return std::nullopt;
}

}  // namespace

Broken import_package(std::string_view input) {
  const auto read = pk::parse_package(input);
  if (!read) {
    // A refusal ends the run well only when its path has the form of a member path, so that text
    // from the input showing up there is reported.
    if (is_member_path(read.error().path)) return std::nullopt;
    return fmt::format("a refusal that is no member path: {}", read.error().path);
  }
  if (Broken broken = check(*read)) return broken;
  // The same bytes read the same way again.
  const auto again = pk::parse_package(input);
  // The second read must succeed too, and it has to give the same token and analytics as the
  // first.
  if (!again || again->ws_auth_token != read->ws_auth_token || again->analytics != read->analytics) {
    return "a package that reads differently the second time";
  }
  return std::nullopt;
}

}  // namespace vq_fuzz

/*
 * Judges and builds paths as text, for a slash-rooted form and, in windows_form, for a
 * drive-letter form. Both launch checks split the path and demand that each component is plain and
 * the last is a named .exe. The installed-exe checks compare only the last component with the
 * expected name, so they are looser about the directories.
 */
#include "shell/import_env/paths.hpp"

#include <algorithm>

#include "core/updater/nsis/posix_rules.hpp"

namespace velquarin_desktop_lib::import_env::paths {

namespace {

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound includes the end, so "a/" gives "a" and "", and empty text gives one empty part;
  // callers can therefore use back() without a check.
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of(separators, start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    parts.push_back(text.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_exe(std::string_view name) {
  // More than four characters, so a bare ".exe" is refused.
  return name.size() > 4 && ascii_iequal(name.substr(name.size() - 4), ".exe");
}

bool plain_name(std::string_view name) {
  // Refusing empty names is what rejects doubled and trailing separators, and a NUL would cut the
  // path short in a C call.
  return !name.empty() && name != "." && name != ".." && name.find(':') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty directory counts as the root: "" and "/" both give "/name".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> parent(std::string_view path) {
  auto parts = desktop_core::updater::nsis::posix::path_components(path);
  if (!parts || parts->empty()) return std::nullopt;
  parts->pop_back();
  std::string out;
  for (const auto& part : *parts) out += "/" + part;
  // "/a/b" gives "/a" and "/a" gives "/"; a path without components has no parent.
  return out.empty() ? std::string("/") : out;
}

bool launch_program_ok(std::string_view program) {
  if (program.empty() || program.front() != '/') return false;
  const auto parts = split(program.substr(1), "/");
  if (!std::all_of(parts.begin(), parts.end(), plain_name)) return false;
  return ends_with_exe(parts.back());
}

bool installed_exe_form(std::string_view exe) {
  if (exe.empty() || exe.front() != '/' || exe.starts_with("//")) return false;
  if (exe.find('\0') != std::string_view::npos) return false;
  const auto slash = exe.rfind('/');
  return ascii_iequal(exe.substr(slash + 1), kInstalledExeName);
}

namespace windows_form {

namespace {
bool drive_prefix(std::string_view text) {
  // The separator is required because "C:x.exe" is relative to the drive's current directory.
  return text.size() >= 3 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
         text[1] == ':' && (text[2] == '\\' || text[2] == '/');
}
}  // namespace

bool launch_program_ok(std::string_view program) {
  if (!drive_prefix(program)) return false;
  const auto parts = split(program.substr(3), "\\/");
  // The colon rule also refuses a stream name such as "C:\a.exe:b.exe", which would pass the
  // ending test.
  if (!std::all_of(parts.begin(), parts.end(), plain_name)) return false;
  return ends_with_exe(parts.back());
}

bool installed_exe_form(std::string_view exe) {
  // Stripped before the drive test, so "\\?\C:\..." is accepted while "\\?\UNC\..." fails for want
  // of a drive letter.
  if (exe.starts_with("\\\\?\\")) exe.remove_prefix(4);
  const auto two_separators = exe.size() >= 2 && (exe[0] == '\\' || exe[0] == '/') && (exe[1] == '\\' || exe[1] == '/');
  if (two_separators || !drive_prefix(exe) || exe.find('\0') != std::string_view::npos) return false;
  const auto cut = exe.find_last_of("\\/");
  return ascii_iequal(exe.substr(cut + 1), kInstalledExeName);
}

}  // namespace windows_form

}  // namespace velquarin_desktop_lib::import_env::paths

/*
 * Reads and writes links as Desktop Entry key files and finds the folders they belong in. Writing
 * goes from save_link, which checks the text and quotes the target for Exec, through GLib's key
 * file to write_durably; reading goes from load_link through parse_entry and split_exec back to
 * the target. quote_exec_argument and split_exec have to stay inverses, since the target passes
 * through both. Folders are worked out from the environment in known_folder, with desktop_folder
 * also reading user-dirs.dirs. The functions keep no state between calls, and failures come back
 * as IoError values or as empty optionals.
 */
#include "shell/platform/linux/shortcuts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <glib.h>

#include "core/util/unique_fd.hpp"
#include "core/util/utf16.hpp"
#include "core/util/whole_file.hpp"
#include "shell/import_env/com_thread.hpp"
#include "shell/import_env/paths.hpp"
#include "shell/platform/linux/text.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

namespace {

using desktop_core::util::UniqueFd;
using desktop_core::util::io::ErrorKind;
using import_env::AppIdState;
using import_env::ShortcutRead;
namespace paths = import_env::paths;
namespace whole_file = desktop_core::util::whole_file;

constexpr const char* kGroup = "Desktop Entry";
// Counted in UTF-16 units, not bytes, and exclusive: parse_entry accepts a target of 32767 units
// and refuses one of 32768.
constexpr std::size_t kTargetUnits = 32768;
constexpr std::string_view kPinnedFolder = "app.velquarin.desktop/UserPinned";

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

IoError no_link(std::string message) { return IoError(ErrorKind::InvalidData, std::move(message)); }

// A string value of the group; none when it is missing or does not unescape to UTF-8.
std::optional<std::string> string_value(GKeyFile* file, const char* key) {
  GError* error = nullptr;
  gchar* value = g_key_file_get_string(file, kGroup, key, &error);
  // A value with a bad escape comes back with the error set as well.
  if (value == nullptr || error != nullptr) {
    // Both calls accept null, so one branch serves a missing key, where value is null, and a bad
    // escape, where it may not be.
    g_clear_error(&error);
    g_free(value);
    return std::nullopt;
  }
  std::string out(value);
  g_free(value);
  return out;
}

// The writer and the reader share this set: quote_exec_argument puts a backslash before these
// four, and split_exec accepts a backslash inside quotes before these four only. Changing it for
// one side alone would break the round trip.
bool escaped_in_quotes(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

// Characters that make split_exec give up when they stand outside quotes. The space is not among
// them because it separates arguments, and neither is '%', which has its own rule.
bool reserved(char c) {
  return std::string_view("\t\n\r\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

std::expected<ShortcutRead, IoError> parse_entry(std::string_view data) {
  // Values come back from GLib as C strings, which a NUL would cut short, so such data is refused
  // before it is parsed.
  if (data.find('\0') != std::string_view::npos) return std::unexpected(no_link("the link is not a key file"));
  KeyFile file(g_key_file_new());
  GError* error = nullptr;
  if (!g_key_file_load_from_data(file.get(), data.data(), data.size(), G_KEY_FILE_NONE, &error)) {
    g_clear_error(&error);
    return std::unexpected(no_link("the link is not a key file"));
  }
  if (string_value(file.get(), "Type") != "Application") {
    return std::unexpected(no_link("the link is no desktop entry of an application"));
  }
  const auto exec = string_value(file.get(), "Exec");
  if (!exec) return std::unexpected(no_link("the link has no Exec"));
  const auto args = split_exec(*exec);
  if (!args) return std::unexpected(no_link("the link's Exec is not a command line"));
  ShortcutRead read;
  // front() needs at least one argument, which holds because split_exec answers none rather than
  // an empty list. Any further arguments are dropped without an error.
  read.target = args->front();
  if (!read.target.starts_with('/')) return std::unexpected(no_link("the link's target is not an absolute path"));
  if (desktop_core::util::utf16::unit_count(read.target) >= kTargetUnits) {
    return std::unexpected(no_link("the link's target is too long"));
  }
  // Presence is tested first to keep two cases apart: without the key read.id stays as
  // ShortcutRead sets it, while a key whose value cannot be unescaped refuses the link.
  if (g_key_file_has_key(file.get(), kGroup, "StartupWMClass", nullptr)) {
    const auto id = string_value(file.get(), "StartupWMClass");
    if (!id) return std::unexpected(no_link("the link's id is not text"));
    read.id = id->empty() ? AppIdState::unusable() : AppIdState::of_text(*id);
  }
  return read;
}

// The link's name: its file name up to its last ".lnk", so that a link written under its temporary name is named
// as the link it becomes.
std::string link_name(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searches backwards so that the last match wins, at any position: "Velquarin.lnk.tmp" matches
  // when at is 13, where characters 9 to 12 are ".lnk", and gives "Velquarin". The bound of 4
  // keeps at - 4 from wrapping below zero.
  for (std::size_t at = name.size(); at >= 4; --at) {
    if (paths::ascii_iequal(name.substr(at - 4, 4), ".lnk")) return std::string(name.substr(0, at - 4));
  }
  return std::string(name);
}

std::expected<void, IoError> write_durably(const std::string& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and O_TRUNC
  // drops the old content at once, before the new bytes are written.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
  if (!fd.valid()) return std::unexpected(IoError::last_os_error());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (n == 0) return std::unexpected(IoError(ErrorKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(IoError::last_os_error());
  // fsync comes first because a plain close does not wait for the disk. release() gives up
  // ownership before close, so the destructor does not close the same descriptor number a second
  // time.
  if (::close(fd.release()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

IoError unresolved() { return IoError(ErrorKind::NotFound, "the folder cannot be resolved"); }

// XDG_DESKTOP_DIR of a user-dirs.dirs text: "$HOME" followed by nothing or "/...", or an absolute path, in double
// quotes with backslash escapes; the last usable line counts.
struct DesktopEntryLine {
  bool under_home = false;
  std::string path;  // below the home when under_home
};
std::optional<DesktopEntryLine> desktop_dir_line(std::string_view text) {
  std::optional<DesktopEntryLine> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The rest is cut off before the line is examined, so each continue below moves on to the next
    // line and the loop ends even without a final line break.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto skip_blanks = [&line] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with("XDG_DESKTOP_DIR")) continue;
    line.remove_prefix(15);
    skip_blanks();
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);
    std::string value;
    bool closed = false;
    while (!line.empty()) {
      char c = line.front();
      line.remove_prefix(1);
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\' && !line.empty()) {
        c = line.front();
        line.remove_prefix(1);
      }
      value += c;
    }
    if (!closed) continue;
    if (value.starts_with("$HOME")) {
      std::string below = value.substr(5);
      // "$HOME/Desk" leaves "/Desk" and is kept; "$HOMEDesk" leaves "Desk", which would be another
      // variable's name, and is skipped.
      if (!below.empty() && below.front() != '/') continue;
      found = DesktopEntryLine{true, std::move(below)};
    } else if (value.starts_with('/')) {
      found = DesktopEntryLine{false, std::move(value)};
    }
  }
  return found;
}

std::expected<std::string, IoError> desktop_folder(const std::optional<std::string>& home) {
  const auto config = absolute_env("XDG_CONFIG_HOME");
  const std::optional<std::string> config_home = config ? config : home ? std::optional(paths::join(*home, ".config"))
                                                                         : std::nullopt;
  if (config_home) {
    // A file that cannot be read, or that has no usable line, is no error: control falls through
    // to the Desktop folder under the home.
    const auto text = whole_file::read(paths::join(*config_home, "user-dirs.dirs"), whole_file::kSmallFileCap);
    if (text) {
      if (const auto line = desktop_dir_line(*text)) {
        if (!line->under_home) return line->path;
        if (!home) return std::unexpected(unresolved());
        // The leading slash is dropped before joining, so "/Desk" becomes "Desk" below the home; a
        // bare "$HOME" or "$HOME/" means the home itself.
        return line->path.empty() || line->path == "/" ? *home : paths::join(*home, line->path.substr(1));
      }
    }
  }
  if (!home) return std::unexpected(unresolved());
  return paths::join(*home, "Desktop");
}

}  // namespace

std::string quote_exec_argument(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (escaped_in_quotes(c)) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::vector<std::string>> split_exec(std::string_view exec) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = exec.size();
  // '%' is written "%%"; any other '%' starts a field code, which a link never holds.
  const auto percent = [&](std::string& arg) {
    // Needs i to be on a '%'. On success both characters are consumed; a lone '%' at the end fails
    // like a field code.
    if (i + 1 >= n || exec[i + 1] != '%') return false;
    arg += '%';
    i += 2;
    return true;
  };
  while (true) {
    while (i < n && exec[i] == ' ') ++i;
    if (i == n) break;
    std::string arg;
    if (exec[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n && !closed) {
        const char c = exec[i];
        if (c == '"') {
          closed = true;
          ++i;
        } else if (c == '\\') {
          if (i + 1 >= n || !escaped_in_quotes(exec[i + 1])) return std::nullopt;
          arg += exec[i + 1];
          i += 2;
        } else if (c == '`' || c == '$') {
          return std::nullopt;
        } else if (c == '%') {
          if (!percent(arg)) return std::nullopt;
        } else {
          arg += c;
          ++i;
        }
      }
      // A closing quote must be followed by a space or the end, so "a"b is refused rather than
      // joined into one argument.
      if (!closed || (i < n && exec[i] != ' ')) return std::nullopt;
    } else {
      while (i < n && exec[i] != ' ') {
        const char c = exec[i];
        if (reserved(c)) return std::nullopt;
        if (c == '%') {
          if (!percent(arg)) return std::nullopt;
        } else {
          arg += c;
          ++i;
        }
      }
    }
    args.push_back(std::move(arg));
  }
  if (args.empty()) return std::nullopt;
  return args;
}

std::int32_t DesktopEntryLinks::enter_apartment() const { return import_env::kSOk; }

void DesktopEntryLinks::leave_apartment() const {}

std::expected<std::string, IoError> DesktopEntryLinks::known_folder(int kind) const {
  const auto home = absolute_env("HOME");
  const auto data = absolute_env("XDG_DATA_HOME");
  const std::optional<std::string> data_home = data ? data : home ? std::optional(paths::join(*home, ".local/share"))
                                                                   : std::nullopt;
  switch (kind) {
    case 0:
      if (!data_home) return std::unexpected(unresolved());
      return paths::join(*data_home, "applications");
    case 1:
      return desktop_folder(home);
    case 2:
      if (!data_home) return std::unexpected(unresolved());
      return paths::join(*data_home, kPinnedFolder);
    default:
      return std::unexpected(IoError(ErrorKind::InvalidInput, "not a shortcut folder"));
  }
}

std::expected<ShortcutRead, IoError> DesktopEntryLinks::load_link(const std::string& path) const {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(IoError(ErrorKind::InvalidInput, "the link path holds a NUL"));
  }
  auto data = whole_file::read(path, whole_file::kSmallFileCap);
  if (!data) return std::unexpected(std::move(data.error()));
  return parse_entry(*data);
}

std::expected<void, IoError> DesktopEntryLinks::save_link(const std::string& path, const std::string& target,
                                                          const std::string& work_dir,
                                                          const std::optional<std::string>& id) const {
  // Without an id the path is listed twice, which keeps the list at four pointers and only repeats
  // a check. No NUL may pass, because the c_str() calls below would cut the text at it.
  for (const std::string* value : {&path, &target, &work_dir, id ? &*id : &path}) {
    if (value->find('\0') != std::string::npos || !text::valid_utf8(*value)) {
      return std::unexpected(IoError(ErrorKind::InvalidInput, "a link's text holds a NUL or is not UTF-8"));
    }
  }
  KeyFile file(g_key_file_new());
  g_key_file_set_string(file.get(), kGroup, "Type", "Application");
  g_key_file_set_string(file.get(), kGroup, "Name", link_name(path).c_str());
  // Two layers of escaping apply: a target /a$b becomes "/a\$b" here, and GLib then doubles the
  // backslash in the file. Reading undoes them in reverse, GLib first and split_exec second.
  g_key_file_set_string(file.get(), kGroup, "Exec", quote_exec_argument(target).c_str());
  g_key_file_set_string(file.get(), kGroup, "Path", work_dir.c_str());
  if (id) g_key_file_set_string(file.get(), kGroup, "StartupWMClass", id->c_str());
  gsize size = 0;
  gchar* data = g_key_file_to_data(file.get(), &size, nullptr);
  const std::string text(data, size);
  g_free(data);
  return write_durably(path, text);
}

}  // namespace velquarin_desktop_lib::platform::linux_ports

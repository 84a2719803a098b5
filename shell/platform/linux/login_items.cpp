/*
 * Keeps one desktop-entry file per name in the autostart directory: set writes it whole,
 * delete_run unlinks it, and delete_startup_state drops the on/off lines and keeps the rest. The
 * object holds only the directory, so each call works on the file as it is at that moment.
 */
#include "shell/platform/linux/login_items.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "core/store/atomic_file.hpp"
#include "core/util/whole_file.hpp"
#include "shell/app_icon.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

namespace {

// EIO fills in when the error has no OS code, so the failure does not come back as 0, which means
// done.
std::uint32_t code_of(const desktop_core::util::io::IoError& error) {
  return static_cast<std::uint32_t>(error.os_code().value_or(EIO));
}

bool state_key(const std::string& line) {
  return line.starts_with("Hidden=") || line.starts_with("X-GNOME-Autostart-enabled=");
}

}  // namespace

std::optional<std::filesystem::path> XdgAutostart::config_home_from_env() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

std::string exec_value(const std::string& command) {
  std::string out;
  for (const char c : command) {
    if (c == '%') {
      // In Exec a single "%" starts a field code; doubled, it is a plain percent sign.
      out += "%%";
    } else if (c == '\\') {
      // Escaped once inside the quoted argument and once more as a desktop-entry string.
      out += "\\\\\\\\";
    } else if (c == '$' || c == '`') {
      // Puts two backslashes before the character: string unescaping leaves one and the
      // quoted-argument rule drops that, so $ is stored as \\$ and arrives as $.
      out += "\\\\";
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::uint32_t XdgAutostart::set(const std::string& name, const std::string& command) const {
  std::ostringstream entry;
  entry << "[Desktop Entry]\nType=Application\nName=Velquarin\nExec=" << exec_value(command)
        << "\nIcon=" << app_icon::kIconName << "\nTerminal=false\n";
  // The whole file is replaced, so on/off keys in an earlier entry go too.
  const auto outcome = desktop_core::store::atomic_file::replace_quick(entry_path(name), entry.str());
  if (!outcome.written()) return code_of(*outcome.error());
  return 0;
}

std::uint32_t XdgAutostart::delete_run(const std::string& name) const {
  if (::unlink(entry_path(name).c_str()) != 0 && errno != ENOENT) return static_cast<std::uint32_t>(errno);
  return 0;
}

std::uint32_t XdgAutostart::delete_startup_state(const std::string& name) const {
  namespace whole_file = desktop_core::util::whole_file;
  auto file = whole_file::Reader::open(entry_path(name));
  if (!file) return file.error().os_code() == ENOENT ? 0 : code_of(file.error());
  const auto text = file->read_to_end(whole_file::kSmallFileCap);
  if (!text) return EIO;
  std::istringstream in(*text);
  std::string kept;
  std::string line;
  bool changed = false;
  while (std::getline(in, line)) {
    if (state_key(line)) {
      changed = true;
      continue;
    }
    // getline drops the newline, so each kept line gets one back, even a last line that had none.
    kept += line + "\n";
  }
  if (!changed) return 0;
  const auto outcome = desktop_core::store::atomic_file::replace_quick(entry_path(name), kept);
  return outcome.written() ? 0 : code_of(*outcome.error());
}

}  // namespace velquarin_desktop_lib::platform::linux_ports

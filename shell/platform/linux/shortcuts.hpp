#pragma once

// Shortcuts as this machine keeps them: a small link file of our own that holds what a Windows shell link of
// this program holds (target, working directory, application id), and the folders it lives in.
//
//   VQLINK 1
//   target=/opt/velquarin/VelquarinDesktop.exe
//   workdir=/opt/velquarin
//   appid=app.velquarin.desktop      (no line: no id; a line "appid-other": an id of another type)
//
// Every read and write runs on a short-lived thread named "shortcuts-com" that the caller joins at once, as the
// shell-link calls do on Windows; a thread that cannot start or that throws is an error of the operation.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/rt/thread_name.hpp"
#include "core/util/io.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

using desktop_core::util::io::IoError;

// The application id a shortcut carries.
struct AppIdState {
  enum class Kind : std::uint8_t { none, text, other };
  Kind kind = Kind::none;
  std::string text;
  friend bool operator==(const AppIdState&, const AppIdState&) = default;
};

struct ShortcutRead {
  std::string target;
  AppIdState app_id;
};

// The shell-link reader and writer. Tests replace it to make writes or reads fail or lie.
class ShortcutIo {
 public:
  virtual ~ShortcutIo() = default;
  virtual std::expected<ShortcutRead, IoError> read_shortcut(const std::filesystem::path& link) const = 0;
  virtual std::expected<void, IoError> write_shortcut(const std::filesystem::path& link, const std::string& target,
                                                      const std::string& work_dir,
                                                      const std::optional<std::string>& app_id) const = 0;
};

// The link-file format above on the local file system.
class LinkFileIo final : public ShortcutIo {
 public:
  std::expected<ShortcutRead, IoError> read_shortcut(const std::filesystem::path& link) const override;
  // Texts holding NUL or a line break are InvalidInput; the file is created or overwritten.
  std::expected<void, IoError> write_shortcut(const std::filesystem::path& link, const std::string& target,
                                              const std::string& work_dir,
                                              const std::optional<std::string>& app_id) const override;
};

// The shortcut folders by index: 0 the Start-menu programs, 1 the desktop, 2 the pinned taskbar ("TaskBar" under
// the pinned folder). They stand under `base` (the data directory's "shortcuts" folder) so that the program's
// link files never mix with the desktop's own entries.
std::expected<std::filesystem::path, IoError> shortcut_folder(const std::filesystem::path& base, int index);

inline constexpr std::string_view kComThreadName = "shortcuts-com";

// Runs work on a fresh "shortcuts-com" thread and joins it. A thread that cannot start gives its error; one that
// throws gives Other "a shortcut thread panicked".
template <class T>
std::expected<T, IoError> run_on_com_thread(std::function<T()> work) {
  std::optional<T> answer;
  bool panicked = false;
  try {
    std::thread thread([&] {
      desktop_core::rt::set_current_thread_name(kComThreadName);
      try {
        answer.emplace(work());
      } catch (...) {
        panicked = true;
      }
    });
    thread.join();
  } catch (const std::system_error& error) {
    return std::unexpected(IoError::from_errno(error.code().value()));
  }
  if (panicked || !answer) {
    return std::unexpected(IoError(desktop_core::util::io::ErrorKind::Other, "a shortcut thread panicked"));
  }
  return std::move(*answer);
}

}  // namespace velquarin_desktop_lib::platform::linux_ports

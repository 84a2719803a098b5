#pragma once

// The Windows shell as the shortcut work of the clean-up uses it: the COM apartment of the calling thread, the
// known folders and the shell links with their application user model id. The Windows layer implements it with
// CoInitializeEx, SHGetKnownFolderPath, CLSID_ShellLink, IPersistFile and IPropertyStore; this machine with
// Desktop Entry files in the XDG folders (shell/platform/linux/shortcuts.hpp); tests with scripted fakes.
//
// Every call runs on a "shortcuts-com" thread of run_on_com_thread (com_thread.hpp), the folder and link calls
// between enter_apartment and leave_apartment, so no COM object ever crosses threads: only texts go in and out.
// Implementations hold no state between calls and are shared between threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/util/io.hpp"

namespace velquarin_desktop_lib::import_env {

using desktop_core::util::io::IoError;

// The id property of a shortcut as read: absent (no value), text, or unusable (a value of another type, a null
// string).
struct AppIdState {
  enum class Kind : std::uint8_t { absent, text, unusable };
  Kind kind = Kind::absent;
  std::string text;  // for Kind::text only

  static AppIdState absent() { return {}; }
  static AppIdState of_text(std::string id) { return {Kind::text, std::move(id)}; }
  static AppIdState unusable() { return {Kind::unusable, {}}; }
  friend bool operator==(const AppIdState&, const AppIdState&) = default;
};

struct ShortcutRead {
  std::string target;
  AppIdState id;
};

class ShellLinks {
 public:
  virtual ~ShellLinks() = default;

  // Enters a single-threaded apartment on the calling thread (CoInitializeEx, no reserved pointer,
  // COINIT_APARTMENTTHREADED): its HRESULT.
  virtual std::int32_t enter_apartment() const = 0;
  // Leaves it (CoUninitialize); called only after an entry that answered S_OK or S_FALSE.
  virtual void leave_apartment() const = 0;

  // The known folder of a kind (0 the Start menu's programs, 1 the desktop, 2 the pinned items, before "TaskBar"
  // is joined on), as text; the error of the lookup.
  virtual std::expected<std::string, IoError> known_folder(int kind) const = 0;
  // The shell link at `path`: its target (read into 32768 UTF-16 units, ended by the first NUL) and its id. Any
  // failure to open or understand the file is an error.
  virtual std::expected<ShortcutRead, IoError> load_link(const std::string& path) const = 0;
  // Writes a shell link at `path` that holds the target, the working directory and, when given, the id; nothing
  // else. An existing file there is replaced.
  virtual std::expected<void, IoError> save_link(const std::string& path, const std::string& target,
                                                 const std::string& work_dir,
                                                 const std::optional<std::string>& id) const = 0;
};

}  // namespace velquarin_desktop_lib::import_env

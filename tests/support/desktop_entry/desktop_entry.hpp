#pragma once

// A desktop entry as GLib's GDesktopAppInfo loads it by path: what a desktop would start from it.

#include <optional>
#include <string>

namespace vq_test {

struct LoadedEntry {
  std::string name;
  std::string executable;  // the program of its Exec, as GLib's launcher splits the command line
  std::string path;        // its working directory ("" when none)
  std::optional<std::string> startup_wm_class;
};

// None when GLib does not load the file as an application (no key file, no Exec, a program that is no executable).
std::optional<LoadedEntry> load_desktop_entry(const std::string& file);

}  // namespace vq_test

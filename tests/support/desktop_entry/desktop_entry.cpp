#include "tests/support/desktop_entry/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>

namespace vq_test {

std::optional<LoadedEntry> load_desktop_entry(const std::string& file) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (info == nullptr) return std::nullopt;
  LoadedEntry entry;
  entry.name = g_app_info_get_name(G_APP_INFO(info));
  // The program as the launcher takes it from the command line (get_executable answers its first word unparsed).
  gint argc = 0;
  gchar** argv = nullptr;
  if (g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), &argc, &argv, nullptr)) {
    entry.executable = argv[0];
    g_strfreev(argv);
  }
  if (gchar* path = g_desktop_app_info_get_string(info, "Path")) {
    entry.path = path;
    g_free(path);
  }
  if (const char* wm_class = g_desktop_app_info_get_startup_wm_class(info)) entry.startup_wm_class = wm_class;
  g_object_unref(info);
  return entry;
}

}  // namespace vq_test

#pragma once

// The program's tray menu as a tray host meets it on the program's session bus: the exported layout
// (com.canonical.dbusmenu's GetLayout, through gdbus) and a click on one of its rows (Event "clicked").

#include <sys/types.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/patience.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {

inline constexpr std::string_view kIconShown = "INFO velquarin_desktop_lib::tray: the tray icon is shown";
inline constexpr std::string_view kMenuPath = "/org/ayatana/NotificationItem/velquarin/Menu";

// The session bus address the program runs with, read from its environment.
inline std::optional<std::string> bus_address(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  constexpr std::string_view kName = "DBUS_SESSION_BUS_ADDRESS=";
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.starts_with(kName)) return entry.substr(kName.size());
  }
  return std::nullopt;
}

// The menu of the program's indicator on its bus, as gdbus prints it, with the bus name that exports it.
struct ExportedMenu {
  std::string owner;
  std::string layout;
};

// The menu's layout as this bus name exports it; none when it exports none. A name that never answers (with
// accessibility on, the bus holds such names) would hold each try for gdbus's default of 25 s.
inline std::optional<std::string> menu_layout(vq_test::ProgramCase& c, const std::map<std::string, std::string>& env,
                                              const std::string& owner) {
  return c.run_inside({"/usr/bin/gdbus", "call", "--session", "--timeout", "5", "--dest", owner, "--object-path",
                       std::string(kMenuPath), "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1",
                       "[]"},
                      env);
}

inline std::optional<ExportedMenu> exported_menu(vq_test::ProgramCase& c,
                                                const std::map<std::string, std::string>& env) {
  const auto names = c.run_inside({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                   "--object-path", "/org/freedesktop/DBus", "--method",
                                   "org.freedesktop.DBus.ListNames"},
                                  env);
  if (!names) return std::nullopt;
  const std::regex unique("'(:[0-9.]+)'");
  for (std::sregex_iterator it(names->begin(), names->end(), unique), end; it != end; ++it) {
    const std::string owner = (*it)[1];
    const auto layout = menu_layout(c, env, owner);
    if (layout) return ExportedMenu{owner, *layout};
  }
  return std::nullopt;
}

// The dbusmenu id of the row with this label; none when the layout has no such row.
inline std::optional<std::string> row_id(const std::string& layout, const std::string& label) {
  const std::regex row("\\((\\d+), \\{[^}]*'label': <'" + label + "'>");
  std::smatch match;
  if (!std::regex_search(layout, match, row)) return std::nullopt;
  return match[1].str();
}

// The program's exported menu as a tray host finds it on the program's session bus.
struct RunningMenu {
  std::map<std::string, std::string> env;
  ExportedMenu menu;
};

inline std::optional<RunningMenu> running_menu(vq_test::ProgramCase& c, vq_test::ProgramRun& app) {
  const auto address = bus_address(app.pid());
  if (!address) {
    ADD_FAILURE() << "the program runs without a session bus";
    return std::nullopt;
  }
  RunningMenu running{{{"DBUS_SESSION_BUS_ADDRESS", *address}}, {}};
  // The indicator exports its menu once its own bus connection is made, a moment after the icon.
  std::optional<ExportedMenu> menu;
  if (!vq_test::eventually([&] { return (menu = exported_menu(c, running.env)).has_value(); })) {
    ADD_FAILURE() << "no bus name exports the indicator's menu\n" << app.err();
    return std::nullopt;
  }
  running.menu = std::move(*menu);
  return running;
}

// Sends "clicked" for the row with this label, as a tray host does. The menu numbers its rows anew when it is
// refilled (a status change a moment after the start), and an event for a row that went is refused: the layout is
// read again before each try, as a host reads it again on the menu's change signal.
inline testing::AssertionResult click(vq_test::ProgramCase& c, const RunningMenu& running,
                                      const std::string& label) {
  std::string layout = running.menu.layout;
  bool delivered = vq_test::eventually([&] {
    if (auto now = menu_layout(c, running.env, running.menu.owner)) layout = std::move(*now);
    const auto id = row_id(layout, label);
    return id && c.run_inside({"/usr/bin/gdbus", "call", "--session", "--dest", running.menu.owner,
                               "--object-path", std::string(kMenuPath), "--method",
                               "com.canonical.dbusmenu.Event", *id, "clicked", "<0>", "0"},
                              running.env)
                     .has_value();
  });
  if (!delivered) return testing::AssertionFailure() << "the click on " << label << " was not delivered in " << layout;
  return testing::AssertionSuccess();
}

}  // namespace program_suite

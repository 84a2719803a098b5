#pragma once

// The tray's texts from a tray model: the update state from the updater's report, the update entry's label, the
// menu entries with their flags, and the tooltip. Pure, lock-free and never failing; a missing text falls back as
// lookup does (the language, then "en", then the key).

#include <string>
#include <vector>

#include "core/i18n/tray_model.hpp"
#include "core/i18n/tray_update_state.hpp"

namespace desktop_core::i18n {

// One row of the menu. A separator has the id separator and an empty label; the shell drops rows that are not
// visible.
struct TrayMenuEntry {
  std::string label;
  bool enabled = true;
  bool visible = true;
  TrayItemId id = TrayItemId::separator;
  friend bool operator==(const TrayMenuEntry&, const TrayMenuEntry&) = default;
};

// Variant by variant; a version as "major.minor.patch" in decimal.
TrayUpdateState tray_update_state(const UpdaterTrayStatus& status);

std::string tray_update_menu_label(std::string_view language, const TrayUpdateState& state);

// Nine entries in Normal mode, eight in the two safe modes, in menu order.
std::vector<TrayMenuEntry> tray_menu_items(const TrayModel& model);

std::string tray_tooltip(const TrayModel& model);

}  // namespace desktop_core::i18n

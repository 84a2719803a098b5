/*
 * Finds a menu id's item by comparing the text with what id_text gives for each clickable item.
 */
#include "shell/tray/item_id.hpp"

#include <array>

namespace velquarin_desktop_lib::tray {

std::optional<TrayItemId> parse_item_id(std::string_view text) {
  // An item absent from this list never parses, and dispatch_click drops its clicks; a new
  // clickable item must be added here.
  static constexpr std::array kClickable = {
      TrayItemId::open,    TrayItemId::toggle,  TrayItemId::update,        TrayItemId::download,
      TrayItemId::quit,    TrayItemId::retry,   TrayItemId::restart,       TrayItemId::check_updates,
      TrayItemId::download_installer, TrayItemId::support,
  };
  for (const TrayItemId id : kClickable) {
    if (desktop_core::i18n::id_text(id) == text) return id;
  }
  return std::nullopt;
}

}  // namespace velquarin_desktop_lib::tray

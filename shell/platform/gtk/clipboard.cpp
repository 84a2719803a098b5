/*
 * Reads and writes the desktop clipboard as plain text, keeping an unreachable clipboard (none)
 * apart from one without text (empty).
 */
#include "shell/platform/gtk/clipboard.hpp"

#include <gtk/gtk.h>

namespace velquarin_desktop_lib::platform::gtk {

std::optional<std::string> GtkClipboardAccess::read_text() {
  ::GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (board == nullptr) return std::nullopt;
  // Runs the main loop while it waits, so other handlers may run before it returns.
  gchar* text = gtk_clipboard_wait_for_text(board);
  if (text == nullptr) return std::string();  // a clipboard without text
  std::string out(text);
  g_free(text);
  return out;
}

bool GtkClipboardAccess::write_text(const std::string& text) {
  ::GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (board == nullptr || text.find('\0') != std::string::npos) return false;
  gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
  // Asks for the text to outlast this program.
  gtk_clipboard_store(board);
  return true;
}

}  // namespace velquarin_desktop_lib::platform::gtk

#pragma once

// The clipboard through GTK. Only the GTK loop's thread may use it (the clipboard port posts there).

#include "shell/clipboard_port.hpp"

namespace velquarin_desktop_lib::platform::gtk {

class GtkClipboardAccess final : public clipboard::ClipboardAccess {
 public:
  std::optional<std::string> read_text() override;
  bool write_text(const std::string& text) override;
};

}  // namespace velquarin_desktop_lib::platform::gtk

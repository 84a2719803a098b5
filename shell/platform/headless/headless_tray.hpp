#pragma once

// The headless tray: records the icon it was asked to make and each change, fails any step on request, can lose
// its icon, and fires menu clicks by id and a left double click into the handlers the icon was made with.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "shell/platform/tray_backend.hpp"

namespace velquarin_desktop_lib::platform {

class HeadlessTray final : public TrayBackend {
 public:
  enum class Step : std::uint8_t { build_menu, create, set_menu, set_tooltip, set_image };

  struct Icon {
    std::string id;
    std::string image;  // the image's name
    std::string tooltip;
    TrayMenu menu;
    bool menu_on_left_click = false;
  };

  bool has_icon(std::string_view id) override;
  bool build_menu(const TrayMenu& menu) override;
  bool create_icon(TrayIconSpec spec) override;
  bool set_menu(std::string_view id, const TrayMenu& menu) override;
  bool set_tooltip(std::string_view id, std::string_view text) override;
  bool set_image(std::string_view id, const TrayImage& image) override;

  // Makes the step fail (or work again).
  void fail(Step step, bool fail = true);
  // The icon goes, as when the desktop removed it.
  void remove_icon();
  // Fires the icon's menu handler with this id text; false without an icon.
  bool click(std::string_view id);
  // Fires the icon's event handler with a left double click; false without an icon.
  bool double_click();

  std::optional<Icon> icon() const;
  // Successful creations so far.
  std::size_t creations() const;

 private:
  bool fails(Step step) const;
  mutable std::mutex mutex_;
  std::optional<Icon> icon_;  // guarded by mutex_
  std::function<void(std::string_view)> on_menu_;
  std::function<void(TrayIconEvent)> on_icon_;
  std::size_t creations_ = 0;
  unsigned failing_ = 0;  // a bit per step
};

}  // namespace velquarin_desktop_lib::platform

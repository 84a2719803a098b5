#pragma once

// The desktop shell's tray icons, as the tray host draws them: look an icon up by id, create it with its image,
// tooltip, menu and event handlers, and change its menu, tooltip or image. Each step answers whether it worked.
// Loop's thread only.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velquarin_desktop_lib::platform {

// One menu row: a separator, or an item with its id text, label and enabled flag (no accelerator).
struct TrayRow {
  std::string id;
  std::string label;
  bool enabled = true;
  bool separator = false;
  friend bool operator==(const TrayRow&, const TrayRow&) = default;
};
using TrayMenu = std::vector<TrayRow>;

// A decoded icon image: its name ("colour", "grey", "red") and its PNG bytes, 32 by 32 8-bit RGBA.
struct TrayImage {
  std::string_view name;
  std::span<const std::uint8_t> png;
};

enum class TrayIconEvent : std::uint8_t { left_double_click, other };

struct TrayIconSpec {
  std::string id;
  TrayImage image;
  std::string tooltip;
  TrayMenu menu;
  bool menu_on_left_click = false;  // the menu opens on the secondary button only
  std::function<void(std::string_view id)> on_menu;
  std::function<void(TrayIconEvent)> on_icon;
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual bool has_icon(std::string_view id) = 0;
  // Whether these rows make a menu.
  virtual bool build_menu(const TrayMenu& menu) = 0;
  virtual bool create_icon(TrayIconSpec spec) = 0;
  virtual bool set_menu(std::string_view id, const TrayMenu& menu) = 0;
  virtual bool set_tooltip(std::string_view id, std::string_view text) = 0;
  virtual bool set_image(std::string_view id, const TrayImage& image) = 0;
};

}  // namespace velquarin_desktop_lib::platform

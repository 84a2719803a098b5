/*
 * Reduces the core's tray model to what the shell draws, and picks the image for an icon state.
 * from_model runs when a render is requested; decode_icon runs later, on the loop, when render_now
 * draws the view.
 */
#include "shell/tray/view.hpp"

#include <array>
#include <string_view>

#include "core/i18n/tray_texts.hpp"
#include "shell/tray/images.hpp"

namespace velquarin_desktop_lib::tray {

namespace i18n = desktop_core::i18n;

TrayView TrayView::from_model(const i18n::TrayModel& model) {
  TrayView view;
  for (const desktop_core::i18n::TrayMenuEntry& entry : desktop_core::i18n::tray_menu_items(model)) {
    if (!entry.visible) continue;
    if (entry.id == i18n::TrayItemId::separator) {
      view.items.push_back({"", "", true, true});
    } else {
      view.items.push_back({std::string(i18n::id_text(entry.id)), entry.label, entry.enabled, false});
    }
  }
  view.tooltip = desktop_core::i18n::tray_tooltip(model);
  using Update = desktop_core::i18n::TrayUpdateState::Tag;
  // The order of the tests sets the priority: an update that is ready while the server has failed
  // gives 0, not 3, but without a worker the same model gives 3.
  if (model.mode != i18n::TrayMode::Normal || model.worker_unavailable) {
    view.icon_state = 3;
  } else if (model.update.tag == Update::downloading || model.update.tag == Update::ready) {
    view.icon_state = 0;
  } else {
    switch (model.server) {
      case i18n::ServerStatus::running: view.icon_state = 2; break;
      case i18n::ServerStatus::stopped: view.icon_state = 1; break;
      case i18n::ServerStatus::failed: view.icon_state = 3; break;
    }
  }
  return view;
}

namespace {

struct StateImage {
  std::string_view name;
  std::span<const std::uint8_t> png;
};

StateImage state_image(std::uint8_t icon_state) {
  switch (icon_state) {
    case 1: return {"grey", images::grey()};
    case 3: return {"red", images::red()};
    // States 0 and 2 land here, as would any value above 3.
    default: return {"colour", images::colour()};
  }
}

// Reads four bytes without a bounds check, so the caller must have checked the size. Bytes 00 00
// 00 20 (hex) give 32.
std::uint32_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

}  // namespace

std::span<const std::uint8_t> icon_png(std::uint8_t icon_state) { return state_image(icon_state).png; }

std::optional<platform::TrayImage> decode_icon(std::uint8_t icon_state) {
  const StateImage image = state_image(icon_state);
  static constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The 33 bytes required below are the signature (8) and the whole IHDR chunk: length 4, type 4,
  // data 13, checksum 4. That test must come first, as the later ones read up to offset 25.
  const std::span<const std::uint8_t> png = image.png;
  // Signature, the IHDR chunk's length and type, width, height, bit depth and colour type (6: RGBA).
  if (png.size() < 33 || !std::equal(kSignature.begin(), kSignature.end(), png.begin())) return std::nullopt;
  if (big_endian(png, 8) != 13 || std::string_view(reinterpret_cast<const char*>(png.data() + 12), 4) != "IHDR") {
    return std::nullopt;
  }
  if (big_endian(png, 16) != 32 || big_endian(png, 20) != 32 || png[24] != 8 || png[25] != 6) return std::nullopt;
  // The bytes are passed on still encoded; nothing past the header has been looked at.
  return platform::TrayImage{image.name, png};
}

}  // namespace velquarin_desktop_lib::tray

/*
 * Stands in for a real tray by keeping one icon record in memory. Creation stores the record and
 * the two handlers, later changes edit it only when the id matches, and the simulated clicks run
 * the stored handlers. One mutex guards the record, handlers, counter and failure bits, and it is
 * released before a handler runs.
 */
#include "shell/platform/headless/headless_tray.hpp"

namespace velquarin_desktop_lib::platform {

// Takes no lock itself: callers hold mutex_, which is not recursive.
bool HeadlessTray::fails(Step step) const { return (failing_ >> static_cast<unsigned>(step)) & 1U; }

void HeadlessTray::fail(Step step, bool fail) {
  std::lock_guard lock(mutex_);
  // Each step owns the bit at its enum value, so set_menu (2) uses mask 4 and leaves the other
  // steps as they were.
  const unsigned bit = 1U << static_cast<unsigned>(step);
  failing_ = fail ? (failing_ | bit) : (failing_ & ~bit);
}

bool HeadlessTray::has_icon(std::string_view id) {
  std::lock_guard lock(mutex_);
  return icon_ && icon_->id == id;
}

bool HeadlessTray::build_menu(const TrayMenu&) {
  std::lock_guard lock(mutex_);
  return !fails(Step::build_menu);
}

bool HeadlessTray::create_icon(TrayIconSpec spec) {
  std::lock_guard lock(mutex_);
  // A second icon is refused until remove_icon clears the first, and a refused creation is not
  // counted.
  if (fails(Step::create) || icon_) return false;
  icon_ = Icon{spec.id, std::string(spec.image.name), spec.tooltip, spec.menu, spec.menu_on_left_click};
  on_menu_ = std::move(spec.on_menu);
  on_icon_ = std::move(spec.on_icon);
  ++creations_;
  return true;
}

bool HeadlessTray::set_menu(std::string_view id, const TrayMenu& menu) {
  std::lock_guard lock(mutex_);
  if (fails(Step::set_menu) || !icon_ || icon_->id != id) return false;
  icon_->menu = menu;
  return true;
}

bool HeadlessTray::set_tooltip(std::string_view id, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (fails(Step::set_tooltip) || !icon_ || icon_->id != id) return false;
  icon_->tooltip = text;
  return true;
}

bool HeadlessTray::set_image(std::string_view id, const TrayImage& image) {
  std::lock_guard lock(mutex_);
  if (fails(Step::set_image) || !icon_ || icon_->id != id) return false;
  icon_->image = image.name;
  return true;
}

void HeadlessTray::remove_icon() {
  std::lock_guard lock(mutex_);
  icon_.reset();
  on_menu_ = nullptr;
  on_icon_ = nullptr;
}

bool HeadlessTray::click(std::string_view id) {
  // The handler is copied under the lock and called after it, so it may call back into the tray
  // without deadlocking.
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!icon_) return false;
    handler = on_menu_;
  }
  // The id is passed on without being compared with the icon's, and an empty handler still counts
  // as a click.
  if (handler) handler(id);
  return true;
}

bool HeadlessTray::double_click() {
  std::function<void(TrayIconEvent)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!icon_) return false;
    handler = on_icon_;
  }
  if (handler) handler(TrayIconEvent::left_double_click);
  return true;
}

std::optional<HeadlessTray::Icon> HeadlessTray::icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}

std::size_t HeadlessTray::creations() const {
  std::lock_guard lock(mutex_);
  return creations_;
}

}  // namespace velquarin_desktop_lib::platform

#pragma once

// Toasts through libnotify: the desktop's notification service over the session bus.

#include <memory>
#include <string_view>

#include "shell/platform/linux/notify.hpp"

namespace velquarin_desktop_lib::platform::gtk {

// Initialises libnotify under the app id; on the event loop's thread, so that the service's signals (a click, a
// close) arrive on the loop. None when libnotify cannot be initialised.
std::shared_ptr<linux_ports::notify::ToastPresenter> libnotify_presenter(std::string_view app_id);

}  // namespace velquarin_desktop_lib::platform::gtk

#pragma once

// Hands tray menu clicks to the core's click handler, once the core has attached one.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "shell/tray/item_id.hpp"

namespace velquarin_desktop_lib::tray {

using ClickHandler = std::function<void(TrayItemId)>;

class TrayClickDispatcher {
 public:
  // On the loop's thread, from the menu's event handler. The handler runs outside the lock.
  void dispatch_click(std::string_view id_text);
  // A later attach wins; the earlier handler is released.
  void attach_handler(ClickHandler handler);

 private:
  std::mutex mutex_;
  std::shared_ptr<const ClickHandler> handler_;  // guarded by mutex_
};

}  // namespace velquarin_desktop_lib::tray

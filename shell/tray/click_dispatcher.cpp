/*
 * Turns a menu event's id text into an item and runs the attached handler on the thread that
 * delivered the event.
 */
#include "shell/tray/click_dispatcher.hpp"

#include "core/log/log.hpp"

namespace velquarin_desktop_lib::tray {

void TrayClickDispatcher::dispatch_click(std::string_view id_text) {
  const std::optional<TrayItemId> item = parse_item_id(id_text);
  if (!item) {
    VQ_DEBUG(kLogTarget, "a menu event that is not a tray click");
    return;
  }
  std::shared_ptr<const ClickHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (!handler || !*handler) {
    VQ_DEBUG(kLogTarget, "a tray click before the dispatcher was attached");
    return;
  }
  (*handler)(*item);
}

void TrayClickDispatcher::attach_handler(ClickHandler handler) {
  auto shared = std::make_shared<const ClickHandler>(std::move(handler));
  std::lock_guard lock(mutex_);
  // After the swap `shared` holds the earlier handler. It was declared before the lock, so it is
  // released after the unlock, and destructors of captured state never run under mutex_.
  handler_.swap(shared);
}

}  // namespace velquarin_desktop_lib::tray

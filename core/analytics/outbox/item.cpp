/*
 * Answers questions about a queued item by the form it holds, and keeps a health event's JSON text
 * once made.
 */
#include "core/analytics/outbox/item.hpp"

namespace desktop_core::analytics::outbox {

const std::string& QueuedItem::id() const {
  return std::visit([](const auto& item) -> const std::string& { return item.id; }, form_);
}

const DesktopEvent* QueuedItem::health_event() const {
  const auto* health = std::get_if<HealthItem>(&form_);
  return health ? &health->event : nullptr;
}

const QueuedItem::EventText& QueuedItem::event_text() const {
  EventText& event = *event_text_;
  // Copies on several threads may meet here: one writes, the others wait. A failed result is kept
  // as well, so later writes return it without a new try.
  std::call_once(event.made, [&] {
    json::StringSink sink(event.text);
    event.result = std::get<HealthItem>(form_).event.serialize(sink);
  });
  return event;
}

std::string_view QueuedItem::event_type() const {
  if (const auto* health = std::get_if<HealthItem>(&form_)) return health->event.wire_name();
  if (const auto name = list_member<FunnelName>(std::get<FunnelItem>(form_).type)) return wire_name(*name);
  return "funnel";
}

}  // namespace desktop_core::analytics::outbox

#pragma once

// One queued event of the outbox: a funnel item or a health item, each with the outbox id that names it in the
// queue, the outbox file and the delivery. The id is drawn fresh for every enqueued event (a lower-case UUID
// version 4 text); an item read from the file keeps the id text the file gave, whatever its form.
//
//   QueuedItem item = QueuedItem::health(std::move(id), event);
//   item.event_type();          // "worker_error"
//   item.serialize(sink);       // the event's own object: what an ingest batch carries

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "core/analytics/event.hpp"
#include "core/analytics/lists.hpp"
#include "core/json/writer.hpp"

namespace desktop_core::analytics {

// The funnel event names an outbox knows; a funnel item of any other type is named "funnel" in warnings.
enum class FunnelName : std::uint8_t {
  desktop_launched,
  deepgram_key_added,
  first_subtitle,
  demo_started,
  demo_completed,
  demo_full_round,
  extension_connected,
  meet_joined,
  extension_store_open_requested,
};

template <>
struct ListNames<FunnelName> {
  static constexpr std::array<std::string_view, 9> kNames = {
      "desktop_launched", "deepgram_key_added",  "first_subtitle", "demo_started",
      "demo_completed",   "demo_full_round",     "extension_connected", "meet_joined",
      "extension_store_open_requested"};
};

}  // namespace desktop_core::analytics

namespace desktop_core::analytics::outbox {

// A funnel timestamp in the JSON number form it was read in (an enqueued one is unsigned).
using FunnelTimestamp = std::variant<std::uint64_t, std::int64_t, double>;

struct FunnelItem {
  FunnelTimestamp timestamp;  // milliseconds since the Unix epoch
  std::string id;
  std::string type;  // the funnel event name as given
  std::string device_id;
  std::string app_version;

  friend bool operator==(const FunnelItem&, const FunnelItem&) = default;
};

struct HealthItem {
  DesktopEvent event;
  std::string id;

  friend bool operator==(const HealthItem&, const HealthItem&) = default;
};

// A value: copying it copies every text and the event (the copies share the event's written text). Thread-safe
// to read from several threads.
class QueuedItem {
 public:
  using Form = std::variant<FunnelItem, HealthItem>;

  QueuedItem(FunnelItem item) : form_(std::move(item)) {}
  QueuedItem(HealthItem item) : form_(std::move(item)), event_text_(std::make_shared<EventText>()) {}

  const Form& form() const { return form_; }
  const std::string& id() const;
  // The health item's event; null for a funnel item.
  const DesktopEvent* health_event() const;

  // The name warnings give: the health event's type, the funnel name, or "funnel" for a funnel item of another
  // type. A static text.
  std::string_view event_type() const;

  // Appends the item's element of an ingest batch: a funnel item's {"type","device_id","timestamp",
  // "app_version"} or the health event's own object. The id is not sent.
  template <json::Sink S>
  json::WriteResult serialize(S& sink) const {
    if (std::holds_alternative<HealthItem>(form_)) return write_event(sink);
    return serialize_funnel(std::get<FunnelItem>(form_), sink, false);
  }

  // Appends the item's entry of the outbox file: {"id",...} with the funnel members, or {"id","kind":"desktop",
  // "event":{...}}.
  template <json::Sink S>
  json::WriteResult serialize_entry(S& sink) const {
    if (const auto* health = std::get_if<HealthItem>(&form_)) {
      if (auto r = json::write_raw(sink, "{\"id\":"); !r) return r;
      if (auto r = json::write_string(sink, health->id); !r) return r;
      if (auto r = json::write_raw(sink, ",\"kind\":\"desktop\",\"event\":"); !r) return r;
      if (auto r = write_event(sink); !r) return r;
      return json::write_raw(sink, "}");
    }
    return serialize_funnel(std::get<FunnelItem>(form_), sink, true);
  }

  friend bool operator==(const QueuedItem& a, const QueuedItem& b) { return a.form_ == b.form_; }

 private:
  // The health event's JSON text, made at the first write of any copy of the item and shared by them all: the
  // event never changes, and the file is written again after every change of the queue.
  struct EventText {
    std::once_flag made;
    json::WriteResult result;
    std::string text;
  };
  const EventText& event_text() const;

  template <json::Sink S>
  json::WriteResult write_event(S& sink) const {
    const EventText& event = event_text();
    if (!event.result) return event.result;
    return json::write_raw(sink, event.text);
  }

  template <json::Sink S>
  static json::WriteResult serialize_funnel(const FunnelItem& item, S& sink, bool with_id) {
    if (with_id) {
      if (auto r = json::write_raw(sink, "{\"id\":"); !r) return r;
      if (auto r = json::write_string(sink, item.id); !r) return r;
      if (auto r = json::write_raw(sink, ",\"type\":"); !r) return r;
    } else if (auto r = json::write_raw(sink, "{\"type\":"); !r) {
      return r;
    }
    if (auto r = json::write_string(sink, item.type); !r) return r;
    if (auto r = json::write_raw(sink, ",\"device_id\":"); !r) return r;
    if (auto r = json::write_string(sink, item.device_id); !r) return r;
    if (auto r = json::write_raw(sink, ",\"timestamp\":"); !r) return r;
    if (auto r = write_timestamp(item.timestamp, sink); !r) return r;
    if (auto r = json::write_raw(sink, ",\"app_version\":"); !r) return r;
    if (auto r = json::write_string(sink, item.app_version); !r) return r;
    return json::write_raw(sink, "}");
  }

  template <json::Sink S>
  static json::WriteResult write_timestamp(const FunnelTimestamp& timestamp, S& sink) {
    if (const auto* u = std::get_if<std::uint64_t>(&timestamp)) return json::write_u64(sink, *u);
    if (const auto* i = std::get_if<std::int64_t>(&timestamp)) return json::write_i64(sink, *i);
    return json::write_f64(sink, std::get<double>(timestamp));
  }

  Form form_;
  std::shared_ptr<EventText> event_text_;  // health items only
};

}  // namespace desktop_core::analytics::outbox

namespace desktop_core::analytics::outbox {

// A funnel event as the funnel hands it over; the outbox adds the id and the timestamp.
struct FunnelEvent {
  std::string device_id;
  std::string app_version;
  FunnelName name = FunnelName::desktop_launched;
};

// What `Outbox::enqueue` takes.
using OutboxEvent = std::variant<FunnelEvent, DesktopEvent>;

}  // namespace desktop_core::analytics::outbox

#pragma once

// Funnel events: the steps of a user's way through the product that this program records, each at most once per
// process and only once the funnel knows the device. The client (client.hpp) holds the funnel's binding and its
// taken bits; a normal begin binds the funnel and records desktop_launched, a safe begin binds nothing, so no
// funnel event is recorded in safe mode. The outbox gives each event its id and timestamp.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/analytics/lists.hpp"
#include "core/analytics/outbox/item.hpp"

namespace desktop_core::analytics {
class AnalyticsClient;
}

namespace desktop_core::analytics::funnel {

inline constexpr std::string_view kLogTarget = "desktop_core::analytics::funnel";

// Each has one bit, by its number, in the client's taken byte.
enum class FunnelEvent : std::uint8_t {
  desktop_launched,
  extension_connected,
  meet_joined,
  extension_store_open_requested,
};

// The outbox's name of the event: the wire name of the same text.
constexpr FunnelName outbox_name(FunnelEvent event) {
  constexpr std::array<FunnelName, 4> kNames = {FunnelName::desktop_launched, FunnelName::extension_connected,
                                                FunnelName::meet_joined, FunnelName::extension_store_open_requested};
  return kNames[static_cast<std::uint8_t>(event) & 3];
}

// "desktop_launched" ... "extension_store_open_requested".
constexpr std::string_view name(FunnelEvent event) { return wire_name(outbox_name(event)); }

// Binds the funnel to `device_id` when it is unbound; otherwise drops the text and logs DEBUG "the funnel is
// already bound; the second device id is ignored" (the first binding stays).
void bind_device(AnalyticsClient& client, std::string device_id);

// Hands the event to the outbox once per process: dropped with INFO "a funnel event before the device id is known
// is dropped" (event) while the funnel is unbound; nothing when it was taken already. A refusal of the outbox (or
// a panic, WARN "the analytics outbox panicked; the funnel event is not queued") gives the event back, so a later
// record tries again. A queued event wakes the owner unless the outbox is closed. Any thread.
void record(AnalyticsClient& client, FunnelEvent event);

}  // namespace desktop_core::analytics::funnel

/*
 * Binds the analytics funnel to a device id and hands each funnel event to the client's outbox at
 * most once per process. record checks the binding, claims the event's bit in the client's taken
 * byte, enqueues, and releases the bit again when the outbox did not take the event.
 */
#include "core/analytics/funnel.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include "core/analytics/client.hpp"
#include "core/log/log.hpp"
#include "core/rt/panic_guard.hpp"

namespace desktop_core::analytics::funnel {

void bind_device(AnalyticsClient& client, std::string device_id) {
  if (!client.funnel_binding().set(std::move(device_id))) {
    VQ_DEBUG(kLogTarget, "the funnel is already bound; the second device id is ignored");
  }
}

void record(AnalyticsClient& client, FunnelEvent event) {
  const std::string_view event_name = name(event);
  const std::string* device_id = client.funnel_binding().get();
  if (device_id == nullptr) {
    VQ_INFO(kLogTarget, "a funnel event before the device id is known is dropped", {"event", event_name});
    return;
  }
  // The unbound case has returned above, so a dropped event does not use up its bit. meet_joined
  // is number 2 and gives bit 4.
  const auto bit = static_cast<std::uint8_t>(1u << static_cast<std::uint8_t>(event));
  std::atomic<std::uint8_t>& taken = client.funnel_taken();
  // fetch_or sets the bit and reads the old byte in one step, so of two threads recording the same
  // event only one goes on.
  if ((taken.fetch_or(bit) & bit) != 0) return;

  const rt::PanicNote enqueue_panic{kLogTarget, "the analytics outbox panicked; the funnel event is not queued",
                                    {{"event", std::string(event_name)}}};
  const std::optional<bool> queued = rt::run_guarded(enqueue_panic, [&] {
    return client.outbox().enqueue(
        outbox::FunnelEvent{*device_id, client.constants().app_version, outbox_name(event)});
  });
  if (!queued.value_or(false)) {
    // Clears this event's bit alone; the others stay taken.
    taken.fetch_and(static_cast<std::uint8_t>(~bit));
    return;
  }
  if (client.outbox().closed()) return;
  const rt::PanicNote wake_panic{kLogTarget, "the analytics outbox panicked asking for a flush",
                                 {{"event", std::string(event_name)}}};
  rt::run_guarded(wake_panic, [&] { client.outbox().wake(); });
}

}  // namespace desktop_core::analytics::funnel

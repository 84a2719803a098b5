/*
 * Starts the analytics for a launch and passes its events on to the outbox. Several client methods
 * only forward to free functions, which take the client and work through its outbox, constants,
 * clock and random source. Both starts follow one path: claim the begin, register the flush as a
 * teardown drain, set the device binding, start the outbox owner, queue app_start, and end in
 * finish_begin even if a step threw. Health events go through enqueue_health, which wakes the
 * owner once one is queued.
 */
#include "core/analytics/client.hpp"

#include <algorithm>
#include <utility>

#include "core/analytics/flush.hpp"
#include "core/analytics/health/builders.hpp"
#include "core/analytics/outbox/start_source.hpp"
#include "core/analytics/reports.hpp"
#include "core/log/log.hpp"

namespace desktop_core::analytics {

namespace {

// The wait is taken by value, so the coroutine's own frame keeps it alive until the awaiting ends.
asio::awaitable<outbox::FlushStatus> wait_for(outbox::FlushWait wait) { co_return co_await wait.wait(); }

// Turns the flush outcome into the drain's answer: true means work was left, so any outcome other
// than flushed counts as unfinished.
asio::awaitable<bool> left_unfinished(asio::awaitable<FlushOutcome> flush) {
  co_return co_await std::move(flush) != FlushOutcome::flushed;
}

// The owner's start at a normal begin: the root outbox file when the data directory is known, and the start
// report source when the launch carries a migration activation whose event can be built.
outbox::OwnerStartInput normal_start_input(const AnalyticsClient& client, const Device& device,
                                           const std::optional<MigrationActivation>& activation) {
  outbox::OwnerStartInput input;
  if (client.data_dir()) input.root_file = *client.data_dir() / kRootOutboxFile;
  if (activation) {
    input.source = outbox::build_start_source(*activation, device, client.constants(), client.bridge_state(),
                                              client.now_ms());
  }
  return input;
}

}  // namespace

std::shared_ptr<AnalyticsClient> AnalyticsClient::create(ClientParts parts) {
  // make_shared needs a constructor it can call, so the constructor takes a Made tag instead of
  // being private.
  return std::make_shared<AnalyticsClient>(Made{}, std::move(parts));
}

// A null random source or clock is replaced by the system's own. Each pointer is tested before it
// is moved from, so the test still sees the caller's value.
AnalyticsClient::AnalyticsClient(Made, ClientParts parts)
    : outbox_(std::move(parts.outbox)),
      constants_(std::move(parts.constants)),
      data_dir_(std::move(parts.data_dir)),
      bridge_state_(std::move(parts.bridge_state)),
      random_(parts.random ? std::move(parts.random) : std::make_shared<const util::ids::OsRandom>()),
      clock_(parts.clock ? std::move(parts.clock) : store::config_store::system_wall_clock()) {}

void AnalyticsClient::record_funnel(funnel::FunnelEvent event) { funnel::record(*this, event); }

asio::awaitable<outbox::FlushStatus> AnalyticsClient::flush_at_exit(rt::Duration budget) {
  // Not a coroutine itself: the outbox closes now, and only the wait is left for the caller to await.
  return wait_for(outbox_->close_and_flush(budget));
}

void AnalyticsClient::begin(TeardownRegistry& lifecycle, Device device, StartFacts facts,
                            std::optional<MigrationActivation> activation) {
  // The namespace must be spelled out: inside the class, a bare begin would find this member and
  // hide the free function.
  analytics::begin(*this, lifecycle, std::move(device), std::move(facts), std::move(activation));
}

void AnalyticsClient::report_worker_error(WorkerErrorCode code) { analytics::report_worker_error(*this, code); }

void AnalyticsClient::report_update_refusal(std::string_view attempt_id, std::string_view to_version,
                                            UpdateFailureCode code) {
  analytics::report_update_refusal(*this, attempt_id, to_version, code);
}

std::uint8_t AnalyticsClient::report_electron_cleanup(const CleanupReport& report) {
  return analytics::report_electron_cleanup(*this, report);
}

void begin(AnalyticsClient& client, TeardownRegistry& lifecycle, Device device, StartFacts facts,
           std::optional<MigrationActivation> activation) {
  // Both kinds of start use this claim. A caller that fails to get it returns without
  // finish_begin, leaving set_began to the one that holds it.
  if (!client.claim_begin()) {
    VQ_DEBUG(kLogTarget, "the analytics already began; this begin does nothing");
    return;
  }
  std::exception_ptr panic;
  try {
    // Registered before the other steps, so the teardown flush stays in place if a later one
    // throws.
    lifecycle.register_drain("analytics", flush_teardown(client.shared_outbox()));
    client.device_binding().set(DeviceBinding{device, facts.launch_id});
    client.outbox().ensure_owner_started(normal_start_input(client, device, activation));
    funnel::bind_device(client, device.device_id);
    funnel::record(client, funnel::FunnelEvent::desktop_launched);
    const std::uint64_t now = client.now_ms();
    // The result can be ignored: when the event is queued, enqueue_health has already woken the
    // owner, and the wake below covers the cases where it returned false.
    enqueue_health(client, wire_name(EventType::app_start),
                   health::build_app_start(device, client.constants(), facts, now, client.random()));
    // Also when app_start was not queued: the owner's first pass is due either way.
    if (!client.outbox().closed()) client.outbox().wake();
  } catch (...) {
    panic = std::current_exception();
  }
  finish_begin(client, std::move(panic));
}

// Unlike begin, this works without a device, records no funnel event, and hands the owner neither
// a root file nor a start source.
void begin_in_safe_mode(AnalyticsClient& client, TeardownRegistry& lifecycle, std::optional<Device> device,
                        StartFacts facts) {
  if (!client.claim_begin()) {
    VQ_DEBUG(kLogTarget, "the analytics already began; this safe start does nothing");
    return;
  }
  std::exception_ptr panic;
  try {
    lifecycle.register_drain("analytics", flush_teardown(client.shared_outbox()));
    // With no device the binding is left unset, yet app_start is still built, from the empty
    // optional.
    if (device) client.device_binding().set(DeviceBinding{*device, facts.launch_id});
    client.outbox().ensure_owner_started();
    const std::uint64_t now = client.now_ms();
    enqueue_health(client, wire_name(EventType::app_start),
                   health::build_app_start(device, client.constants(), facts, now, client.random()));
  } catch (...) {
    panic = std::current_exception();
  }
  finish_begin(client, std::move(panic));
}

void finish_begin(AnalyticsClient& client, std::exception_ptr panic) {
  if (panic) {
    panic = nullptr;  // dropped unread
    VQ_WARN(kLogTarget, "analytics: the start of the analytics panicked; the start goes on");
    try {
      // If the failure came before the owner was started, for example in register_drain, this call
      // starts it, though without the root file and start source.
      client.outbox().ensure_owner_started();
    } catch (...) {
      VQ_WARN(kLogTarget, "analytics: the outbox could not be started");
    }
  }
  // Reached even when the second attempt to start the owner threw, since that exception is caught
  // above.
  client.set_began();
}

// True only when the outbox accepted the event. The host is checked first, so an unnamed host is
// logged as a skip even if the event is also empty.
bool enqueue_health(AnalyticsClient& client, std::string_view event_type, std::optional<DesktopEvent> event) {
  if (!client.constants().host) {
    VQ_INFO(kLogTarget, "analytics: this host is not one the shared contract names; the health event is skipped",
            {"event_type", event_type});
    return false;
  }
  if (!event) {
    VQ_WARN(kLogTarget, "analytics: the health event could not be built; it is skipped", {"event_type", event_type});
    return false;
  }
  outbox::Outbox& box = client.outbox();
  if (!box.enqueue(std::move(*event))) return false;
  if (!box.closed()) box.wake();
  return true;
}

DrainTeardown flush_teardown(std::shared_ptr<outbox::Outbox> box) {
  // The captured pointer shares ownership, so the outbox lives at least as long as this function
  // object.
  return [box = std::move(box)](rt::Duration share) -> asio::awaitable<bool> {
    // A share above the cap is cut to the cap; a smaller one is used whole.
    const rt::Duration budget = std::min(share, kTeardownFlushCap);
    // The flush starts here; its time is counted from the first poll of the answered wait.
    return left_unfinished(flush_outbox(*box, budget, box->runtime().clock));
  };
}

}  // namespace desktop_core::analytics

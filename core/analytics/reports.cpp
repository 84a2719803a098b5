/*
 * Turns worker errors, refused updates and clean-up outcomes into health events and hands them to
 * the client's queue. Each report needs the device binding first, then reads the time, builds and
 * enqueues inside a panic guard, so that a panic comes back as an empty optional and not to the
 * caller. Worker errors also share one byte of atomic bits, which keeps a code from being queued
 * twice.
 */
#include "core/analytics/reports.hpp"

#include <optional>
#include <utility>

#include "core/analytics/client.hpp"
#include "core/analytics/health/builders.hpp"
#include "core/log/log.hpp"
#include "core/rt/panic_guard.hpp"

namespace desktop_core::analytics {

namespace {

const rt::PanicNote& worker_error_panic() {
  static const rt::PanicNote note{kLogTarget, "analytics: a worker error report panicked; it is skipped"};
  return note;
}
const rt::PanicNote& update_refusal_panic() {
  static const rt::PanicNote note{kLogTarget, "analytics: an update refusal report panicked; it is skipped"};
  return note;
}
const rt::PanicNote& cleanup_panic() {
  static const rt::PanicNote note{kLogTarget, "analytics: a cleanup report panicked; it is skipped"};
  return note;
}

// The code's bit in the reported byte; none for a code outside the list.
std::uint8_t code_bit(WorkerErrorCode code) {
  // Index 2 gives 1u << 2 = 4. The byte has room for eight codes; a ninth would be cut to 0 by the
  // cast and lose its once-per-process limit.
  const auto index = std::to_underlying(code);
  return index < kListSize<WorkerErrorCode> ? static_cast<std::uint8_t>(1u << index) : 0;
}

}  // namespace

void report_worker_error(AnalyticsClient& client, WorkerErrorCode code) {
  const DeviceBinding* bound = client.device_binding().get();
  if (bound == nullptr) {
    VQ_INFO(kLogTarget, "analytics: a worker error before the analytics began is not reported",
            {"code", worker::supervisor::error_code_name(code)});
    return;
  }
  const std::uint8_t bit = code_bit(code);
  // fetch_or claims the bit before the event is built, so of two threads reporting the same code
  // at once just one goes on. With the byte at 5 (binary 101), bit 4 is found set and the call
  // returns. A code without a bit skips this test.
  if (bit != 0 && (client.reported_codes().fetch_or(bit) & bit) != 0) return;
  const std::optional<bool> queued = rt::run_guarded(worker_error_panic(), [&] {
    const std::uint64_t now = client.now_ms();
    std::optional<std::string_view> launch_id;
    if (bound->launch_id) launch_id = *bound->launch_id;
    return enqueue_health(client, wire_name(EventType::worker_error),
                          health::build_worker_error(bound->device, client.constants(), launch_id, code, now,
                                                     client.random()));
  });
  // Both a panic (no value) and a refusal (false) give the claimed bit back, so a later report of
  // the same code can try again.
  if (!queued.value_or(false)) client.reported_codes().fetch_and(static_cast<std::uint8_t>(~bit));
}

void report_update_refusal(AnalyticsClient& client, std::string_view attempt_id, std::string_view to_version,
                           UpdateFailureCode code) {
  const DeviceBinding* bound = client.device_binding().get();
  if (bound == nullptr) {
    VQ_INFO(kLogTarget, "analytics: an update refusal without a known device is not reported");
    return;
  }
  rt::run_guarded(update_refusal_panic(), [&] {
    const std::uint64_t now = client.now_ms();
    return enqueue_health(client, wire_name(EventType::update_failed),
                          health::build_update_failed(bound->device, client.constants(), attempt_id, code, to_version,
                                                      now));
  });
}

std::uint8_t report_electron_cleanup(AnalyticsClient& client, const CleanupReport& report) {
  // Tested before the binding, so an unnamed host answers 2 even while no device is bound.
  if (!client.constants().host) return 2;
  const DeviceBinding* bound = client.device_binding().get();
  if (bound == nullptr) {
    VQ_INFO(kLogTarget, "analytics: a cleanup report without a known device is not queued");
    return 0;
  }
  const std::optional<bool> queued = rt::run_guarded(cleanup_panic(), [&] {
    const std::uint64_t now = client.now_ms();
    return enqueue_health(client, wire_name(EventType::electron_cleanup),
                          health::build_electron_cleanup(bound->device, client.constants(), report, now));
  });
  return queued.value_or(false) ? 1 : 0;
}

}  // namespace desktop_core::analytics

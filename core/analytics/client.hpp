#pragma once

// The real analytics client: the port over one outbox and its owner task. It is begun once per process, by the
// normal start (`begin`) or by the safe start (`begin_in_safe_mode`); the begin binds the device of this launch,
// starts the owner, queues app_start and registers the teardown "analytics" that flushes the outbox when the start
// is unwound. Until a begin has bound the device, reports are not queued; until the funnel is bound, funnel
// events are dropped.
//
//   auto client = AnalyticsClient::create(std::move(parts));   // over an outbox with its owner starter
//   client->begin(lifecycle, device, facts, activation);         // once; the owner runs from here on
//   client->report_worker_error(WorkerErrorCode::crash_loop);    // queued once per process

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/analytics/event.hpp"
#include "core/analytics/facts.hpp"
#include "core/analytics/outbox/outbox.hpp"
#include "core/analytics/port.hpp"
#include "core/util/ids.hpp"
#include "core/util/sync.hpp"

namespace desktop_core::analytics {

inline constexpr std::string_view kLogTarget = "desktop_core::analytics";

// The root outbox file of an earlier start, in the data directory.
inline constexpr std::string_view kRootOutboxFile = "launch-analytics.json";

// The most the teardown "analytics" waits for the flush, whatever its share.
inline constexpr rt::Duration kTeardownFlushCap = std::chrono::seconds(3);

// The device a begin bound, with the launch id of this process.
struct DeviceBinding {
  Device device;
  std::optional<std::string> launch_id;
};

struct ClientParts {
  std::shared_ptr<outbox::Outbox> outbox;  // required
  EnvelopeConstants constants;
  std::optional<std::filesystem::path> data_dir;      // where the root outbox file lies; none for a root client
  std::optional<std::filesystem::path> bridge_state;  // the older build's bridge state file, when known
  std::shared_ptr<const util::ids::RandomSource> random = std::make_shared<const util::ids::OsRandom>();
  std::shared_ptr<const WallClock> clock = store::config_store::system_wall_clock();
};

// Shared by reference count between the shell's state and the core's services. Thread-safe: the flags and the
// bit bytes are atomic, the bindings set-once cells.
class AnalyticsClient final : public AnalyticsPort {
  struct Made {};

 public:
  static std::shared_ptr<AnalyticsClient> create(ClientParts parts);
  AnalyticsClient(Made, ClientParts parts);
  AnalyticsClient(const AnalyticsClient&) = delete;
  AnalyticsClient& operator=(const AnalyticsClient&) = delete;

  void record_funnel(funnel::FunnelEvent event) override;
  // The outbox's close-and-flush with `budget`, started at the call.
  asio::awaitable<outbox::FlushStatus> flush_at_exit(rt::Duration budget) override;
  void begin(TeardownRegistry& lifecycle, Device device, StartFacts facts,
             std::optional<MigrationActivation> activation) override;
  void report_worker_error(WorkerErrorCode code) override;
  void report_update_refusal(std::string_view attempt_id, std::string_view to_version,
                             UpdateFailureCode code) override;
  bool has_begun() const override { return began_.load(); }
  bool is_null() const override { return false; }
  bool is_unavailable() const override { return false; }
  std::uint8_t report_electron_cleanup(const CleanupReport& report) override;

  // ---- for the begins, the reports and the funnel ----

  outbox::Outbox& outbox() const { return *outbox_; }
  const std::shared_ptr<outbox::Outbox>& shared_outbox() const { return outbox_; }
  const EnvelopeConstants& constants() const { return constants_; }
  const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
  const std::optional<std::filesystem::path>& bridge_state() const { return bridge_state_; }
  const util::ids::RandomSource& random() const { return *random_; }
  std::uint64_t now_ms() const { return clock_->now_ms(); }

  // Set once, by the first begin that binds a device; read by the reports.
  util::sync::SetOnceCell<DeviceBinding>& device_binding() { return device_; }
  // Set once, by bind_device; read by record.
  util::sync::SetOnceCell<std::string>& funnel_binding() { return funnel_device_; }
  // One bit per funnel event: set while the event is handed to the outbox or was queued in this process.
  std::atomic<std::uint8_t>& funnel_taken() { return funnel_taken_; }
  // One bit per worker error code: set while its report runs or once it was queued in this process.
  std::atomic<std::uint8_t>& reported_codes() { return reported_codes_; }
  // True for the first caller only.
  bool claim_begin() { return !begin_once_.exchange(true); }
  void set_began() { began_.store(true); }

 private:
  const std::shared_ptr<outbox::Outbox> outbox_;
  const EnvelopeConstants constants_;
  const std::optional<std::filesystem::path> data_dir_;
  const std::optional<std::filesystem::path> bridge_state_;
  const std::shared_ptr<const util::ids::RandomSource> random_;
  const std::shared_ptr<const WallClock> clock_;
  util::sync::SetOnceCell<DeviceBinding> device_;
  util::sync::SetOnceCell<std::string> funnel_device_;
  std::atomic<std::uint8_t> funnel_taken_{0};
  std::atomic<std::uint8_t> reported_codes_{0};
  std::atomic<bool> begin_once_{false};
  std::atomic<bool> began_{false};
};

// The normal start's begin (the port's `begin`): once per client, else DEBUG "the analytics already began; this
// begin does nothing". It registers the teardown "analytics", then under a panic guard binds the device and the
// launch id, starts the owner with the root outbox file (when the client knows the data directory) and the start
// report source (with an activation whose event can be built), binds the funnel and records desktop_launched,
// queues app_start and wakes the owner once more unless the outbox is closed; then finish_begin.
void begin(AnalyticsClient& client, TeardownRegistry& lifecycle, Device device, StartFacts facts,
           std::optional<MigrationActivation> activation);

// The safe start's begin: once per client, else DEBUG "the analytics already began; this safe start does
// nothing". It registers the teardown "analytics", then under a panic guard binds the device when one is given,
// starts the owner without inputs and queues app_start (with a null device_id without a device); no funnel event
// and no extra wake. Then finish_begin.
void begin_in_safe_mode(AnalyticsClient& client, TeardownRegistry& lifecycle, std::optional<Device> device,
                        StartFacts facts);

// Ends a begin: sets the began flag. After a panic (its payload is dropped) it logs WARN "analytics: the start of
// the analytics panicked; the start goes on" and first starts the owner without inputs under a second guard (WARN
// "analytics: the outbox could not be started" when that panics too).
void finish_begin(AnalyticsClient& client, std::exception_ptr panic);

// Queues a built event of type `event_type` and wakes the owner unless the outbox is closed; true when queued.
// Not queued: INFO "analytics: this host is not one the shared contract names; the health event is skipped" for a
// host the contract does not name, WARN "analytics: the health event could not be built; it is skipped" for no
// event (both with event_type), or the outbox's refusal.
bool enqueue_health(AnalyticsClient& client, std::string_view event_type, std::optional<DesktopEvent> event);

// The teardown "analytics" over `box`: given its share (at most 3 s of it) it closes and flushes the outbox and
// answers whether the flush was left unfinished, by the flush's own answer or by its time running out first (the
// time counted from the teardown's first poll, on the outbox's monotonic clock).
DrainTeardown flush_teardown(std::shared_ptr<outbox::Outbox> box);

}  // namespace desktop_core::analytics

/*
 * Adapts the launch tracker, the analytics client and the worker slot to the ports that the update
 * install flow works through, then builds the flow from a service set. The attempt store reads and
 * writes the update attempt in the tracker, and the attempt sink settles an attempt through a
 * recorder on that same tracker. The session adapter reads the worker's active sessions and stops
 * or starts the worker around an install.
 */
#include "core/app/assembly/install_flow.hpp"

#include <utility>

#include "core/app/housekeeping.hpp"

namespace desktop_core::app::assembly {
namespace {

namespace ui = update_install;
namespace ls = store::launch_state;
namespace intent = updater::intent;

// A null tracker reads as no attempt but refuses a write with an error, so a caller can't take a
// lost record for a stored one.
class TrackerAttempts final : public ui::AttemptStore {
 public:
  explicit TrackerAttempts(std::shared_ptr<tracker::LaunchTracker> tracker) : tracker_(std::move(tracker)) {}
  ui::AttemptRead read() override {
    if (!tracker_) return ui::AttemptRead::none();
    auto stored = tracker_->try_read_update_attempt();
    // Two layers of emptiness: an empty outer result means the tracker gave no answer to this try,
    // an empty inner one that it holds no attempt. The outer check must come first, since the next
    // line dereferences it.
    if (!stored) return ui::AttemptRead::busy();
    if (!*stored) return ui::AttemptRead::none();
    return ui::AttemptRead::of(std::move(**stored));
  }
  // The first argument is ignored; only the record reaches the tracker, and its error is flattened
  // to display text.
  std::expected<void, std::string> write(std::string_view, const ls::InstallIntent& record) override {
    if (!tracker_) return std::unexpected(std::string("no launch tracker"));
    auto written = tracker_->set_update_attempt(record);
    if (!written) return std::unexpected(written.error().display());
    return {};
  }

 private:
  std::shared_ptr<tracker::LaunchTracker> tracker_;
};

// The outbox owner's report of a failed attempt is the analytics client's refused-attempt report.
class ClientOwner final : public intent::OutboxOwner {
 public:
  explicit ClientOwner(std::shared_ptr<analytics::AnalyticsPort> analytics) : analytics_(std::move(analytics)) {}
  void report_failed(const std::string& attempt_id, const std::string& to, bool launch_failed) override {
    analytics_->report_update_refusal(attempt_id, to,
                                      launch_failed ? analytics::UpdateFailureCode::launch_failed
                                                    : analytics::UpdateFailureCode::not_applied);
  }

 private:
  std::shared_ptr<analytics::AnalyticsPort> analytics_;
};

class ClientSink final : public ui::AttemptSink {
 public:
  // owner_ is built from the member analytics_, since the parameter has been moved from by then.
  // This relies on analytics_ being declared before owner_.
  ClientSink(util::service::Service<analytics::AnalyticsPort> analytics,
             std::shared_ptr<tracker::LaunchTracker> tracker)
      : analytics_(std::move(analytics)),
        tracker_(std::move(tracker)),
        owner_(std::make_shared<ClientOwner>(analytics_.shared())) {}
  // The unavailable client is null too, but its reports are only lost for this process: not off.
  bool analytics_off() override { return analytics_->is_null() && !analytics_->is_unavailable(); }
  // Null until the client has begun; afterwards each call shares the one owner made in the
  // constructor.
  std::shared_ptr<intent::OutboxOwner> outbox_owner() override {
    return analytics_->has_begun() ? owner_ : nullptr;
  }
  bool delivers_no_reports() override { return analytics_->is_unavailable(); }
  // Answers false without a tracker or when the settlement yields no value. The recorder lives
  // only for this call.
  bool settle(const ls::InstallIntent& record, intent::AttemptClass attempt_class, const intent::ReportSink& sink,
              const intent::ReportAdmission& admission) override {
    if (!tracker_) return false;
    const std::unique_ptr<intent::AttemptRecorder> recorder = tracker_recorder(*tracker_);
    return intent::settle_attempt(*recorder, sink, attempt_class, record, record, admission).has_value();
  }

 private:
  util::service::Service<analytics::AnalyticsPort> analytics_;
  std::shared_ptr<tracker::LaunchTracker> tracker_;
  std::shared_ptr<ClientOwner> owner_;
};

class WorkerSession final : public ui::SessionPort {
 public:
  // The slot is copied into port_ before it is moved into control_, so port_ must stay declared
  // first.
  explicit WorkerSession(std::shared_ptr<const WorkerSlot> slot) : port_(slot), control_(std::move(slot)) {}
  bool is_translation_on() override { return port_.active_sessions() > 0; }
  // The awaitable is lazy: nothing stops until it is awaited, and this object must outlive it.
  boost::asio::awaitable<void> pause_for_install() override {
    auto stopping = control_.stop();
    co_await std::move(stopping);
  }
  // The start's result is dropped, so the caller learns nothing of a failure.
  void hand_back() override { (void)control_.start(); }

 private:
  WorkerPort port_;
  WorkerControl control_;
};

}  // namespace

std::shared_ptr<ui::AttemptStore> tracker_attempts(std::shared_ptr<tracker::LaunchTracker> tracker) {
  return std::make_shared<TrackerAttempts>(std::move(tracker));
}

std::shared_ptr<ui::AttemptSink> analytics_attempt_sink(util::service::Service<analytics::AnalyticsPort> analytics,
                                                        std::shared_ptr<tracker::LaunchTracker> tracker) {
  return std::make_shared<ClientSink>(std::move(analytics), std::move(tracker));
}

std::shared_ptr<ui::SessionPort> worker_session(std::shared_ptr<const WorkerSlot> slot) {
  return std::make_shared<WorkerSession>(std::move(slot));
}

std::shared_ptr<ui::InstallFlow> build_install_flow(const ServiceSet& services, std::shared_ptr<const WorkerSlot> slot,
                                                    std::shared_ptr<rt::Clock> clock) {
  ui::FlowPorts ports;
  ports.runtime = services.runtime;
  ports.clock = std::move(clock);
  if (services.open_attempt) ports.waiting_attempt_id = services.open_attempt->attempt_id;
  ports.running_version = services.version;
  ports.updater = services.updater->port();
  // Holds its own handle to the updater and asks it at each call: 1 when supported, else 0.
  ports.install_allowance = [updater = services.updater] { return static_cast<std::uint8_t>(updater->supported() ? 1 : 0); };
  ports.exit_flags = std::make_shared<ui::ExitFlags>(services.closing);
  ports.session = worker_session(std::move(slot));
  ports.dialogs = services.dialogs;
  ports.language = services.language;
  ports.notices = services.notices;
  ports.refresh = services.refresh_views;
  ports.attempts = tracker_attempts(services.update_attempts);
  ports.attempt_sink = analytics_attempt_sink(services.analytics, services.update_attempts);
  ports.random = services.random;
  ports.wall = services.clock;
  return ui::InstallFlow::create(std::move(ports));
}

}  // namespace desktop_core::app::assembly

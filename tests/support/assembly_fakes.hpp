#pragma once

// Fakes of the services the core assembly takes as inputs: updater host, analytics client, vault opener,
// fingerprint source, bridge set, UI, notification backend, supervisor and clean-up. Each records what it was
// asked; the updater's sweep and the analytics' drain can be scripted on a virtual clock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app/assembly/ports.hpp"
#include "core/app/assembly/worker_slot.hpp"
#include "core/app/effects/effects.hpp"
#include "core/app/electron_cleanup/run.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/bridge/bridges/bridge_set.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/watch.hpp"
#include "tests/support/lifecycle_fakes.hpp"

namespace vq_test {

namespace as = desktop_core::app::assembly;
namespace bridges = desktop_core::bridge::bridges;
namespace identity = desktop_core::bridge::identity;
namespace fx = desktop_core::app::effects;
using desktop_core::updater::machine::UpdaterStatus;

// A shared journal of what the fakes were asked, in order.
struct Journal {
  void add(std::string entry) {
    std::lock_guard guard(mutex);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> take() {
    std::lock_guard guard(mutex);
    return std::exchange(entries, {});
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

class FakeUpdaterHost final : public as::UpdaterHost {
 public:
  FakeUpdaterHost(std::shared_ptr<desktop_core::rt::Clock> clock, std::shared_ptr<Journal> journal)
      : clock_(std::move(clock)), journal_(std::move(journal)) {}
  boost::asio::awaitable<sd::DrainOutcome> drain(desktop_core::rt::Duration share) override;
  boost::asio::awaitable<void> sweep_at_start() override;
  boost::asio::awaitable<void> sweep(std::uint8_t pass) override;
  void bind(as::UpdaterBinding binding) override;
  desktop_core::rt::WatchReceiver<UpdaterStatus> status_receiver() override { return status.subscribe(); }
  // Supported, and otherwise as the published status says.
  desktop_core::ui::windows_export::UpdateSummary dashboard_summary() const override;
  boost::asio::awaitable<void> check(bool) override { co_return; }
  // A port whose check answers by the published status (idle: up to date; error: failed).
  desktop_core::util::service::Service<desktop_core::updater::machine::UpdaterPort> port() const override;

  Script sweep_script;  // of the start-time sweep
  std::vector<desktop_core::rt::Duration> drains;
  std::vector<std::uint8_t> sweeps;
  std::optional<as::UpdaterBinding> binding;
  desktop_core::rt::WatchSender<UpdaterStatus> status =
      desktop_core::rt::make_watch<UpdaterStatus>(UpdaterStatus{{}, 0, {}, true, false, false}).first;

 private:
  std::shared_ptr<desktop_core::rt::Clock> clock_;
  std::shared_ptr<Journal> journal_;
};

// What the assembly's begin handed the analytics.
struct AnalyticsBegin {
  desktop_core::analytics::Device device;
  desktop_core::analytics::StartFacts facts;
  std::optional<desktop_core::analytics::MigrationActivation> activation;
};

class FakeAnalyticsClient final : public QuietAnalytics {
 public:
  explicit FakeAnalyticsClient(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  // Registers the drain teardown "analytics" through the registry, like the real client.
  void begin(desktop_core::analytics::TeardownRegistry& lifecycle, desktop_core::analytics::Device device,
             desktop_core::analytics::StartFacts facts,
             std::optional<desktop_core::analytics::MigrationActivation> activation) override;
  void report_worker_error(desktop_core::worker::supervisor::WorkerErrorCode code) override;
  void record_funnel(desktop_core::analytics::funnel::FunnelEvent event) override;
  boost::asio::awaitable<desktop_core::analytics::outbox::FlushStatus> flush_at_exit(
      desktop_core::rt::Duration) override;

  std::optional<AnalyticsBegin> started;
  std::vector<desktop_core::worker::supervisor::WorkerErrorCode> worker_errors;

 private:
  std::shared_ptr<Journal> journal_;
};

// Opens nothing: Unsupported (the plaintext fallback) or a vault error (the token is then refused).
class FakeVaultOpener final : public as::VaultOpener {
 public:
  std::expected<desktop_core::store::os_vault::OsVault, desktop_core::store::os_vault::OpenError> open() override;
  bool fail = false;
};

class FakeBridgeSet final : public bridges::BridgeSet {
 public:
  explicit FakeBridgeSet(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void attach(std::shared_ptr<desktop_core::ipc::transport::Transport>) override { ++attached; }
  boost::asio::awaitable<desktop_core::bridge::scope::ServicesDrain> drain_bridge_services(
      desktop_core::rt::Duration) override;
  bool can_read_usage() const override { return usage_readable; }
  // Records the deadline and answers `usage`.
  boost::asio::awaitable<desktop_core::ui::UsageAnswer> read_usage(desktop_core::rt::Instant deadline) override;
  int attached = 0;
  bool usage_readable = false;
  desktop_core::ui::UsageAnswer usage;
  std::vector<desktop_core::rt::Instant> usage_deadlines;

 private:
  std::shared_ptr<Journal> journal_;
};

class FakeUi final : public fx::UiPort {
 public:
  explicit FakeUi(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void render_tray(const desktop_core::i18n::TrayModel& model) override;
  void refresh_dashboard() override { journal_->add("refresh_dashboard"); }
  // Renders come from the assembly and the worker's hooks at once; read once they are over.
  std::vector<desktop_core::i18n::TrayModel> trays;
  std::mutex mutex;

 private:
  std::shared_ptr<Journal> journal_;
};

class FakeNotices final : public fx::NoticeBackend {
 public:
  explicit FakeNotices(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void show(const fx::NoticeRequest& request, std::string_view language) override;
  std::vector<fx::NoticeRequest> shown;  // read once the notices are over
  std::mutex mutex;

 private:
  std::shared_ptr<Journal> journal_;
};

// A supervisor with a status the test sets; records hooks, sink and starts.
class SlotSupervisor final : public as::SupervisorPort {
 public:
  desktop_core::rt::WatchReceiver<std::uint8_t> queue_shutdown() override;
  bool start_from_app() override {
    ++starts;
    return true;
  }
  desktop_core::worker::supervisor::StatusPair status() const override { return pair; }
  std::uint32_t active_sessions() const override { return sessions; }
  void set_hooks(desktop_core::worker::supervisor::WorkerHooks h) override { hooks = std::move(h); }
  void set_sink(std::function<bool()> closing) override { sink = std::move(closing); }

  desktop_core::worker::supervisor::StatusPair pair;
  std::uint32_t sessions = 0;
  int starts = 0;
  int stops = 0;
  std::optional<desktop_core::worker::supervisor::WorkerHooks> hooks;
  std::function<bool()> sink;
};

class FakeCleanup final : public desktop_core::app::electron_cleanup::run::PassRunner {
 public:
  void run_pass() override { ++passes; }
  std::atomic<int> passes{0};
};

class FakeFingerprint final : public identity::FingerprintSource {};

}  // namespace vq_test

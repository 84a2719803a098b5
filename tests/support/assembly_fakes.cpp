/*
 * Stands in for the services around the core assembly: calls are noted in a shared journal or in a
 * fake's own lists and counters, and answered with fixed values or values the test sets. The
 * updater's answers hang on one published status, which dashboard_summary reads directly and port
 * passes on through a StatusReplyPort subscribed to it. Bodies written as coroutines start when
 * they are awaited, so their entries mark the await and not the call.
 */
#include "tests/support/assembly_fakes.hpp"

#include <fmt/format.h>


namespace vq_test {

namespace rt = desktop_core::rt;
namespace sv = desktop_core::worker::supervisor;

boost::asio::awaitable<sd::DrainOutcome> FakeUpdaterHost::drain(rt::Duration share) {
  drains.push_back(share);
  journal_->add("updater drain");
  co_return sd::DrainOutcome::drained;
}

boost::asio::awaitable<void> FakeUpdaterHost::sweep_at_start() {
  // Written before the script plays, so the entry marks the start of the sweep and says nothing of
  // its end.
  journal_->add("updater sweep at start");
  co_await play(*clock_, sweep_script);
}

boost::asio::awaitable<void> FakeUpdaterHost::sweep(std::uint8_t pass) {
  sweeps.push_back(pass);
  journal_->add(fmt::format("updater sweep {}", pass));
  co_return;
}

desktop_core::ui::windows_export::UpdateSummary FakeUpdaterHost::dashboard_summary() const {
  const UpdaterStatus published = status.get();
  desktop_core::ui::windows_export::UpdateSummary summary;
  // Casts by number, so Phase and StatusKind must give matching states the same value; a state
  // moved in one of them would still compile and show the wrong phase.
  summary.phase = static_cast<desktop_core::ui::windows_export::UpdateSummary::Phase>(published.kind);
  summary.version = published.version;
  summary.updates_supported = true;
  return summary;
}

namespace {

namespace um = desktop_core::updater::machine;

// Answers status queries and check from the published status, while everything about installing
// stays empty, even when that status is ready.
class StatusReplyPort final : public um::UpdaterPort {
 public:
  explicit StatusReplyPort(desktop_core::rt::WatchReceiver<UpdaterStatus> status) : status_(std::move(status)) {}
  void tray_click() override {}
  UpdaterStatus status() override { return status_.get(); }
  desktop_core::rt::WatchReceiver<UpdaterStatus> subscribe() override { return status_; }
  void bind(um::Binding) override {}
  boost::asio::awaitable<void> check_detached(bool) override { co_return; }
  boost::asio::awaitable<um::CheckReply> check() override {
    // One copy serves the whole reply, so its kind and version come from the same published
    // status.
    const UpdaterStatus now = status_.get();
    using Kind = um::CheckReply::Kind;
    switch (now.kind) {
      case um::StatusKind::idle: co_return um::CheckReply{Kind::up_to_date, {}};
      case um::StatusKind::ready: co_return um::CheckReply{Kind::ready, now.version};
      case um::StatusKind::manual: co_return um::CheckReply{Kind::manual, now.version};
      // Takes every kind not listed above, not just error.
      default: co_return um::CheckReply{Kind::failed, {}};
    }
  }
  std::optional<um::ReadyUpdate> ready_update() override { return std::nullopt; }
  std::optional<um::ReadyUpdate> take_for_install(const desktop_core::util::version::Version&) override {
    return std::nullopt;
  }
  void finish_install(um::InstallEnd) override {}
  std::shared_ptr<um::InstallerBackend> installer() override { return nullptr; }
  boost::asio::awaitable<void> sweep(std::uint8_t) override { co_return; }
  boost::asio::awaitable<std::optional<std::uint64_t>> drain(desktop_core::rt::Duration) override {
    co_return std::nullopt;
  }

 private:
  desktop_core::rt::WatchReceiver<UpdaterStatus> status_;
};

}  // namespace

desktop_core::util::service::Service<um::UpdaterPort> FakeUpdaterHost::port() const {
  return std::make_shared<StatusReplyPort>(status.subscribe());
}

void FakeUpdaterHost::bind(as::UpdaterBinding b) {
  journal_->add("updater bind");
  binding = std::move(b);
}

void FakeAnalyticsClient::begin(desktop_core::analytics::TeardownRegistry& lifecycle,
                                desktop_core::analytics::Device device, desktop_core::analytics::StartFacts facts,
                                std::optional<desktop_core::analytics::MigrationActivation> activation) {
  journal_->add("analytics begin");
  started = AnalyticsBegin{std::move(device), std::move(facts), std::move(activation)};
  // The journal is captured as a shared pointer, so the drain can run after the fake is gone. The
  // outer lambda is no coroutine: it writes its entry at the call, before anything is awaited.
  lifecycle.register_drain("analytics", [journal = journal_](rt::Duration) -> boost::asio::awaitable<bool> {
    journal->add("analytics drain");
    // The journal goes in as a parameter, which the coroutine frame keeps; a capture would live in
    // the closure object and could be gone when the body runs.
    return [](std::shared_ptr<Journal>) -> boost::asio::awaitable<bool> { co_return false; }(journal);
  });
}

void FakeAnalyticsClient::record_funnel(desktop_core::analytics::funnel::FunnelEvent event) {
  journal_->add("funnel " + std::string(desktop_core::analytics::funnel::name(event)));
}

void FakeAnalyticsClient::report_worker_error(sv::WorkerErrorCode code) {
  journal_->add(fmt::format("worker_error {}", sv::error_code_name(code)));
  worker_errors.push_back(code);
}

boost::asio::awaitable<desktop_core::analytics::outbox::FlushStatus> FakeAnalyticsClient::flush_at_exit(rt::Duration) {
  journal_->add("analytics flush");
  co_return desktop_core::analytics::outbox::FlushStatus{0, 0, true, false};
}

std::expected<desktop_core::store::os_vault::OsVault, desktop_core::store::os_vault::OpenError>
FakeVaultOpener::open() {
  namespace ov = desktop_core::store::os_vault;
  if (fail) return std::unexpected(ov::OpenError(ov::VaultError{ov::VaultErrorKind::NoStorageAccess, std::nullopt}));
  return std::unexpected(ov::OpenError(ov::Unsupported{}));
}

boost::asio::awaitable<desktop_core::bridge::scope::ServicesDrain> FakeBridgeSet::drain_bridge_services(rt::Duration) {
  journal_->add("bridges drain");
  co_return desktop_core::bridge::scope::ServicesDrain{};
}

boost::asio::awaitable<desktop_core::ui::UsageAnswer> FakeBridgeSet::read_usage(rt::Instant deadline) {
  usage_deadlines.push_back(deadline);
  co_return usage;
}

void FakeUi::render_tray(const desktop_core::i18n::TrayModel& model) {
  // The journal has released its own lock before this one is taken, so the two are not held
  // together. With renders from several threads, the order of journal entries and of trays may
  // differ.
  journal_->add("render_tray");
  std::lock_guard lock(mutex);
  trays.push_back(model);
}

void FakeNotices::show(const fx::NoticeRequest& request, std::string_view language) {
  // The language is kept in the journal text only; shown holds the bare request.
  journal_->add(fmt::format("notice {} {}", desktop_core::notify::notice_body_key(request), language));
  std::lock_guard lock(mutex);
  shown.push_back(request);
}

rt::WatchReceiver<std::uint8_t> SlotSupervisor::queue_shutdown() {
  ++stops;
  // The sending half is dropped with the temporary pair, but the value is 1 from the start, so the
  // receiver can be read at once.
  return rt::make_watch<std::uint8_t>(1).second;
}

}  // namespace vq_test

#pragma once

// Fakes around the install flow and a rig that builds a flow over them on a virtual clock with a real blocking
// pool. Every fake writes what it is asked into one ordered journal, so that a test can check the order of the
// attempt writes, the launch and the exit hand-over:
//   "ready", "take 3.0.3", "finish 11", "verify", "launch no_restart=1 stored=handed-off", "discard",
//   "pause", "hand_back", "write prepared", "write handed_off", "settle <id> settled", "report <id> launch_failed=0",
//   "notice <kind> <language>", "refresh", "exit <kind>".

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/app/update_install/flow.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "tests/support/io_drive.hpp"

namespace vq_test {

namespace ui = desktop_core::app::update_install;

class FlowJournal {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  // Whether `entry` is there, and the position of its first appearance (entries().size() when absent).
  bool has(const std::string& entry) const;
  std::size_t index_of(const std::string& entry) const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> entries_;
};

// An installer backend whose verify answers come from a script (the last one stays), whose launch commits the gate
// and answers `launch_answer` (or throws), and which journals what the attempt store holds when the launch begins.
class FakeInstallBackend final : public desktop_core::updater::machine::InstallerBackend {
 public:
  using Stage = desktop_core::updater::machine::FailureStage;
  enum class Launch : std::uint8_t { ok, fail, panic };

  FakeInstallBackend(std::shared_ptr<FlowJournal> journal, std::function<std::string()> stored)
      : journal_(std::move(journal)), stored_(std::move(stored)) {}

  bool available() override { return hands_over.load(); }
  desktop_core::updater::machine::PreflightVerdict preflight() override;
  std::expected<desktop_core::updater::nsis::CandidateToken, Stage> stage(
      const std::filesystem::path&, const desktop_core::updater::fetch::UpdateManifest&,
      const std::optional<desktop_core::updater::OsVersion>&, const desktop_core::rt::CancelToken&) override;
  std::expected<void, Stage> verify(const desktop_core::updater::nsis::CandidateToken&) override;
  std::expected<void, Stage> launch(const desktop_core::updater::nsis::CandidateToken&,
                                    desktop_core::updater::LaunchGate& gate, bool no_restart) override;
  void discard(const desktop_core::updater::nsis::CandidateToken&) override;
  void sweep(bool) override {}

  std::atomic<bool> hands_over{true};
  // Verify answers in order (none: unchanged); each call may run `on_verify` first.
  void script_verify(std::deque<std::optional<Stage>> answers);
  std::function<void()> on_verify;
  Launch launch_answer = Launch::ok;
  Stage launch_failure = Stage::of(Stage::Tag::io);
  // Set: a launch that started the installer returns only once this gate opens.
  Gate* hold = nullptr;

 private:
  std::shared_ptr<FlowJournal> journal_;
  std::function<std::string()> stored_;
  std::mutex lock_;
  std::deque<std::optional<Stage>> verify_;  // guarded by lock_
};

// An updater with one ready version (none: nothing ready) and a take that may answer none.
class FakeInstallUpdater final : public desktop_core::updater::machine::UpdaterPort {
 public:
  explicit FakeInstallUpdater(std::shared_ptr<FlowJournal> journal) : journal_(std::move(journal)) {}
  void tray_click() override {}
  desktop_core::updater::machine::UpdaterStatus status() override { return {}; }
  desktop_core::rt::WatchReceiver<desktop_core::updater::machine::UpdaterStatus> subscribe() override;
  void bind(desktop_core::updater::machine::Binding) override {}
  boost::asio::awaitable<void> check_detached(bool) override { co_return; }
  boost::asio::awaitable<desktop_core::updater::machine::CheckReply> check() override {
    co_return desktop_core::updater::machine::CheckReply{};
  }
  std::optional<desktop_core::updater::machine::ReadyUpdate> ready_update() override;
  std::optional<desktop_core::updater::machine::ReadyUpdate> take_for_install(
      const desktop_core::util::version::Version& version) override;
  void finish_install(desktop_core::updater::machine::InstallEnd end) override;
  std::shared_ptr<desktop_core::updater::machine::InstallerBackend> installer() override { return backend; }
  boost::asio::awaitable<void> sweep(std::uint8_t) override { co_return; }
  boost::asio::awaitable<std::optional<std::uint64_t>> drain(desktop_core::rt::Duration) override {
    co_return std::nullopt;
  }

  std::optional<desktop_core::util::version::Version> ready{desktop_core::util::version::Version{3, 0, 3}};
  bool take_answers = true;
  std::shared_ptr<FakeInstallBackend> backend;  // null: no backend

 private:
  std::shared_ptr<FlowJournal> journal_;
  desktop_core::rt::WatchSender<desktop_core::updater::machine::UpdaterStatus> status_ =
      desktop_core::rt::make_watch(desktop_core::updater::machine::UpdaterStatus{}).first;
};

// The launch tracker's attempt record: busy for a number of reads (or for good), and a write of a named stage that
// may fail. Also the settlement's recorder.
class FakeAttemptStore final : public ui::AttemptStore, public desktop_core::updater::intent::AttemptRecorder {
 public:
  explicit FakeAttemptStore(std::shared_ptr<FlowJournal> journal) : journal_(std::move(journal)) {}
  ui::AttemptRead read() override;
  std::expected<void, std::string> write(std::string_view stage,
                                         const desktop_core::store::launch_state::InstallIntent& record) override;
  std::expected<void, desktop_core::util::io::IoError> set_update_attempt(
      const desktop_core::store::launch_state::InstallIntent& attempt) override;

  void put(std::optional<desktop_core::store::launch_state::InstallIntent> record);
  std::optional<desktop_core::store::launch_state::InstallIntent> stored() const;
  // "none", or the stored record's state ("prepared", "handed-off", "settled").
  std::string stored_state() const;
  std::size_t reads() const { return reads_.load(); }

  // Busy reads still to come (SIZE_MAX: busy for good); each busy read calls on_busy_read with the read's number.
  std::atomic<std::size_t> busy_reads{0};
  std::function<void()> on_busy_read;
  std::string fail_stage;  // "prepared" or "handed_off": that write fails

 private:
  std::shared_ptr<FlowJournal> journal_;
  mutable std::mutex lock_;
  std::optional<desktop_core::store::launch_state::InstallIntent> record_;  // guarded by lock_
  std::atomic<std::size_t> reads_{0};
};

class FakeOutboxOwner final : public desktop_core::updater::intent::OutboxOwner {
 public:
  explicit FakeOutboxOwner(std::shared_ptr<FlowJournal> journal) : journal_(std::move(journal)) {}
  void report_failed(const std::string& attempt_id, const std::string& to, bool launch_failed) override;

 private:
  std::shared_ptr<FlowJournal> journal_;
};

// The settlement runs the intent's own settle_attempt over the attempt store.
class FakeAttemptSink final : public ui::AttemptSink {
 public:
  FakeAttemptSink(std::shared_ptr<FakeAttemptStore> store, std::shared_ptr<FlowJournal> journal)
      : store_(std::move(store)), owner_(std::make_shared<FakeOutboxOwner>(std::move(journal))) {}
  bool analytics_off() override { return off; }
  std::shared_ptr<desktop_core::updater::intent::OutboxOwner> outbox_owner() override {
    return owner_runs ? owner_ : nullptr;
  }
  bool delivers_no_reports() override { return no_delivery; }
  bool settle(const desktop_core::store::launch_state::InstallIntent& record,
              desktop_core::updater::intent::AttemptClass attempt_class,
              const desktop_core::updater::intent::ReportSink& sink,
              const desktop_core::updater::intent::ReportAdmission& admission) override;

  bool off = false;
  bool owner_runs = true;
  bool no_delivery = false;

 private:
  std::shared_ptr<FakeAttemptStore> store_;
  std::shared_ptr<FakeOutboxOwner> owner_;
};

// The session: pause and hand-back journalled; `on_pause` runs inside the pause, which then takes `pause_takes` on
// `clock` (none: at once).
class FakeInstallSession final : public ui::SessionPort {
 public:
  explicit FakeInstallSession(std::shared_ptr<FlowJournal> journal) : journal_(std::move(journal)) {}
  bool is_translation_on() override { return false; }
  boost::asio::awaitable<void> pause_for_install() override;
  void hand_back() override { journal_->add("hand_back"); }
  std::function<void()> on_pause;
  std::shared_ptr<desktop_core::rt::Clock> clock;
  desktop_core::rt::Duration pause_takes{0};

 private:
  std::shared_ptr<FlowJournal> journal_;
};

class FakeNativeExit final : public ui::NativeExit {
 public:
  explicit FakeNativeExit(std::shared_ptr<FlowJournal> journal) : journal_(std::move(journal)) {}
  void request(std::uint8_t kind) override;
  std::vector<int> kinds() const;

 private:
  std::shared_ptr<FlowJournal> journal_;
  mutable std::mutex lock_;
  std::vector<int> kinds_;
};

class FakeFlowNotices final : public desktop_core::app::effects::NoticeBackend {
 public:
  explicit FakeFlowNotices(std::shared_ptr<FlowJournal> journal) : journal_(std::move(journal)) {}
  void show(const desktop_core::app::effects::NoticeRequest& request, std::string_view language) override;

 private:
  std::shared_ptr<FlowJournal> journal_;
};

// A wall clock at a set time that throws once `throw_now` is set (a panic inside the run).
class FakeWall final : public desktop_core::store::config_store::WallClock {
 public:
  std::uint64_t now_ms() const override;
  std::atomic<std::uint64_t> at{1'700'000'000'000};
  std::atomic<bool> throw_now{false};
};

// A random source that fails when told to.
class FakeRandom final : public desktop_core::util::ids::RandomSource {
 public:
  std::optional<std::uint32_t> fill(std::span<std::uint8_t> buffer) const override;
  std::atomic<bool> fails{false};
};

// A flow over the fakes above on a virtual clock: bound to an exit adapter over FakeNativeExit unless `bind_exit`
// is cleared before build(). The running version is 3.0.2, the ready one 3.0.3.
struct FlowRig {
  FlowRig();
  ~FlowRig();

  // Builds the flow once from `ports` (as the fields below have set them up).
  std::shared_ptr<ui::InstallFlow> build();
  // Attaches `watch` as current, spawns its install and drives the clock until it ended.
  ui::InstallResult install(const std::shared_ptr<desktop_core::app::lifecycle::ExitWatch>& watch);
  // Drives the clock until `done` holds or nothing is left to wait for; a launch held at `launch_hold` counts as
  // at rest.
  bool drive_until(const std::function<bool()>& done);
  ui::InstallFlowState state();
  // A stored attempt of an earlier process: handed off at `handed_off_at` (none: prepared only) to 3.0.3.
  static desktop_core::store::launch_state::InstallIntent earlier_attempt(std::string id,
                                                                         std::optional<std::uint64_t> handed_off_at);

  boost::asio::io_context io;
  desktop_core::rt::BlockingPool pool{4, "flow-test"};
  std::shared_ptr<desktop_core::rt::VirtualClock> clock = std::make_shared<desktop_core::rt::VirtualClock>();
  std::shared_ptr<FlowJournal> journal = std::make_shared<FlowJournal>();
  std::shared_ptr<FakeAttemptStore> store = std::make_shared<FakeAttemptStore>(journal);
  std::shared_ptr<FakeAttemptSink> sink = std::make_shared<FakeAttemptSink>(store, journal);
  std::shared_ptr<FakeInstallBackend> backend =
      std::make_shared<FakeInstallBackend>(journal, [store = store] { return store->stored_state(); });
  std::shared_ptr<FakeInstallUpdater> updater = std::make_shared<FakeInstallUpdater>(journal);
  std::shared_ptr<FakeInstallSession> session = std::make_shared<FakeInstallSession>(journal);
  std::shared_ptr<FakeNativeExit> native = std::make_shared<FakeNativeExit>(journal);
  std::shared_ptr<FakeFlowNotices> notices = std::make_shared<FakeFlowNotices>(journal);
  std::shared_ptr<FakeWall> wall = std::make_shared<FakeWall>();
  std::shared_ptr<FakeRandom> random = std::make_shared<FakeRandom>();
  std::shared_ptr<desktop_core::app::lifecycle::ClosingFlags> closing =
      std::make_shared<desktop_core::app::lifecycle::ClosingFlags>();
  Gate launch_hold{&pool};       // the backend's hold when a test sets it
  std::atomic<int> waiters{0};  // exit waiters started
  bool bind_exit = true;
  ui::FlowPorts ports;
  std::shared_ptr<ui::InstallFlow> flow;
  std::shared_ptr<ui::ExitAdapter> adapter;
};

}  // namespace vq_test

/*
 * Runs the whole assembly of the app core against fakes and checks what comes out: which parts
 * register a teardown and in what order, how the worker slot is formed, and which notices, tray
 * models and analytics facts result. The fixture builds a full set of inputs; a test changes a
 * fake or an input first, then assembles, then reads the fakes, the journal and the log. Failing
 * steps must end with their code and leave only the earlier parts registered. Later tests drive
 * the shutdown over an assembled or half-assembled core, and the null services.
 */
#include "core/app/assembly/assemble.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app/update_install/flow.hpp"

#include "core/app/tracker.hpp"
#include "core/i18n/lookup.hpp"
#include "tests/core/app/lifecycle_fixture.hpp"
#include "tests/support/assembly_fakes.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace as = desktop_core::app::assembly;
namespace bridges = desktop_core::bridge::bridges;
namespace identity = desktop_core::bridge::identity;
namespace app = desktop_core::app;
namespace fx = desktop_core::app::effects;
namespace sv = desktop_core::worker::supervisor;
namespace an = desktop_core::analytics;
namespace ls = desktop_core::store::launch_state;
namespace lc = desktop_core::app::lifecycle;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Contains;
using testing::Not;
using testing::HasSubstr;

// The wall clock's fixed time. Tests derive times from it, and
// AStoreThatCannotOpenEndsBeforeAnyPart builds the names of moved-aside files from it, so the
// clock must not advance between the two.
constexpr std::uint64_t kNowMs = 1'700'000'000'000;

// Owns one fake per dependency and shares them with the inputs. The harness is a base class, so
// its clock, executor, log capture and lifecycle exist before the members below are initialized
// and can be used by them.
struct AssemblyFixture : testing::Test, lifecycle_test::Harness {
  AssemblyFixture() { std::filesystem::create_directories(gen_dir()); }

  std::filesystem::path gen_dir() const { return dir / "gen" / "g1"; }

  void write_config(std::string_view text) {
    std::ofstream(gen_dir() / "config.json") << text;
  }

  // Builds a fresh set of inputs from the fixture's present members. Pointers such as the tracker
  // and the lifecycle are copied here, so a test that replaces one must do so before this call.
  // The lambdas capture the fixture and read their members when they are called, so the fixture
  // must outlive the assembly.
  as::AssemblyInputs inputs() {
    as::AssemblyInputs in;
    in.lifecycle = lifecycle;
    in.runtime = {io.get_executor(), nullptr};
    in.generation_dir = gen_dir();
    in.data_dir = dir.path();
    in.clock = wall;
    in.monotonic = clock;
    in.random = random;
    in.vault_opener = vault;
    in.vault_service = desktop_core::store::os_vault::release_service_name();
    in.vault_record = "ws-auth-token";
    in.protector = protector;
    in.fingerprint_factory = [this](std::function<std::optional<std::string>()>)
        -> std::expected<std::shared_ptr<identity::FingerprintSource>, std::uint8_t> {
      // Setting fingerprint_error makes the factory fail with that code; otherwise it hands out a
      // fake source.
      if (fingerprint_error) return std::unexpected(*fingerprint_error);
      return std::make_shared<vq_test::FakeFingerprint>();
    };
    in.tracker = tracker;
    // The sender stays in the fixture, so the channel of this receiver remains open while the test
    // runs.
    in.launch_published = published.subscribe();
    in.system_locale = "de";
    in.app_version = "3.1.0";
    in.ui = ui;
    in.notices = notices;
    in.updater = updater;
    in.analytics = analytics;
    in.settle = [this](app::tracker::LaunchTracker&, std::string_view, std::uint64_t) { return settle_answer(); };
    // A wake task that ends as soon as it runs, so the wake part has a real task handle but adds
    // no waiting.
    in.wake = [](const rt::Executor& ex) {
      return rt::spawn(ex, []() -> asio::awaitable<void> { co_return; }(), lifecycle_test::kNote);
    };
    in.worker_launch = as::WorkerLaunch([this](const as::WorkerInputs& w) -> std::shared_ptr<as::SupervisorPort> {
      // Keeps the buffer path the worker was offered, so that a test can check it without a real
      // worker. If the launch is not called, the path stays empty.
      launched_with = w.analytics_buffer;
      return supervisor;
    });
    // The clean-up body runs in place on the calling thread, which keeps its effects in a fixed
    // order, and true tells the caller that it was started.
    in.cleanup = as::CleanupInputs{cleanup, [this](std::function<void()> body) {
                                     ++threads;
                                     body();
                                     return true;
                                   }};
    in.bridges = [this](bridges::BridgeInputs) { return bridges; };
    return in;
  }

  using Answer = std::expected<std::shared_ptr<as::AssembledCore>, as::AssemblyError>;
  // For tests that expect success. Two layers are folded into one: the optional from run, empty if
  // the coroutine gave no answer, and the expected from the assembly. A missing answer is recorded
  // as a failure and becomes a default error, so the caller checks a single value. Tests that
  // examine an error call run directly.
  Answer assemble(as::AssemblyInputs in) {
    auto answer = run(as::assemble(std::move(in)));
    EXPECT_TRUE(answer.has_value());
    return answer ? std::move(*answer) : std::unexpected(as::AssemblyError{});
  }

  // Reads the registered parts back from the log, by event message and teardown field, in the
  // order they were logged. It therefore depends on the wording of that event, and a test that
  // assembles more than once must clear the log before it compares the list again.
  std::vector<std::string> registered() const {
    std::vector<std::string> names;
    for (const auto& event : logs.events()) {
      if (event.message != "a start part registered") continue;
      for (const auto& [name, value] : event.fields) {
        if (name == "teardown") names.push_back(value);
      }
    }
    return names;
  }

  vq_test::TempDir dir;
  std::shared_ptr<vq_test::Journal> journal = std::make_shared<vq_test::Journal>();
  std::shared_ptr<vq_test::FixedWallClock> wall = std::make_shared<vq_test::FixedWallClock>(kNowMs);
  std::shared_ptr<vq_test::CountingRandom> random = std::make_shared<vq_test::CountingRandom>();
  std::shared_ptr<vq_test::FakeDataProtector> protector = std::make_shared<vq_test::FakeDataProtector>();
  std::shared_ptr<vq_test::FakeVaultOpener> vault = std::make_shared<vq_test::FakeVaultOpener>();
  // The updater, analytics, UI, notices and bridges fakes write to one journal, which is what lets
  // a test compare the order of calls across services. The journal must be declared before them.
  std::shared_ptr<vq_test::FakeUpdaterHost> updater = std::make_shared<vq_test::FakeUpdaterHost>(clock, journal);
  std::shared_ptr<vq_test::FakeAnalyticsClient> analytics = std::make_shared<vq_test::FakeAnalyticsClient>(journal);
  std::shared_ptr<vq_test::FakeUi> ui = std::make_shared<vq_test::FakeUi>(journal);
  std::shared_ptr<vq_test::FakeNotices> notices = std::make_shared<vq_test::FakeNotices>(journal);
  std::shared_ptr<vq_test::FakeBridgeSet> bridges = std::make_shared<vq_test::FakeBridgeSet>(journal);
  std::shared_ptr<vq_test::SlotSupervisor> supervisor = std::make_shared<vq_test::SlotSupervisor>();
  std::shared_ptr<vq_test::FakeCleanup> cleanup = std::make_shared<vq_test::FakeCleanup>();
  std::shared_ptr<app::tracker::LaunchTracker> tracker = app::tracker::LaunchTracker::create(
      std::make_shared<ls::LaunchStateStore>(dir.path(), ls::LaunchState{}), wall, clock);
  rt::WatchSender<std::uint8_t> published = rt::make_watch<std::uint8_t>(0).first;
  // Replaceable answer of the settlement; the default outcome means that there was nothing to
  // settle.
  std::function<as::SettleOutcome()> settle_answer = [] { return as::SettleOutcome{}; };
  std::optional<std::uint8_t> fingerprint_error;
  std::filesystem::path launched_with;
  int threads = 0;
};

// The order is part of the contract, because teardowns unwind from the newest to the oldest.
// WithoutCleanUpInputsNoCleanUpPartIsRegistered drops the last entry by position, so the clean-up
// part must stay at the end.
const std::vector<std::string> kAllParts = {"config",     "attempt-record", "analytics",      "updater",
                                            "secrets",    "fingerprint",    "setup_progress", "worker",
                                            "bridges",    "wake",           "updater_tasks",  "electron_cleanup"};

TEST_F(AssemblyFixture, RegistersEveryPartInOrderAndStartsTheWorkerAfterItsHooks) {
  auto core = assemble(inputs());
  ASSERT_TRUE(core);
  EXPECT_THAT(registered(), ElementsAreArray(kAllParts));
  EXPECT_EQ((*core)->worker->form, as::WorkerSlotForm::Supervisor);
  EXPECT_EQ(supervisor->starts, 1);
  ASSERT_TRUE(supervisor->hooks);
  EXPECT_TRUE(supervisor->hooks->status && supervisor->hooks->transport);
  ASSERT_TRUE(supervisor->sink);
  EXPECT_FALSE(supervisor->sink());
  EXPECT_EQ(launched_with, dir / "analytics-buffer.json");
  // The transport hook hands every new link to the bridges.
  supervisor->hooks->transport(nullptr);
  EXPECT_EQ(bridges->attached, 1);
  // The device id was made and stored; the analytics got it with its bucket, and no activation without a
  // migratedFrom.
  EXPECT_EQ((*core)->device_id.size(), 36u);
  ASSERT_TRUE(analytics->started);
  EXPECT_EQ(analytics->started->device.device_id, (*core)->device_id);
  // The bucket is recomputed from the same id, so this holds whatever id the fake random source
  // leads to.
  EXPECT_EQ(analytics->started->device.cohort_bucket, app::tracker::cohort_bucket_of((*core)->device_id));
  EXPECT_EQ(analytics->started->facts.mode, an::StartMode::normal);
  EXPECT_EQ(analytics->started->facts.config, an::ConfigState::ok);
  EXPECT_EQ(analytics->started->activation, std::nullopt);
  // A running worker: no worker_error and no notice; the tray is rendered last.
  EXPECT_TRUE(analytics->worker_errors.empty());
  EXPECT_TRUE(notices->shown.empty());
  ASSERT_FALSE(ui->trays.empty());
  EXPECT_FALSE(ui->trays.back().worker_unavailable);
  // The model comes in the UI language with its update entry's label already translated.
  EXPECT_EQ(ui->trays.back().language, "de");
  EXPECT_EQ(ui->trays.back().update_label, desktop_core::i18n::lookup("de", "desktop.tray.update_menu_idle"));
  EXPECT_EQ((*core)->app.services().version, desktop_core::util::version::Version::parse("3.1.0"));
}

TEST_F(AssemblyFixture, StartsTheWorkerAtLaunchUnlessTheSettingIsFalse) {
  struct Case {
    const char* config;
    int starts;
  };
  // Only an explicit false prevents the start. A missing file, a missing key and true each give
  // one start.
  for (const Case& c : {Case{nullptr, 1}, Case{R"({"settingsMigratedV1": true, "startServerOnLaunch": true})", 1},
                        Case{R"({"settingsMigratedV1": true, "startServerOnLaunch": false})", 0},
                        Case{R"({"settingsMigratedV1": true})", 1}}) {
    SCOPED_TRACE(c.config ? c.config : "absent");
    AssemblyFixture* self = this;
    // The directory is emptied so that a configuration from the row before cannot answer for the
    // "absent" row or mix with the next one.
    std::filesystem::remove_all(self->gen_dir());
    std::filesystem::create_directories(self->gen_dir());
    if (c.config) write_config(c.config);
    // A new supervisor starts counting at zero, and a new lifecycle carries none of the teardowns
    // registered for the row before. Both must be replaced before inputs() copies or captures
    // them.
    supervisor = std::make_shared<vq_test::SlotSupervisor>();
    lifecycle = make_lifecycle();
    ASSERT_TRUE(assemble(inputs()));
    EXPECT_EQ(supervisor->starts, c.starts);
  }
}

TEST_F(AssemblyFixture, WithoutCleanUpInputsNoCleanUpPartIsRegistered) {
  auto in = inputs();
  in.cleanup.reset();
  ASSERT_TRUE(assemble(std::move(in)));
  // Everything but the last name, electron_cleanup, is expected; the order of the others must not
  // change.
  std::vector<std::string> expected(kAllParts.begin(), kAllParts.end() - 1);
  EXPECT_THAT(registered(), ElementsAreArray(expected));
}

TEST_F(AssemblyFixture, ARefusedTokenLeavesTheAppRunningWithoutAWorker) {
  // The opener returns an error here instead of throwing. That is a tolerated failure: the
  // assembly goes on with a slot that has no supervisor. A throwing opener ends the assembly, as
  // the table with ThrowingOpener shows.
  vault->fail = true;
  auto core = assemble(inputs());
  ASSERT_TRUE(core);
  EXPECT_EQ((*core)->worker->form, as::WorkerSlotForm::TokenRefused);
  EXPECT_THAT(logs.lines(as::kLogTarget),
              Contains(HasSubstr("WARN desktop_core::app::assembly: the WS token is not available; the worker is not "
                                 "built in this process error=")));
  EXPECT_EQ(supervisor->starts, 0);
  // No hooks were set on the supervisor, so its set-up was skipped and not merely its start.
  EXPECT_FALSE(supervisor->hooks);
  EXPECT_THAT(analytics->worker_errors, ElementsAre(sv::WorkerErrorCode::start_failed));
  ASSERT_FALSE(notices->shown.empty());
  EXPECT_EQ(desktop_core::notify::notice_body_key(notices->shown.back()), "desktop.ux.errorStartFailed");
  ASSERT_FALSE(ui->trays.empty());
  EXPECT_TRUE(ui->trays.back().worker_unavailable);  // red
  EXPECT_EQ(ui->trays.back().server, desktop_core::i18n::ServerStatus::failed);
  // The worker part and those after it are still registered, so the exit path has the same shape
  // with and without a worker.
  EXPECT_THAT(registered(), ElementsAreArray(kAllParts));
}

TEST_F(AssemblyFixture, WithoutALaunchDescriptionTheSlotHasNoWorkerAndNoNotice) {
  auto in = inputs();
  in.worker_launch.reset();
  auto core = assemble(std::move(in));
  ASSERT_TRUE(core);
  EXPECT_EQ((*core)->worker->form, as::WorkerSlotForm::NoWorkerBuilt);
  EXPECT_EQ((*core)->worker->status(), fx::no_worker_state());
  // The error is reported to the analytics just as for a refused token, but the user sees no
  // notice, because a build without a worker is not a failure of this start.
  EXPECT_THAT(analytics->worker_errors, ElementsAre(sv::WorkerErrorCode::start_failed));
  EXPECT_TRUE(notices->shown.empty());
  EXPECT_EQ(supervisor->starts, 0);
}

TEST_F(AssemblyFixture, ADamagedConfigShowsTheRecoveryNoticeFirst) {
  // Three independent faults in one start: an unreadable configuration, an install that was not
  // applied, and a vault that refuses. Each yields one notice, and the order shown is the order in
  // which the user should read them.
  write_config("{ not json");
  settle_answer = [] { return as::SettleOutcome{std::nullopt, as::SettleOutcome::not_applied}; };
  vault->fail = true;
  ASSERT_TRUE(assemble(inputs()));
  ASSERT_EQ(notices->shown.size(), 3u);
  EXPECT_EQ(notices->shown[0].kind, fx::NoticeRequest::Kind::config_recovered);
  EXPECT_EQ(notices->shown[1].kind, fx::NoticeRequest::Kind::install_failed);
  EXPECT_EQ(notices->shown[2], fx::NoticeRequest::worker(sv::WorkerErrorCode::start_failed));
  ASSERT_TRUE(analytics->started);
  // The file could not be parsed and there was nothing to restore, so the facts name a reset and
  // not a restored configuration.
  EXPECT_EQ(analytics->started->facts.config, an::ConfigState::reset);
}

// The begin's facts come from the tracker (its launch id, and the streak known with it) and the profile (an
// Electron migratedFrom is the activation).
TEST_F(AssemblyFixture, TheBeginGetsTheLaunchAndTheProfilesActivation) {
  // The earlier launch has its own id and a streak of 1, so the facts can be told apart from stale
  // values: the launch id must be the one recorded below, not this one.
  ls::LaunchState unclean;  // an earlier launch of this version that did not end cleanly
  unclean.launch_id = "9b2c1a3e-8d7f-4e6a-b5c4-3d2e1f0a9b8c";
  unclean.version = "3.1.0";
  unclean.started_at = kNowMs - 60'000;
  unclean.unstable_streak = 1;
  // The tracker is replaced before inputs() copies the pointer; the assembly would otherwise see
  // the fixture's tracker with its empty state.
  tracker = app::tracker::LaunchTracker::create(std::make_shared<ls::LaunchStateStore>(dir.path(), unclean), wall,
                                                clock);
  ASSERT_TRUE(tracker->record_launch("3.1.0", "7c9e6679-7425-40de-944b-e07fc1f90ae7", false));
  // Guards the comparison further down: with a streak of zero, a fact that was simply left at its
  // default would pass as well.
  ASSERT_GT(tracker->unstable_streak(), 0u);
  write_config(R"({"settingsMigratedV1": true, "migratedFrom": {"shell": "electron", "version": "2.4.1",)"
               R"( "migrationId": "0f8fad5b-d9cb-469f-a165-70867728950e"}})");
  ASSERT_TRUE(assemble(inputs()));
  ASSERT_TRUE(analytics->started);
  const an::StartFacts& facts = analytics->started->facts;
  EXPECT_EQ(facts.launch_id, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_TRUE(facts.streak_known);
  EXPECT_EQ(facts.streak, tracker->unstable_streak());
  EXPECT_EQ(facts.config, an::ConfigState::ok);
  EXPECT_EQ(analytics->started->activation,
            (an::MigrationActivation{"0f8fad5b-d9cb-469f-a165-70867728950e", "2.4.1"}));
}

TEST_F(AssemblyFixture, AStillOpenAttemptBecomesTheAppsOpenAttemptWithoutANotice) {
  // A handed-off attempt that the settlement returns with the verdict nothing is still undecided.
  // It is carried into the services for later, and since there is no result yet, no notice is due.
  ls::InstallIntent open{"a1", "3.0.0", "3.2.0", ls::IntentPhase::handed_off, kNowMs - 1000};
  settle_answer = [open] { return as::SettleOutcome{open, as::SettleOutcome::nothing}; };
  auto core = assemble(inputs());
  ASSERT_TRUE(core);
  EXPECT_EQ((*core)->app.services().open_attempt, open);
  EXPECT_TRUE(notices->shown.empty());
}

TEST_F(AssemblyFixture, TheInstallFlowIsBuiltOnceOverTheAppsServices) {
  namespace ui = desktop_core::app::update_install;
  ls::InstallIntent open{"a1", "3.0.0", "3.2.0", ls::IntentPhase::handed_off, kNowMs - 1000};
  settle_answer = [open] { return as::SettleOutcome{open, as::SettleOutcome::nothing}; };
  auto core = assemble(inputs());
  ASSERT_TRUE(core);
  const std::shared_ptr<ui::InstallFlow> flow = (*core)->app.state().install_flow();
  ASSERT_TRUE(flow);
  // The state already holds the flow bound by the assembly, so a second one made from the same
  // ports is refused.
  EXPECT_FALSE((*core)->app.state().bind_install_flow(ui::InstallFlow::create(flow->ports())));
  EXPECT_EQ(flow->ports().waiting_attempt_id, "a1");
  EXPECT_EQ(flow->ports().running_version, (desktop_core::util::version::Version{3, 1, 0}));
  // Nothing is admitted before the shell binds its exit; then the tracker's open attempt holds the install.
  EXPECT_EQ(flow->admit_install().error(), ui::Refusal::not_ready);
  // An exit that ignores its request. Admission needs an adapter bound to the flow, but this test
  // does not carry out an exit.
  class Native final : public ui::NativeExit {
   public:
    void request(std::uint8_t) override {}
  };
  const auto adapter = ui::new_exit_adapter(std::make_shared<Native>());
  ui::bind(*adapter, flow);
  // The refusal changes from not_ready to held, which shows that the missing exit is checked
  // before the open attempt.
  ASSERT_TRUE(tracker->set_update_attempt(open).has_value());
  EXPECT_EQ(flow->admit_install().error(), ui::Refusal::held);
  // Translation is on while the worker holds a session.
  EXPECT_FALSE(flow->session().is_translation_on());
  // The session count is changed after the assembly, so the flow has to ask the worker at each
  // call and must not keep a value from its construction.
  supervisor->sessions = 1;
  EXPECT_TRUE(flow->session().is_translation_on());
}

TEST_F(AssemblyFixture, ASettlementThatPanicsCountsAsNothingSettled) {
  // The exception must not escape the assembly: losing the settlement costs only its result, and
  // the start continues as with the default outcome.
  settle_answer = []() -> as::SettleOutcome { throw std::runtime_error("settle"); };
  auto core = assemble(inputs());
  ASSERT_TRUE(core);
  EXPECT_FALSE((*core)->app.services().open_attempt);
  EXPECT_TRUE(notices->shown.empty());
}

TEST_F(AssemblyFixture, AFailingFingerprintEndsWithCode11AfterTheSecrets) {
  fingerprint_error = 4;
  auto answer = run(as::assemble(inputs()));
  // Two levels are checked: the coroutine must have answered at all, and that answer must be an
  // error. The step's code 11 and the source's own code 4 are kept apart in it.
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().code(), 11);
  EXPECT_EQ(answer->error().fingerprint_code, 4);
  EXPECT_THAT(registered(), ElementsAre("config", "attempt-record", "analytics", "updater", "secrets"));
}

// Throws where the vault fake would return an error, to separate a broken opener from a vault that
// merely refuses.
class ThrowingOpener final : public as::VaultOpener {
 public:
  std::expected<desktop_core::store::os_vault::OsVault, desktop_core::store::os_vault::OpenError> open() override {
    throw std::runtime_error("vault");
  }
};

TEST_F(AssemblyFixture, AFailedStepEndsWithItsCodeAndKeepsOnlyThePartsBeforeIt) {
  struct Case {
    const char* name;
    std::function<void(as::AssemblyInputs&)> spoil;
    std::uint8_t code;
    std::vector<std::string> parts;
  };
  // The parts column stops just before the failing step. The device id comes right after the
  // configuration, so one part is left; the vault follows the updater, so four are left.
  const std::vector<Case> cases = {
      {"no random bytes for the device id", [this](as::AssemblyInputs&) { random->failure = 7; }, 10, {"config"}},
      {"the vault opener panics", [](as::AssemblyInputs& in) { in.vault_opener = std::make_shared<ThrowingOpener>(); },
       12, {"config", "attempt-record", "analytics", "updater"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // registered() reads the whole captured log, so the names from the row before must go first.
    logs.clear();
    std::filesystem::remove_all(gen_dir());
    // A fresh directory has no stored device id, so the start must ask the random source for one.
    std::filesystem::create_directories(gen_dir());
    lifecycle = make_lifecycle();
    // The random source is shared by the rows, so a failure set by one must be cleared before the
    // next. This comes before spoil, which may set it again.
    random->failure.reset();
    auto in = inputs();
    c.spoil(in);
    auto answer = run(as::assemble(std::move(in)));
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().code(), c.code);
    EXPECT_THAT(registered(), ElementsAreArray(c.parts));
  }
}

TEST_F(AssemblyFixture, AStoreThatCannotOpenEndsBeforeAnyPart) {
  std::filesystem::remove_all(gen_dir());
  // Not a regular file, and every name it could be moved aside to is taken.
  std::filesystem::create_directories(gen_dir() / "config.json");
  const std::string m = std::to_string(kNowMs);
  // Occupies 16 names: the first without a counter, config.corrupt-1700000000000.json, then -1 to
  // -15 before the extension. With one of them free, the store could move the bad entry aside and
  // open.
  for (int n = 0; n < 16; ++n) {
    const std::string name = n == 0 ? "config.corrupt-" + m + ".json"
                                    : "config.corrupt-" + m + "-" + std::to_string(n) + ".json";
    std::filesystem::create_directory(gen_dir() / name);
  }
  auto answer = run(as::assemble(inputs()));
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().kind, as::AssemblyError::Kind::store);
  // Store failures use codes below 10, which keeps them apart from the later steps' codes 10, 11
  // and 12.
  EXPECT_LT(answer->error().code(), 10);
  EXPECT_TRUE(registered().empty());
}

// The start as the start task runs it: the assembly, then the runner of the shutdown over its core.
asio::awaitable<std::optional<std::unique_ptr<lc::ExitRunner>>> start_with(as::AssemblyInputs in,
                                                                           std::shared_ptr<rt::Clock> clock) {
  // The inputs and the clock are taken by value because the coroutine can be suspended long after
  // its caller's arguments are gone. A failed assembly yields nullopt, so no runner is made over a
  // missing core.
  auto core = co_await as::assemble(std::move(in));
  if (!core) co_return std::nullopt;
  co_return desktop_core::app::shutdown::make_runner(std::move(clock), (*core)->shutdown_target());
}

TEST_F(AssemblyFixture, AnExitDuringTheUpdaterSweepUnwindsExactlyTheRegisteredPartsNewestFirst) {
  // The sweep hangs, which holds the start at a known point: the updater is registered and the
  // secrets are not.
  updater->sweep_script = {vq_test::Act::hang, {}};
  // Registered before the assembly begins, so it is the oldest entry and must be unwound last.
  lifecycle->register_teardown(lc::Teardown::make_plain("wiring", [j = journal]() -> asio::awaitable<void> {
    j->add("wiring teardown");
    co_return;
  }));
  auto start = rt::spawn(io.get_executor(), lifecycle->run_start(start_with(inputs(), clock)), lifecycle_test::kNote);
  // Lets the start run up to the hung sweep, so that the exit arrives in the middle of it.
  settle();
  EXPECT_THAT(registered(), ElementsAre("config", "attempt-record", "analytics", "updater"));
  // Discards what the start wrote to the journal, so the later comparison sees the unwinding
  // alone.
  journal->take();
  auto exit = rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::loop_ended), lifecycle_test::kNote);
  // The exit and the start must both end: the exit interrupts the start, which then reports that
  // it was unwound. Virtual time is advanced because the drains may wait on the clock.
  vq_test::run_virtual(io, *clock, [&] { return start.finished() && exit.finished(); });
  auto outcome = start.take();
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(**outcome, lc::StartOutcome::unwound);
  // The updater was registered after the analytics and so drains before it. The configuration and
  // the attempt record leave no entry in the journal.
  EXPECT_THAT(journal->take(), ElementsAre("updater drain", "analytics drain", "wiring teardown"));
  EXPECT_EQ(plan_byte(), static_cast<std::uint8_t>(lc::ExitKind::Exit));
}

TEST_F(AssemblyFixture, TheAppsCallablesOutliveOrFollowTheEffects) {
  auto core = assemble(inputs());
  ASSERT_TRUE(core);
  // Both callables are copied out of the services, so they stay usable after the core that made
  // them is released.
  std::function<std::string()> language = (*core)->app.services().language;
  std::function<void()> refresh = (*core)->app.services().refresh_views;
  journal->take();
  refresh();
  EXPECT_THAT(journal->take(), ElementsAre("render_tray", "refresh_dashboard"));
  // Releases the core held inside the expected; the two copied callables are what the test keeps.
  core->reset();
  settle();
  // The language callable holds the effects and still answers; once it is gone too, the refresh callable, which
  // holds them weakly, does nothing.
  EXPECT_EQ(language(), "de");
  // The order matters: while the language callable lives it keeps the effects alive, and refresh
  // could still reach them through its weak reference.
  language = nullptr;
  refresh();
  EXPECT_TRUE(journal->take().empty());
}

TEST_F(AssemblyFixture, TheTrayShownCallbackMarksTheLaunchStarted) {
  std::function<void()> shown;
  auto in = inputs();
  // The callback is kept instead of being called, so the test can check the state before and after
  // the tray is shown.
  in.when_tray_shown = [&](std::function<void()> callback) { shown = std::move(callback); };
  ASSERT_TRUE(assemble(std::move(in)));
  ASSERT_TRUE(shown);
  EXPECT_FALSE(tracker->started().get());
  shown();
  EXPECT_TRUE(tracker->started().get());
}

// What the default build leaves out (analytics, updater, notices, UI, dialogs, vault, bridges) becomes each
// service's null object: a worker error, a crash loop and the funnel run their effects without a handle to call
// through, and the app's services answer their "nothing" forms.
TEST_F(AssemblyFixture, ACoreWithoutItsOptionalServicesRunsEveryWorkerEvent) {
  auto in = inputs();
  in.ui = nullptr;
  in.notices = nullptr;
  in.dialogs = nullptr;
  in.updater = nullptr;
  in.analytics = nullptr;
  in.vault_opener = nullptr;
  in.bridges = nullptr;
  auto core = assemble(std::move(in));
  ASSERT_TRUE(core);
  ASSERT_TRUE(supervisor->hooks);
  // The hooks are called by hand, as a supervisor would, and cover a status change, a crash loop,
  // the set-up progress, presence and a null transport.
  const sv::WorkerHooks& hooks = *supervisor->hooks;
  hooks.status(sv::WorkerStatus::error, sv::WorkerErrorCode::port_in_use);
  hooks.error(sv::WorkerErrorCode::crash_loop);
  hooks.setup_progress(true, true);
  hooks.presence();
  hooks.transport(nullptr);
  settle();
  // A panic in a task ends up in the log, so an effect that failed without its service would
  // appear here even though the hook call itself returned.
  EXPECT_THAT(logs.lines(), Not(Contains(HasSubstr("panicked"))));
  EXPECT_THAT(logs.lines(), Contains(HasSubstr("the worker failed again code=crash_loop")));
  // The bridges part is registered even without a bridge factory, so the order of the exit does
  // not depend on which services exist.
  EXPECT_THAT(registered(), Contains("bridges"));

  const app::ServiceSet& services = (*core)->app.services();
  EXPECT_FALSE(services.updater->supported());
  services.analytics->record_funnel(an::funnel::FunnelEvent::meet_joined);
  services.notices->show(fx::NoticeRequest::worker(sv::WorkerErrorCode::crash_loop), "en");
  // The exit's steps over the null updater, outbox and bridges.
  desktop_core::app::shutdown::ShutdownTarget target = (*core)->shutdown_target();
  lc::ClosingFlags flags;
  auto steps = desktop_core::app::shutdown::run(*clock, target, flags, std::nullopt, std::chrono::seconds(10));
  // An exit code of 0 inside the optional means that the steps ran to their end; a panic would
  // leave the optional empty.
  EXPECT_EQ(run(std::move(steps)), std::optional<std::uint8_t>(0));
}

// The window state the assembly builds is the exit's intro flag slot: a dashboard shown in this run has its intro
// flag stored by the exit. Without the shell's link opener a dashboard link opens nothing.
TEST_F(AssemblyFixture, TheWindowStateWritesTheIntroFlagAtTheExit) {
  auto in = inputs();
  in.links = nullptr;
  auto core = assemble(std::move(in));
  ASSERT_TRUE(core);
  const auto& windows = (*core)->windows;
  ASSERT_TRUE(windows);
  EXPECT_FALSE(run(windows->open_dashboard_link("https://meet.google.com/"))->ok);
  // Marking the dashboard as shown leaves a flag to be stored. The exit below is given 10 s and is
  // expected to finish with code 0.
  windows->dashboard_shown();
  desktop_core::app::shutdown::ShutdownTarget target = (*core)->shutdown_target();
  lc::ClosingFlags flags;
  auto steps = desktop_core::app::shutdown::run(*clock, target, flags, std::nullopt, std::chrono::seconds(10));
  EXPECT_EQ(run(std::move(steps)), std::optional<std::uint8_t>(0));
  EXPECT_TRUE(windows->intro_shown());
}

// Without a usage reader of its own the window state reads the speech usage through the bridge set: only when
// the set can read it, keyed by the device, each read with a deadline 5 s after its start.
TEST_F(AssemblyFixture, TheWindowStateReadsTheSpeechUsageThroughTheBridgeSet) {
  desktop_core::ui::UsageFigure figure;
  figure.used_seconds = 12;
  figure.limit_seconds = 3600;
  // The figure is prepared before the set can be read, so the first fetch proves that readability
  // is checked and not whether an answer exists.
  bridges->usage = desktop_core::ui::UsageAnswer::of(figure);
  auto core = assemble(inputs());
  ASSERT_TRUE(core);
  const auto& windows = (*core)->windows;
  ASSERT_TRUE(windows);
  EXPECT_EQ(run(windows->fetch_stt_usage())->kind, desktop_core::ui::UsageAnswer::Kind::unavailable);
  EXPECT_TRUE(bridges->usage_deadlines.empty()) << "no read while the set cannot read the usage";

  // The next fetch must reach the set, so the unavailable answer above must not have been cached.
  bridges->usage_readable = true;
  const rt::Instant started = clock->now();
  // Both calls return the same figure, but one recorded deadline shows that a single read took
  // place. The start time is taken before the loop, and 12:00:00 would give a deadline of
  // 12:00:05.
  for (int call = 0; call < 2; ++call) {
    const auto answer = run(windows->fetch_stt_usage());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, desktop_core::ui::UsageAnswer::Kind::figure);
    EXPECT_EQ(answer->figure, figure);
  }
  EXPECT_THAT(bridges->usage_deadlines, testing::ElementsAre(started + std::chrono::seconds(5)))
      << "the second call within 30 s is the cached answer";
}

// The safe-mode app's service set: every service it leaves out answers its "nothing" form.
// How the configuration store opened, as the begin's facts name it.
TEST(AnalyticsFacts, TheConfigurationOutcome) {
  using Outcome = desktop_core::store::config_store::OpenOutcome;
  struct Row {
    Outcome outcome;
    an::ConfigState state;
  };
  // The two flags map to restored and reset. In the last row a file was moved aside while the
  // restored flag is set as well, and the result is still reset: the path outranks the flag.
  const Row rows[] = {
      {Outcome{}, an::ConfigState::ok},
      {Outcome{std::nullopt, true, false}, an::ConfigState::restored},
      {Outcome{std::nullopt, false, true}, an::ConfigState::reset},
      {Outcome{std::filesystem::path("config.corrupt-1.json"), true, false}, an::ConfigState::reset},
  };
  for (const Row& row : rows) EXPECT_EQ(as::config_outcome(row.outcome), row.state);
}

TEST(ServiceSetDefaults, AnEmptySetHasNoOpServicesInEveryPlace) {
  // Nothing is set here, so the answers below come from the defaults filled in for an empty set.
  // Callers can therefore use the services without testing them for null.
  app::ServiceSet empty;
  const app::App safe = app::App::make(std::move(empty));
  const app::ServiceSet& services = safe.services();
  EXPECT_FALSE(services.updater->supported());
  EXPECT_FALSE(services.worker->is_up());
  // Start answers true although is_up stays false, the same pair of answers as the placeholder
  // control gives.
  EXPECT_TRUE(services.worker->start());
  // The calls without a result have nothing to compare; they pass if they return without throwing.
  services.analytics->report_worker_error(sv::WorkerErrorCode::start_failed);
  services.notices->show(fx::NoticeRequest::worker(sv::WorkerErrorCode::start_failed), "en");
  EXPECT_EQ(services.language(), "en");
  services.refresh_views();
  EXPECT_EQ(services.exit_notice(), 0u);
  EXPECT_FALSE(services.closing->is_closing());
}

}  // namespace

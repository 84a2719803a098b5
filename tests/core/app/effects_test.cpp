/*
 * Runs the app effects, the worker hook table and the operation wrappers against fakes that write
 * to one shared journal, so a test can check the order of calls across tray, dashboard, notices
 * and analytics. Tests either call the effects directly or fire the hooks, which reach the same
 * effects through a weak pointer. Failures are injected by making a fake throw, then judged by the
 * captured log lines and by which later steps still ran. Coroutine tests queue their work on an
 * io_context and drain it by hand.
 */
#include "core/app/effects/effects.hpp"
#include "core/app/effects/event_table.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/rt/clock.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/lifecycle_fakes.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patience.hpp"

namespace {

namespace fx = desktop_core::app::effects;
namespace sv = desktop_core::worker::supervisor;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using testing::ElementsAre;
using testing::IsEmpty;

using Journal = std::vector<std::string>;

struct FakeUi final : fx::UiPort {
  explicit FakeUi(Journal& j) : journal(j) {}
  void render_tray(const desktop_core::i18n::TrayModel& model) override {
    journal.push_back("tray " + std::to_string(static_cast<int>(model.server)));
    // The entry is written before the throw, so a failed render still shows in the journal as an
    // attempt.
    if (panic_tray) throw std::runtime_error("tray");
  }
  void refresh_dashboard() override { journal.push_back("dashboard"); }
  Journal& journal;
  bool panic_tray = false;
};

struct FakeState final : fx::StateSource {
  desktop_core::i18n::TrayModel tray_model() override {
    if (panic) throw std::runtime_error("state");
    desktop_core::i18n::TrayModel m;
    m.language = language;
    // The cast relies on both enums numbering their states alike. The tests see the result as a
    // number: a running worker gives "tray 0", one in error gives "tray 2".
    m.server = static_cast<desktop_core::i18n::ServerStatus>(state.status);
    return m;
  }
  sv::StatusPair worker_state() override { return state; }
  std::string language = "en";
  sv::StatusPair state{sv::WorkerStatus::running, sv::WorkerErrorCode::none};
  bool panic = false;
};

struct FakeNotices final : fx::NoticeBackend {
  explicit FakeNotices(Journal& j) : journal(j) {}
  void show(const fx::NoticeRequest& request, std::string_view language) override {
    // Records the text key and not the translated text, so the tests don't depend on wording.
    journal.push_back("notice " + std::string(desktop_core::notify::notice_body_key(request)) + " " +
                      std::string(language));
  }
  Journal& journal;
};

struct FakeAnalytics final : vq_test::QuietAnalytics {
  explicit FakeAnalytics(Journal& j) : journal(j) {}
  void report_worker_error(sv::WorkerErrorCode code) override {
    journal.push_back("report " + std::string(sv::error_code_name(code)));
  }
  void record_funnel(desktop_core::analytics::funnel::FunnelEvent event) override {
    const std::string_view name = desktop_core::analytics::funnel::name(event);
    // Throws before writing, unlike the tray fake, so the event that fails leaves no journal
    // entry.
    if (name == panic_on) throw std::runtime_error("funnel");
    journal.push_back("funnel " + std::string(name));
  }
  std::string panic_on;
  Journal& journal;
};

// Members are initialised in the order declared: the journal must come before the fakes that keep
// a reference to it, the fakes before the effects, and the effects before the hooks.
struct EffectsTest : testing::Test {
  asio::io_context io;
  Journal journal;
  std::shared_ptr<FakeUi> ui = std::make_shared<FakeUi>(journal);
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  std::shared_ptr<FakeAnalytics> analytics = std::make_shared<FakeAnalytics>(journal);
  std::shared_ptr<fx::Effects> effects =
      fx::Effects::create(io.get_executor(), ui, state, std::make_shared<FakeNotices>(journal), analytics);
  sv::WorkerHooks hooks = fx::worker_hooks(effects);
  vq_test::LogCapture logs;
};

TEST_F(EffectsTest, APanickingEffectIsLoggedAndTheNextStillRuns) {
  ui->panic_tray = true;
  effects->render_tray();
  effects->refresh_dashboard();
  EXPECT_THAT(journal, ElementsAre("tray 0", "dashboard"));
  // The log names the effect that failed, and the exception stops there: the dashboard refresh
  // that follows is unaffected.
  EXPECT_THAT(logs.lines(), ElementsAre("WARN desktop_core::app::effects: an app effect panicked what=render_tray"));
}

TEST_F(EffectsTest, AStateSourcePanicReachesTheCallerOfRenderTray) {
  state->panic = true;
  // The model is read outside the guard that protects the UI call, so a throwing state source gets
  // past render_tray. Code that calls it directly has to expect this.
  EXPECT_THROW(effects->render_tray(), std::runtime_error);
  // Inside the event table the handler's own guard catches it.
  hooks.presence();
  EXPECT_THAT(logs.lines(), ElementsAre("WARN desktop_core::app::effects: an app effect panicked what=presence"));
}

// Two renders from two threads: the first to read the state is held until the other has rendered (for at most a
// bound, which only a correct order waits out). The state the tray shows last is the one read last.
TEST(EffectsTrayOrder, TheRenderThatReadTheOlderStateIsNeverHandedOnLast) {
  using desktop_core::i18n::ServerStatus;
  struct Gate {
    // Guards both the read count and the rendered list, which the two render threads and the test
    // thread share.
    std::mutex mutex;
    std::condition_variable changed;
    int reads = 0;
    std::vector<ServerStatus> rendered;
  };
  struct HeldState final : fx::StateSource {
    explicit HeldState(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    desktop_core::i18n::TrayModel tray_model() override {
      std::unique_lock lock(gate->mutex);
      const int read = ++gate->reads;
      gate->changed.notify_all();
      desktop_core::i18n::TrayModel model;
      model.server = read == 1 ? ServerStatus::stopped : ServerStatus::running;
      if (read == 1) {
        // Waiting releases the gate's mutex, so only the effects' own ordering can hold the second
        // render back. Without that ordering, the second thread would render running, wake this
        // one, and stopped would be rendered last, giving running, stopped and failing the test.
        gate->changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return !gate->rendered.empty(); });
      }
      return model;
    }
    sv::StatusPair worker_state() override { return {}; }
    std::shared_ptr<Gate> gate;
  };
  struct RecordingUi final : fx::UiPort {
    explicit RecordingUi(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    void render_tray(const desktop_core::i18n::TrayModel& model) override {
      std::lock_guard lock(gate->mutex);
      gate->rendered.push_back(model.server);
      gate->changed.notify_all();
    }
    void refresh_dashboard() override {}
    std::shared_ptr<Gate> gate;
  };
  auto gate = std::make_shared<Gate>();
  asio::io_context io;
  auto effects = fx::Effects::create(io.get_executor(), std::make_shared<RecordingUi>(gate),
                                     std::make_shared<HeldState>(gate), fx::NoticeBackend::null_object(),
                                     std::make_shared<vq_test::QuietAnalytics>());
  std::thread first([&] { effects->render_tray(); });
  bool first_read = false;
  {
    std::unique_lock lock(gate->mutex);
    // The second thread must not start until the first has done its read, or either thread could
    // become the one that is held. The predicate also covers a read that happened before this wait
    // began.
    first_read = gate->changed.wait_for(lock, vq_test::kPatience, [&] { return gate->reads == 1; });
  }
  std::thread second([&] { effects->render_tray(); });
  first.join();
  second.join();
  // Checked only after both joins, because returning from the test with a joinable std::thread
  // would terminate the process.
  EXPECT_TRUE(first_read);
  EXPECT_THAT(gate->rendered, ElementsAre(ServerStatus::stopped, ServerStatus::running));
}

TEST_F(EffectsTest, NoticeUsesTheLanguageOfTheMomentAndTheKeysByCode) {
  effects->notice(fx::NoticeRequest::worker(sv::WorkerErrorCode::none));
  state->language = "de";
  // The language is looked up on each call, so the change to "de" applies to this notice without
  // rebuilding the effects. In the call above, a code of none falls back to the start-failed text.
  effects->notice(fx::NoticeRequest::worker(sv::WorkerErrorCode::port_in_use));
  EXPECT_THAT(journal, ElementsAre("notice desktop.ux.errorStartFailed en", "notice desktop.ux.errorPortInUse de"));
}

TEST(NoWorker, BothSlotFormsWithoutASupervisorReadAsNoWorker) {
  using desktop_core::app::assembly::WorkerSlotForm;
  EXPECT_FALSE(fx::no_worker(WorkerSlotForm::Supervisor));
  EXPECT_TRUE(fx::no_worker(WorkerSlotForm::NoWorkerBuilt));
  EXPECT_TRUE(fx::no_worker(WorkerSlotForm::TokenRefused));
  // Having no worker is presented as an ordinary error state, so tray and notice code can treat it
  // like a worker that failed to start.
  EXPECT_EQ(fx::no_worker_state(), (sv::StatusPair{sv::WorkerStatus::error, sv::WorkerErrorCode::start_failed}));
}

TEST_F(EffectsTest, OnlyAnEntryIntoErrorShowsANotice) {
  using S = sv::WorkerStatus;
  using C = sv::WorkerErrorCode;
  hooks.status(S::running, C::none);
  journal.clear();

  // The state source is set apart from the event because the tray and the notice text read it,
  // while the report uses the code passed to the hook.
  state->state = {S::error, C::crash_loop};
  hooks.status(S::error, C::crash_loop);
  EXPECT_THAT(journal, ElementsAre("notice desktop.ux.errorCrashed en", "report crash_loop", "tray 2", "dashboard"));

  journal.clear();
  // A repeated error is not a new entry into error, so it brings neither notice nor report, but
  // tray and dashboard are still refreshed.
  hooks.status(S::error, C::crash_loop);
  EXPECT_THAT(journal, ElementsAre("tray 2", "dashboard"));

  // Stopped in between: the next error notices again; a code of none sends no report.
  hooks.status(S::stopped, C::none);
  journal.clear();
  state->state = {S::error, C::port_in_use};
  // The two codes differ on purpose: the notice follows port_in_use from the state source, while
  // the event's none suppresses the report.
  hooks.status(S::error, C::none);
  EXPECT_THAT(journal, ElementsAre("notice desktop.ux.errorPortInUse en", "tray 2", "dashboard"));
}

TEST_F(EffectsTest, TheFirstErrorStatusNoticesWithTheStateSourcesCode) {
  // The notice's text comes from the state source (no worker: start_failed), the report from the event.
  state->state = fx::no_worker_state();
  // No status came before this one, and a first status of error counts as an entry into error.
  hooks.status(sv::WorkerStatus::error, sv::WorkerErrorCode::port_in_use);
  EXPECT_THAT(journal, ElementsAre("notice desktop.ux.errorStartFailed en", "report port_in_use", "tray 2",
                                   "dashboard"));
}

TEST_F(EffectsTest, ErrorProgressAndPresenceEvents) {
  // This hook reports and refreshes but shows no notice. The tray stays at 0 because the state
  // source still says running.
  hooks.error(sv::WorkerErrorCode::entry_missing);
  EXPECT_THAT(journal, ElementsAre("report entry_missing", "tray 0", "dashboard"));
  EXPECT_THAT(logs.lines(), ElementsAre("INFO desktop_core::app::effects: the worker failed again code=entry_missing"));

  journal.clear();
  hooks.setup_progress(true, true);
  // Two false flags add no funnel event; both funnel entries come from the call before.
  hooks.setup_progress(false, false);
  hooks.presence();
  EXPECT_THAT(journal, ElementsAre("dashboard", "funnel extension_connected", "funnel meet_joined", "dashboard",
                                   "tray 0", "dashboard"));
  // The table gives these two hooks no handler.
  EXPECT_FALSE(hooks.sessions_ended);
  EXPECT_FALSE(hooks.transport);
}

TEST_F(EffectsTest, AFunnelSinkPanicLetsTheNextNotificationRun) {
  analytics->panic_on = "extension_connected";
  // Each funnel event has its own guard: extension_connected throws and is logged by name, and
  // meet_joined is still recorded.
  hooks.setup_progress(true, true);
  EXPECT_THAT(journal, ElementsAre("dashboard", "funnel meet_joined"));
  EXPECT_THAT(logs.lines(), ElementsAre("WARN desktop_core::app::effects: the funnel sink panicked; the rest of the "
                                        "notifications still run event=extension_connected"));
}

TEST_F(EffectsTest, EventsAfterTheEffectsAreDroppedDoNothing) {
  const std::weak_ptr<fx::Effects> weak = effects;
  // This drops the last owning pointer. If the table held a strong one, the effects would outlive
  // it and the hooks below would still write to the journal.
  effects.reset();
  EXPECT_TRUE(weak.expired()) << "the table must hold the effects only weakly";
  hooks.status(sv::WorkerStatus::error, sv::WorkerErrorCode::crash_loop);
  hooks.error(sv::WorkerErrorCode::crash_loop);
  hooks.setup_progress(true, true);
  hooks.presence();
  EXPECT_THAT(journal, IsEmpty());
  EXPECT_THAT(logs.lines(), IsEmpty());
}

asio::awaitable<int> answer() { co_return 7; }
asio::awaitable<int> explode() {
  throw std::runtime_error("boom");
  // Unreachable, but it makes this function a coroutine. Without it the exception would be thrown
  // by the call to explode itself, before run_operation had anything to guard.
  co_return 0;
}

TEST_F(EffectsTest, RunOperationAnswersTheValueOrNoneWithOneWarning) {
  std::optional<int> good, bad;
  // Starts as true so that the false expected later must have been written by the failed
  // operation.
  bool ran_void = true;
  // The lambda is kept in a named variable because the coroutine reaches its captures through the
  // closure object, which has to live until the task ends.
  auto driver = [&]() -> asio::awaitable<void> {
    good = co_await fx::run_operation("update check", io.get_executor(), answer());
    bad = co_await fx::run_operation("update check", io.get_executor(), explode());
    auto never = []() -> asio::awaitable<void> {
      // Suspends once before throwing, so the failure comes from a resumed coroutine and not from
      // its first step.
      co_await asio::post(asio::use_awaitable);
      throw std::runtime_error("late");
    };
    ran_void = co_await fx::run_operation_void("tray stop", io.get_executor(), never());
  };
  auto task = rt::spawn(io.get_executor(), driver(), {"tests", "driver panicked"});
  vq_test::drain(io);
  ASSERT_TRUE(task.finished());
  EXPECT_EQ(good, 7);
  EXPECT_EQ(bad, std::nullopt);
  EXPECT_FALSE(ran_void);
  // Three operations leave two warnings, as the one that succeeds logs nothing.
  EXPECT_THAT(logs.lines(),
              ElementsAre("WARN desktop_core::app::effects: an app operation panicked or was cancelled what=update check",
                          "WARN desktop_core::app::effects: an app operation panicked or was cancelled what=tray stop"));
}

asio::awaitable<int> sleep_forever(std::shared_ptr<rt::VirtualClock> clock) {
  const rt::WaitStatus slept = co_await clock->sleep_until(rt::kNever);
  // Either outcome of the sleep would give a number, so an empty answer shows that the operation
  // did not return at all.
  co_return slept == rt::WaitStatus::ready ? 1 : 2;
}

TEST_F(EffectsTest, RunOperationWhoseTaskIsCancelledAnswersNone) {
  // The operation runs on a runtime of its own that goes away under it.
  auto clock = std::make_shared<rt::VirtualClock>();
  auto other = std::make_unique<asio::io_context>();
  // Starts at 0 so that an empty result can't be mistaken for a variable nobody wrote.
  std::optional<int> got = 0;
  auto driver = [&]() -> asio::awaitable<void> {
    got = co_await fx::run_operation("vault retry", other->get_executor(), sleep_forever(clock));
  };
  auto task = rt::spawn(io.get_executor(), driver(), {"tests", "driver panicked"});
  vq_test::drain(io);
  // Lets the operation start and reach its sleep. The driver is then still waiting, which the next
  // check confirms before the context is destroyed.
  vq_test::drain(*other);
  EXPECT_FALSE(task.finished());
  other.reset();
  // The driver lives on io, so it needs another drain to resume and store the empty answer once
  // the other context is gone.
  vq_test::drain(io);
  ASSERT_TRUE(task.finished());
  EXPECT_EQ(got, std::nullopt);
  EXPECT_THAT(logs.lines(),
              ElementsAre("WARN desktop_core::app::effects: an app operation panicked or was cancelled what=vault retry"));
}

}  // namespace

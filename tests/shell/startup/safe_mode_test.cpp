/*
 * Drives safe mode from a reason to its visible effects: tray renders, notices, log lines, the
 * record of the safe start and exit requests. The first fixture fills a SafeModeContext with
 * recording ports and copies it for each run, so ports must be set before run_safe(). The later
 * ShellContext tests let safe_mode_context() build the context from a WiringContext and so check
 * the mapping between the two. Time comes from the harness clock, which makes the tray retries and
 * teardown limits exact. A tray counts as up only when its creation callback gets true; until then
 * the retries run on towards an exit.
 */
#include "shell/safe_mode/safe_mode.hpp"
#include "shell/safe_mode/shell_context.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app/tracker.hpp"
#include "core/store/launch_state.hpp"
#include "tests/shell/startup/startup_harness.hpp"
#include "tests/support/assembly_fakes.hpp"
#include "tests/support/lifecycle_fakes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/window_fakes.hpp"

namespace startup_test {
namespace {

namespace sm = velquarin_desktop_lib::safe_mode;
using testing::ElementsAre;
using testing::ElementsAreArray;
using K = sm::SafeModeReason::Kind;

// Safe mode over a recording shell handle, analytics and updater.
class SafeMode : public testing::Test, public Harness {
 public:
  // All ports capture `this` and record into the members below. The flags `tray_up`,
  // `render_throws` and `settle_blocks` are read at the time of the call, so they still take
  // effect in a context that was copied earlier.
  SafeMode() {
    ctx.executor = io.get_executor();
    ctx.pool = &pool;
    ctx.clock = clock;
    ctx.data_dir = dir.path();
    ctx.lifecycle = lifecycle;
    ctx.wall_clock_ms = [] { return std::uint64_t{1'700'000'000'000}; };
    ctx.system_locale = [] { return std::string("de_DE.UTF-8"); };
    // Cuts the locale to its first two characters: "de_DE.UTF-8" becomes "de", the language
    // expected in the notices and in the updater binding.
    ctx.language_for = [](std::string_view locale) { return std::string(locale.substr(0, 2)); };
    ctx.shell.render_tray = [this](const sm::SafeModeState& state) {
      // Time and status key are stored before the throw, so a render that fails still counts as an
      // attempt.
      renders.push_back(clock->now());
      status_keys.emplace_back(state.status_key());
      if (render_throws) throw std::runtime_error("ui");
    };
    ctx.shell.notify = [this](std::string_view key, std::string_view language) {
      notices.push_back(std::string(key) + " " + std::string(language));
    };
    ctx.shell.set_tray_click_handler = [this](sm::TrayClickHandler) { ++click_handlers; };
    // With `tray_up` the callback runs at once, inside the registration. Otherwise it is kept, and
    // the tray stays unconfirmed until a test calls it.
    ctx.shell.on_tray_created = [this](std::function<void(bool)> callback) {
      if (tray_up) callback(true);
      else tray_callbacks.push_back(std::move(callback));
    };
    // Under this form record_safe_start is not called, so a test that wants to see the record has
    // to switch to not_built first.
    ctx.analytics.form = sm::AnalyticsPorts::Form::off;
    ctx.analytics.record_safe_start = [this](const sm::SafeStartReport& report) {
      recorded.push_back(report.reason);
      return true;
    };
    ctx.updater = updater;
    // Only notes the request and begins no exit, so a test can go on and see whether anything more
    // happens after it.
    ctx.exit_request = [this](std::uint8_t kind) {
      exits.push_back(kind);
      exit_times.push_back(clock->now());
    };
    ctx.settle_attempt = [this] {
      // Holds the thread that settles the attempt until the gate opens, which keeps the record of
      // the safe start unfinished for as long as a test needs.
      if (settle_blocks) gate.wait();
      return sm::SettleAnswer{true, std::string("attempt settled")};
    };
    // Counts the report without passing it to the tracker; the real path to the tracker is checked
    // in the ShellContext tests.
    ctx.report_tray_up = [this](desktop_core::app::tracker::LaunchTracker&) { ++tray_reports; };
    ctx.put_install_flow = [this](desktop_core::app::App) { ++install_flows; };
  }

  // Opens the launch state in this test's directory. Only counter reasons need a tracker; the
  // other reasons are run without one.
  std::shared_ptr<desktop_core::app::tracker::LaunchTracker> tracker() {
    auto opened = desktop_core::store::launch_state::LaunchStateStore::open(dir.path());
    return desktop_core::app::tracker::LaunchTracker::create(
        opened.store, desktop_core::store::config_store::system_wall_clock(), clock);
  }

  // Takes a fresh copy of `ctx`, so one test can run safe mode several times with different ports.
  // Answers null when the run gave no result, which the callers' ASSERT_TRUE catches.
  std::unique_ptr<lc::ExitRunner> run_safe(sm::SafeModeReason reason) {
    auto shared = std::make_shared<const sm::SafeModeContext>(ctx);
    auto app = run(sm::run_safe_mode(std::move(reason), std::move(shared)));
    return app ? std::move(*app) : nullptr;
  }

  std::vector<std::string> safe_lines() const { return logs.lines(sm::kLogTarget); }

  vq_test::TempDir dir;
  std::shared_ptr<vq_test::StartupUpdaterHost> updater = std::make_shared<vq_test::StartupUpdaterHost>();
  sm::SafeModeContext ctx;
  // Readings of the fake clock; tests subtract the start time to get offsets such as 0 s, 1 s and
  // 2 s.
  std::vector<rt::Instant> renders;
  std::vector<std::string> status_keys;
  std::vector<std::string> notices;
  std::vector<std::function<void(bool)>> tray_callbacks;
  std::vector<std::uint8_t> recorded;
  std::vector<std::uint8_t> exits;
  // Filled together with `exits`, so the same index in both describes one request.
  std::vector<rt::Instant> exit_times;
  bool tray_up = true;
  bool render_throws = false;
  bool settle_blocks = false;
  int click_handlers = 0;
  int tray_reports = 0;
  int install_flows = 0;
};

struct ReasonCase {
  const char* name;
  K kind;
  std::uint8_t code;
  std::vector<std::string> notices;
  std::vector<std::string> lines;  // INFO and WARN lines of safe mode
  std::string status_key;
  // The number reported to analytics, which is not the reason's own code: StoreDamaged with code 2
  // is reported as 1, and with code 1 as 2.
  std::uint8_t safe_reason;
};

void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class PerReason : public SafeMode, public testing::WithParamInterface<ReasonCase> {};

// Runs each reason with a tray that comes up at once and compares everything it leaves behind.
// Only the counter case carries a tracker, and only there are an install flow and a tray report
// expected.
TEST_P(PerReason, NoticeLinesTeardownsAndAppOnlyForTheCounter) {
  const ReasonCase& c = GetParam();
  // The form in which record_safe_start is called, so `recorded` shows the reported reason number.
  ctx.analytics.form = sm::AnalyticsPorts::Form::not_built;
  sm::SafeModeReason reason = c.kind == K::Counter ? sm::SafeModeReason::counter(tracker())
                                                   : sm::SafeModeReason{c.kind, c.code, nullptr};
  auto app = run_safe(std::move(reason));
  ASSERT_TRUE(app);
  // Goes past the 3 s after which an unconfirmed tray ends the launch, so a needless retry or exit
  // would show up in the checks below.
  settle_for(5s);
  EXPECT_THAT(notices, ElementsAreArray(c.notices));
  std::vector<std::string> lines;
  // Leaves out DEBUG lines and compares the rest exactly and in order, so an extra warning fails
  // the case.
  for (const auto& line : safe_lines()) {
    if (!line.starts_with("DEBUG")) lines.push_back(line);
  }
  EXPECT_THAT(lines, ElementsAreArray(c.lines));
  EXPECT_EQ(status_keys.at(0), c.status_key);
  EXPECT_EQ(renders.size(), 1u);  // the tray came up at once: no retry
  EXPECT_EQ(click_handlers, 1);
  EXPECT_THAT(recorded, ElementsAre(c.safe_reason));
  const bool counter = c.kind == K::Counter;
  EXPECT_EQ(install_flows, counter ? 1 : 0);
  EXPECT_EQ(tray_reports, counter ? 1 : 0);
  EXPECT_EQ(updater->sweeps, 1);
  ASSERT_EQ(updater->bindings.size(), 1u);
  EXPECT_EQ(updater->bindings[0].language(), "de");
  EXPECT_TRUE(exits.empty());

  // The updater's notice hook shows nothing.
  updater->bindings[0].notice({}, "en");
  EXPECT_TRUE(logs.contains("DEBUG velquarin_desktop_lib::safe_mode: safe mode shows no updater notice"));
  EXPECT_THAT(notices, ElementsAreArray(c.notices));

  // Handed over, the registered teardowns are dropped unrun.
  ASSERT_TRUE(lifecycle->hand_over_start(std::move(app)));
  // A drain would be noted here if the updater's teardown had run although the start was already
  // handed over.
  EXPECT_TRUE(updater->drains.empty());
}

// The code matters within a kind: Fallback 2 gives "unreadable" and a status key of its own,
// Fallback 0 gives "handoff" and the common key. Fallback and Unrecorded show no notice at all.
INSTANTIATE_TEST_SUITE_P(
    Reasons, PerReason,
    testing::Values(
        ReasonCase{"store_damaged", K::StoreDamaged, 2, {"desktop.notification.store_damaged de"},
                   {"INFO velquarin_desktop_lib::safe_mode: safe mode"}, "desktop.tray.safe_mode_status", 1},
        ReasonCase{"journal_damaged", K::StoreDamaged, 1, {"desktop.notification.store_damaged de"},
                   {"INFO velquarin_desktop_lib::safe_mode: safe mode"}, "desktop.tray.safe_mode_status", 2},
        ReasonCase{"fallback_unreadable", K::Fallback, 2, {},
                   {"INFO velquarin_desktop_lib::safe_mode: the Electron fallback is in safe mode reason=unreadable",
                    "INFO velquarin_desktop_lib::safe_mode: safe mode"},
                   "desktop.tray.fallback_unreadable_status", 4},
        ReasonCase{"fallback_handoff", K::Fallback, 0, {},
                   {"INFO velquarin_desktop_lib::safe_mode: the Electron fallback is in safe mode reason=handoff",
                    "INFO velquarin_desktop_lib::safe_mode: safe mode"},
                   "desktop.tray.safe_mode_status", 4},
        ReasonCase{"unrecorded", K::Unrecorded, 0, {}, {"INFO velquarin_desktop_lib::safe_mode: safe mode"},
                   "desktop.tray.safe_mode_status", 5},
        ReasonCase{"counter", K::Counter, 0, {"desktop.notification.update_install_failed de"},
                   {"INFO velquarin_desktop_lib::safe_mode: safe mode"}, "desktop.tray.safe_mode_status", 0}),
    [](const testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.name); });

// Takes the forms in turn: off does nothing, present builds the outbox and calls begin, and
// not_built falls back to record_safe_start.
TEST_F(SafeMode, AnalyticsFormsDecideWhatRecordsTheSafeStart) {
  auto outbox = std::make_shared<vq_test::FakeAnalytics>(clock);
  int begins = 0;
  ctx.analytics.read_identity = [] { return std::optional<sm::AnalyticsIdentity>(sm::AnalyticsIdentity{"id", 3}); };
  ctx.analytics.build_root_outbox = [&]() -> std::shared_ptr<desktop_core::analytics::AnalyticsPort> { return outbox; };
  ctx.analytics.begin = [&](const auto& box, const std::optional<sm::AnalyticsIdentity>& identity,
                            const sm::SafeStartReport& report) {
    ++begins;
    EXPECT_EQ(box.get(), outbox.get());
    EXPECT_EQ(identity->device_id, "id");
    // store_damaged(0) is reported as 3, so the report reaches begin already translated into its
    // reason number.
    EXPECT_EQ(report.reason, 3);
  };
  for (auto form : {sm::AnalyticsPorts::Form::off, sm::AnalyticsPorts::Form::present}) {
    ctx.analytics.form = form;
    ASSERT_TRUE(run_safe(sm::SafeModeReason::store_damaged(0)));
  }
  EXPECT_TRUE(recorded.empty());
  // Two runs but one begin: the run with the form off must not have touched the outbox.
  EXPECT_EQ(begins, 1);

  // A client that could not be built, in a build with no event to record: nothing is written, nothing warned.
  ctx.analytics.form = sm::AnalyticsPorts::Form::not_built;
  // A missing port means there is nothing to record, which differs from a port that answers false:
  // only the latter is a failure and gets the warning.
  ctx.analytics.record_safe_start = nullptr;
  ASSERT_TRUE(run_safe(sm::SafeModeReason::store_damaged(0)));
  // Has to be checked before the next run, which logs this very line into the same log.
  EXPECT_FALSE(logs.contains("WARN velquarin_desktop_lib::safe_mode: the safe start could not be recorded"));

  ctx.analytics.record_safe_start = [](const sm::SafeStartReport&) { return false; };
  ASSERT_TRUE(run_safe(sm::SafeModeReason::store_damaged(0)));
  EXPECT_TRUE(logs.contains("WARN velquarin_desktop_lib::safe_mode: the safe start could not be recorded"));
}

// The timeline is exact: renders at 0 s, 1 s and 2 s, each followed by a second of waiting, then
// the exit request at 3 s.
TEST_F(SafeMode, TrayThatNeverComesUpIsRenderedTwiceMoreAndEndsTheLaunch) {
  tray_up = false;
  const auto start = clock->now();
  ASSERT_TRUE(run_safe(sm::SafeModeReason::unrecorded()));
  settle_for(5s);
  std::vector<rt::Duration> at;
  for (auto instant : renders) at.push_back(instant - start);
  EXPECT_THAT(at, ElementsAre(0s, 1s, 2s));
  EXPECT_THAT(exits, ElementsAre(sm::kTrayExitRequest));
  EXPECT_EQ(exit_times.at(0) - start, 3s);
  EXPECT_TRUE(logs.contains(
      "WARN velquarin_desktop_lib::safe_mode: the safe-mode tray could not be created; the launch ends as failed"));
}

// A throwing render is logged and counted but does not end safe mode. The tray is confirmed
// between the second and the third attempt, so the third never comes.
TEST_F(SafeMode, ConfirmedTrayStopsTheRetryAndAPanickingRenderIsSurvived) {
  tray_up = false;
  render_throws = true;
  const auto start = clock->now();
  ASSERT_TRUE(run_safe(sm::SafeModeReason::unrecorded()));
  // Run to just past the first check: the retry has rendered once more, then the tray is confirmed.
  clock->advance(1500ms);
  drive([] { return true; });
  for (auto& callback : tray_callbacks) callback(true);
  settle_for(5s);
  EXPECT_EQ(renders.size(), 2u);
  // One warning for each of the two renders, the first one and the retry.
  EXPECT_EQ(logs.count("WARN velquarin_desktop_lib::safe_mode: a UI adapter panicked; the start goes on "
                       "what=safe-mode tray"),
            2u);
  EXPECT_TRUE(exits.empty());
  // Makes sure the clock really passed 2 s, when the third render was due; otherwise the count of
  // two would prove nothing.
  EXPECT_GE(clock->now() - start, 2s);
}

// The tray host never reports a failed creation: the retry task alone gives the verdict.
TEST_F(SafeMode, CounterTrayThatNeverShowsEndsTheLaunchThroughTheRetry) {
  tray_up = false;
  ASSERT_TRUE(run_safe(sm::SafeModeReason::counter(tracker())));
  settle_for(5s);
  EXPECT_EQ(tray_reports, 0);
  EXPECT_EQ(renders.size(), 3u);
  EXPECT_THAT(exits, ElementsAre(sm::kTrayExitRequest));
  EXPECT_TRUE(logs.contains(
      "WARN velquarin_desktop_lib::safe_mode: the safe-mode tray could not be created; the launch ends as failed"));
  // The failure is told once, so the other wording must not appear next to the line checked above.
  EXPECT_FALSE(logs.find("the safe-mode tray could not be created; the launch stays unstable"));
}

// An exit that begins while the attempt record runs: the record teardown waits 3 s of its larger share, and the
// updater is closed within 2 s.
TEST_F(SafeMode, UnwindingWaitsForTheRecordAtMostThreeSeconds) {
  settle_blocks = true;
  auto shared = std::make_shared<const sm::SafeModeContext>(ctx);
  // Spawned instead of going through run_safe(), which would wait for a result that cannot come
  // while the gate is closed.
  auto task = rt::spawn(io.get_executor(), sm::run_safe_mode(sm::SafeModeReason::counter(tracker()), shared),
                        {"tests", "safe mode"});
  // Waits until safe mode has visibly begun, so that abandoning the start meets a record already
  // under way and not a run that has yet to start.
  drive([&] { return !notices.empty() || logs.contains("INFO velquarin_desktop_lib::safe_mode: safe mode"); });
  const auto start = clock->now();
  lifecycle->abandon_start();
  // The plan leaves kNoPlan only after the unwinding has waited for the record, so the clock shows
  // how long that wait took: 3 s, with the gate still shut.
  drive([&] { return lifecycle->plan().get() != lc::kNoPlan; });
  EXPECT_EQ(clock->now() - start, 3s);
  EXPECT_TRUE(logs.contains("WARN velquarin_desktop_lib::safe_mode: the record of the safe start did not finish in time"));
  // Lets the held attempt finish so that the spawned task can end before the fixture goes away.
  gate.open();
  drive([&] { return task.finished(); });
}

// The answer tells how the wait ended: false when the writer is gone, at once and with no time
// spent, and true when the time ran out with the record still open.
TEST_F(SafeMode, RecordWithinCutsTheShareAndEndsQuietlyWithoutAWriter) {
  auto cell = sm::RecordCell::make();
  auto waiter = cell.waiter;
  { auto gone = std::move(cell.filled); }
  const auto start = clock->now();
  EXPECT_EQ(run(sm::record_within(waiter, 10s, clock)), std::optional<bool>(false));
  EXPECT_EQ(clock->now(), start);

  auto open = sm::RecordCell::make();
  // A share of 10 s is cut to 3 s. The 500 ms share below is under the cap and is used in full,
  // which brings the total to 3.5 s.
  EXPECT_EQ(run(sm::record_within(open.waiter, 10s, clock)), std::optional<bool>(true));
  EXPECT_EQ(clock->now() - start, 3s);
  EXPECT_EQ(run(sm::record_within(open.waiter, 500ms, clock)), std::optional<bool>(true));
  EXPECT_EQ(clock->now() - start, 3500ms);
}

// Pins the numbers and names used in reports. For a damaged store the order runs against the code:
// 2, 1 and 0 become 1, 2 and 3, each with its own name.
TEST(SafeReason, NumbersAndNames) {
  const std::vector<std::tuple<sm::SafeModeReason, int, std::string>> cases = {
      {sm::SafeModeReason::counter(nullptr), 0, "counter"},
      {sm::SafeModeReason::store_damaged(2), 1, "store_damaged"},
      {sm::SafeModeReason::store_damaged(1), 2, "journal_damaged"},
      {sm::SafeModeReason::store_damaged(0), 3, "activated_store_damaged"},
      {sm::SafeModeReason::fallback(1), 4, "fallback"},
      {sm::SafeModeReason::unrecorded(), 5, "unrecorded"},
  };
  for (const auto& [reason, number, name] : cases) {
    EXPECT_EQ(sm::safe_reason_number(reason), number);
    EXPECT_EQ(sm::safe_reason_name(reason), name);
  }
}

}  // namespace
}  // namespace startup_test

namespace startup_test {
namespace {

// Keeps every tray model it is given, so a test can check both how often the tray was drawn and in
// which mode.
class RecordingUi final : public desktop_core::app::effects::UiPort {
 public:
  void render_tray(const desktop_core::i18n::TrayModel& model) override { models.push_back(model); }
  void refresh_dashboard() override {}
  std::vector<desktop_core::i18n::TrayModel> models;
};

class RecordingNotices final : public desktop_core::app::effects::NoticeBackend {
 public:
  void show(const desktop_core::app::effects::NoticeRequest& request, std::string_view language) override {
    kinds.push_back(request.kind);
    // Stores its own string, because the view passed in need not outlive the call.
    languages.emplace_back(language);
  }
  std::vector<desktop_core::app::effects::NoticeRequest::Kind> kinds;
  std::vector<std::string> languages;
};

// Starts one layer further out than the SafeMode fixture: the tests set ports of the wiring, and
// safe_mode_context() turns them into the context that safe mode runs on.
class ShellContext : public testing::Test, public Harness {
 protected:
  // The start's wiring as far as every case needs it: this test's runtime and clock over a data folder.
  velquarin_desktop_lib::wiring::WiringContext wiring_over(const std::filesystem::path& data_dir) {
    // Ports not set here keep their defaults, and each test adds just those it looks at. The pool
    // is passed by address and belongs to the harness.
    velquarin_desktop_lib::wiring::WiringContext wiring;
    wiring.runtime = {io.get_executor(), &pool};
    wiring.clock = clock;
    wiring.data_dir = data_dir;
    return wiring;
  }
};

// Runs safe mode twice on one context. The first tray is confirmed and stays; the second, drawn
// for an unreadable fallback, is never confirmed and ends in the exit request.
TEST_F(ShellContext, DrawsTheSafeModeTrayAndShowsTheStoreNoticeThroughTheShellPorts) {
  vq_test::TempDir dir;
  auto ui = std::make_shared<RecordingUi>();
  auto notices = std::make_shared<RecordingNotices>();
  std::vector<std::function<void()>> shown;
  velquarin_desktop_lib::wiring::WiringContext wiring = wiring_over(dir.path());
  wiring.ui = ui;
  wiring.notices = notices;
  wiring.on_tray_created = [&](std::function<void(bool)> callback) {
    // Wraps the callback so that calling the stored entry later reports a created tray; until then
    // the tray counts as not yet up.
    shown.push_back([callback = std::move(callback)] { callback(true); });
  };
  wiring.analytics = velquarin_desktop_lib::wiring::AnalyticsSlot::from(std::nullopt);
  std::vector<std::uint8_t> exits;
  auto ctx = sm::safe_mode_context(wiring, lifecycle, [&](std::uint8_t kind) { exits.push_back(kind); }, {});

  ASSERT_TRUE(run(sm::run_safe_mode(sm::SafeModeReason::store_damaged(2), ctx)));
  ASSERT_EQ(ui->models.size(), 1u);
  EXPECT_EQ(ui->models[0].mode, desktop_core::i18n::TrayMode::SafeMode);
  EXPECT_THAT(notices->kinds, ElementsAre(desktop_core::app::effects::NoticeRequest::Kind::store_damaged));
  EXPECT_FALSE(logs.contains("WARN velquarin_desktop_lib::safe_mode: the safe start could not be recorded"));
  // Without a registered callback the loop below would confirm nothing, and the missing exit would
  // have to be blamed on something else.
  ASSERT_FALSE(shown.empty());
  for (auto& callback : shown) callback();
  // Passes the 3 s limit for the first tray, so the empty `exits` and the single model show that
  // the confirmation stopped the retries.
  settle_for(5s);
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(ui->models.size(), 1u);

  ASSERT_TRUE(run(sm::run_safe_mode(sm::SafeModeReason::fallback(2), ctx)));
  EXPECT_EQ(ui->models.back().mode, desktop_core::i18n::TrayMode::FallbackUnreadable);
  settle_for(5s);
  EXPECT_THAT(exits, ElementsAre(sm::kTrayExitRequest));  // this tray was never shown
}

// A Counter start through the shell's context: the tray's creation reaches the launch tracker once, and the tray's
// clicks reach safe mode's own handler, whose quit asks for a plain exit.
TEST_F(ShellContext, ACounterStartReportsItsTrayToTheTrackerAndHandlesItsOwnClicks) {
  vq_test::TempDir dir;
  std::vector<std::function<void(bool)>> waiting;
  sm::TrayClickHandler clicks;
  velquarin_desktop_lib::wiring::WiringContext wiring = wiring_over(dir.path());
  wiring.on_tray_created = [&](std::function<void(bool)> callback) { waiting.push_back(std::move(callback)); };
  wiring.analytics = velquarin_desktop_lib::wiring::AnalyticsSlot::off();
  std::vector<std::uint8_t> exits;
  // The last argument receives safe mode's click handler; keeping it lets the test click tray
  // items by their id without a real tray.
  auto ctx = sm::safe_mode_context(
      wiring, lifecycle, [&](std::uint8_t kind) { exits.push_back(kind); },
      [&](sm::TrayClickHandler handler) { clicks = std::move(handler); });
  auto opened = desktop_core::store::launch_state::LaunchStateStore::open(dir.path());
  auto tracker = desktop_core::app::tracker::LaunchTracker::create(
      opened.store, desktop_core::store::config_store::system_wall_clock(), clock);

  ASSERT_TRUE(run(sm::run_safe_mode(sm::SafeModeReason::counter(tracker), ctx)));
  EXPECT_FALSE(tracker->safe_tray_up());
  for (auto& callback : waiting) callback(true);
  EXPECT_TRUE(tracker->safe_tray_up());
  EXPECT_FALSE(tracker->report_safe_tray_up());  // a later report changes nothing

  ASSERT_TRUE(clicks);
  clicks("tray:quit");
  // Quit asks for exit kind 0, not the kTrayExitRequest that a tray which never came up leads to.
  EXPECT_THAT(exits, ElementsAre(0));
  clicks("tray:open");
  EXPECT_TRUE(logs.contains("DEBUG desktop_core::app::effects::tray_actions: a tray item without a safe-mode action"));
}

// Safe mode's "Check for updates" reaches the updater of the build: a manual offer is shown through the shell's
// dialogs, and its acceptance opens the download page in the tray's language; an up-to-date answer is shown.
TEST_F(ShellContext, TheTraysCheckAsksTheUpdaterAndItsDownloadOfferOpensTheDownloadPage) {
  vq_test::TempDir dir;
  sm::TrayClickHandler clicks;
  std::vector<std::string> pages;
  auto dialogs = std::make_shared<vq_test::FakeDialogs>();
  // Accepts each question, so the download offer goes on to open_page.
  dialogs->answer = true;
  auto updater = std::make_shared<vq_test::FakeUpdaterHost>(clock, std::make_shared<vq_test::Journal>());
  velquarin_desktop_lib::wiring::WiringContext wiring = wiring_over(dir.path());
  wiring.dialogs = dialogs;
  wiring.updater = updater;
  wiring.open_page = [&](std::uint8_t kind, const std::string& language) {
    pages.push_back(std::to_string(kind) + " " + language);
  };
  wiring.analytics = velquarin_desktop_lib::wiring::AnalyticsSlot::off();
  auto ctx = sm::safe_mode_context(wiring, lifecycle, [](std::uint8_t) {},
                                   [&](sm::TrayClickHandler handler) { clicks = std::move(handler); });
  auto opened = desktop_core::store::launch_state::LaunchStateStore::open(dir.path());
  auto tracker = desktop_core::app::tracker::LaunchTracker::create(
      opened.store, desktop_core::store::config_store::system_wall_clock(), clock);
  ASSERT_TRUE(run(sm::run_safe_mode(sm::SafeModeReason::counter(tracker), ctx)));
  ASSERT_TRUE(clicks);
  // Taken from the context itself, so the expected page text holds whatever locale the machine
  // running the test has.
  const std::string language = ctx->language_for(ctx->system_locale());

  using Kind = desktop_core::updater::machine::StatusKind;
  // Version 3.0.3 is what the dialog text must name, which shows that the offer came from this
  // status.
  updater->status.send({Kind::manual, 0, {3, 0, 3}, true, true, false});
  clicks("tray:check-updates");
  settle_for(1s);
  ASSERT_EQ(dialogs->count(), 1u);
  EXPECT_THAT(dialogs->calls()[0], testing::HasSubstr("3.0.3"));
  EXPECT_THAT(pages, ElementsAre("1 " + language));

  updater->status.send({Kind::idle, 0, {}, true, true, false});
  clicks("tray:check-updates");
  settle_for(1s);
  ASSERT_EQ(dialogs->count(), 2u);
  EXPECT_THAT(dialogs->calls()[1], testing::StartsWith("inform "));
  // Still the one page from the accepted offer: the idle answer only informs, even though the
  // dialogs would accept a question.
  EXPECT_EQ(pages.size(), 1u);
}

}  // namespace
}  // namespace startup_test

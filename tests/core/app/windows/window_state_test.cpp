// The window state's link opening, opener interval, small reads and refusals, and the worker start's own task,
// over the fakes of the dialogs, the link opener and a supervisor.

#include "core/app/windows/window_state.hpp"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/core/app/windows/window_fixture.hpp"

namespace {

using namespace window_test;
using namespace std::chrono_literals;
using testing::ElementsAre;

// The tests call the window state through a Harness and check the answer together with what
// reached the fakes: the opener's calls, the journal of view refreshes, the log and the
// supervisor's counters. The closing flags are shared with the state, so setting them after make()
// affects the next call. The interval test builds its own inputs, because it needs a clock that
// can run backwards. For the worker tests, GatedSupervisor holds a start on a pool thread or makes
// it throw.
const std::string kMeeting = "https://meet.google.com/";
const std::string kSite = "https://velquarin.com/help";
const std::string kRefused = "DEBUG desktop_core::app::windows: a dashboard opener within the interval was refused";

TEST(DashboardLink, OpensOnlyAdmittedTextsAtMostOnceASecond) {
  Harness h;
  const auto state = h.make();
  auto open = [&](desktop_core::json::Value link) { return h.run(state->open_dashboard_link(std::move(link)))->ok; };

  EXPECT_FALSE(open(42));
  EXPECT_FALSE(open(desktop_core::json::Value(nullptr)));
  EXPECT_FALSE(open(kMeeting + "?x")) << "refused by the rule";
  EXPECT_TRUE(h.links->calls().empty());
  EXPECT_TRUE(h.journal->take().empty()) << "nothing to refresh after a refusal";

  // A refusal by the rule takes no turn of the interval.
  EXPECT_TRUE(open(kMeeting));
  EXPECT_THAT(h.journal->take(), ElementsAre("refresh_dashboard", "render_tray"));
  // 999 ms after the opening is refused and the 1 ms below makes exactly 1 s, which is admitted.
  // The refusal in between does not restart the interval.
  h.clock->advance(999ms);
  EXPECT_FALSE(open(kSite));
  EXPECT_EQ(h.logs.count(kRefused), 1u);
  h.clock->advance(1ms);
  EXPECT_TRUE(open(kSite));
  EXPECT_THAT(h.links->calls(), ElementsAre("2 " + kMeeting, "2 " + kSite));

  // The opener's failure is the answer; the views are refreshed all the same.
  h.links->answer = false;
  h.clock->advance(1s);
  EXPECT_FALSE(open(kSite));
  // The third call did reach the opener, so the false above is the opener's answer and not a
  // refusal by the interval.
  EXPECT_EQ(h.links->calls().size(), 3u);
  // Two openings since the journal was last taken, the good one and the failed one, with a refresh
  // and a tray render for each. The refusal at 999 ms added nothing.
  EXPECT_THAT(h.journal->take(), ElementsAre("refresh_dashboard", "render_tray", "refresh_dashboard", "render_tray"));

  h.flags->set_closing();
  // Lets the interval run out, so that only the exit can be the reason for the refusal.
  h.clock->advance(1s);
  EXPECT_FALSE(open(kSite));
  EXPECT_EQ(h.links->calls().size(), 3u);
}

// A clock that the test sets, backwards too.
class SetClock final : public rt::Clock {
 public:
  rt::Instant now() const override { return at; }
  // Ready at once, whatever the instant, so nothing waits on this clock.
  asio::awaitable<rt::WaitStatus> sleep_until(rt::Instant) override { co_return rt::WaitStatus::ready; }
  // Starting at five hours leaves room to step back without passing zero.
  rt::Instant at{std::chrono::hours(5)};
};

TEST(OpenerInterval, CountsAClockGoneBackAsNoTimeAndIsRefusedSilentlyWhileClosing) {
  Harness h;
  auto clock = std::make_shared<SetClock>();
  // Built by hand because Harness::make() puts in its own virtual clock, which is not the one to
  // be set here.
  win::WindowInputs in;
  in.runtime = {h.io.get_executor(), &h.pool};
  in.exit = h.flags;
  in.effects = fx::Effects::create(h.io.get_executor(), h.ui, std::make_shared<SlotState>(std::make_shared<as::WorkerSlot>()),
                                   nullptr, nullptr);
  in.config = h.config;
  in.clock = clock;
  const auto state = win::WindowState::create(std::move(in));

  const rt::Instant first = clock->at;
  EXPECT_TRUE(state->check_opener_interval());
  // The time since the last admitted opener is now minus 10 s; it counts as none, so the call is
  // refused and does not pass as a large gap.
  clock->at = first - 10s;
  EXPECT_FALSE(state->check_opener_interval());
  // Also shows that the refused call left the stored instant alone: measured from first - 10s this
  // would be 10.999 s and admitted.
  clock->at = first + 999ms;
  EXPECT_FALSE(state->check_opener_interval());
  clock->at = first + 1s;
  EXPECT_TRUE(state->check_opener_interval());
  EXPECT_EQ(h.logs.count(kRefused), 2u);

  h.logs.clear();
  h.flags->set_closing();
  // An hour later the interval is long over, so the refusal comes from the exit, and it writes no
  // line.
  clock->at = first + 1h;
  EXPECT_FALSE(state->check_opener_interval());
  EXPECT_TRUE(h.logs.lines().empty());
  EXPECT_TRUE(state->is_closing());
}

TEST(WindowReads, AnswerTheStoreTheSlotAndTheNullServices) {
  Harness h;
  ASSERT_TRUE(cs::update(*h.config, [](auto& doc) { doc.theme = "dark"; }));
  const auto state = h.make();
  EXPECT_THAT(state->dashboard_state_text(), testing::StartsWith(R"({"appVersion":"3.0.2","downloadUrl":)"));
  // The store holds no language here, so "de" is taken from the harness's system locale, "de-DE".
  EXPECT_THAT(state->dashboard_state_text(), testing::HasSubstr(R"("locale":"de")"));
  EXPECT_EQ(state->theme(), cs::Theme::Dark);
  EXPECT_EQ(state->ui_language(), "de");
  EXPECT_FALSE(state->intro_shown());
  EXPECT_THAT(state->diagnostics_text(win::ShellFacts{"6.1", "x64", "1.0", std::nullopt, 0}),
              testing::StartsWith("Velquarin diagnostics\napp: 3.0.2\nos: win32 6.1 (x64)\n"));
  // No usage reader, no updater: nothing read, the updater-unavailable text in the UI language.
  EXPECT_EQ(h.run(state->fetch_stt_usage())->kind, win::UsageAnswer::Kind::unavailable);
  const std::string unavailable = R"({"ok":false,"error":"de:desktop.update.error.updater_unavailable"})";
  EXPECT_EQ(h.run(state->check_for_updates())->to_json_text(), unavailable);
  EXPECT_EQ(h.run(state->install_update())->to_json_text(), unavailable);
}

// A supervisor whose start waits at the test's gate, or throws.
class GatedSupervisor final : public as::SupervisorPort {
 public:
  // The sender is dropped at once: the receiver holds 1 and no later value can come.
  rt::WatchReceiver<std::uint8_t> queue_shutdown() override {
    ++stops;
    return rt::make_watch<std::uint8_t>(1).second;
  }
  // The order matters to the tests: a start first waits, then may throw, and is counted last, so
  // starts holds only those that ran to their end.
  bool start_from_app() override {
    if (gate) gate->wait();
    if (panics) throw std::runtime_error("start");
    ++starts;
    return true;
  }
  sv::StatusPair status() const override { return {sv::WorkerStatus::running, sv::WorkerErrorCode::none}; }
  vq_test::Gate* gate = nullptr;
  bool panics = false;
  // Atomic because a start counts on a pool thread while the test reads from its own.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

TEST(WorkerStart, RunsAsATaskOfItsOwnThatADroppedOperationLeavesRunning) {
  Harness h;
  auto supervisor = std::make_shared<GatedSupervisor>();
  supervisor->gate = &h.gate;
  const auto state = h.make(std::make_shared<as::WorkerSlot>(as::WorkerSlotForm::Supervisor, supervisor));
  auto op = rt::spawn(h.io.get_executor(), state->start_server(), kNote);
  h.settle();
  ASSERT_EQ(h.gate.waiting(), 1u) << "the start waits on the pool";
  // Drops the caller while the start is still held at the gate. The operation must finish without
  // waiting for the start, which goes on by itself.
  op.abort();
  h.settle();
  EXPECT_TRUE(op.finished());
  // Needed before the test ends, as the start still occupies a pool thread.
  h.gate.open();
  h.settle();
  EXPECT_EQ(supervisor->starts, 1) << "the start ran to its end without its caller";
}

TEST(WorkerStart, APanickingStartFailsTheStartButNotTheRestart) {
  Harness h;
  auto supervisor = std::make_shared<GatedSupervisor>();
  supervisor->panics = true;
  const auto state = h.make(std::make_shared<as::WorkerSlot>(as::WorkerSlotForm::Supervisor, supervisor));
  EXPECT_EQ(summary(h.run(state->start_server())), "refused state running none");
  // The restart answers ok although its start throws as well: its answer does not depend on how
  // that start ends.
  EXPECT_EQ(summary(h.run(state->restart_server())), "ok state running none");
  // The one stop belongs to the restart; the plain start asks for none.
  EXPECT_EQ(supervisor->stops, 1);
}

TEST(ServerOperations, GiveTheClosingAnswerDuringTheExitWithoutTouchingTheWorker) {
  Harness h;
  auto supervisor = std::make_shared<GatedSupervisor>();
  const auto state = h.make(std::make_shared<as::WorkerSlot>(as::WorkerSlotForm::Supervisor, supervisor));
  h.flags->set_closing();
  // A bare "refused" means that the outcome carries no state at all, unlike a failed start, which
  // reports the worker's status.
  EXPECT_EQ(summary(h.run(state->start_server())), "refused");
  EXPECT_EQ(summary(h.run(state->stop_server())), "refused");
  EXPECT_EQ(summary(h.run(state->restart_server())), "refused");
  EXPECT_EQ(supervisor->starts, 0);
  EXPECT_EQ(supervisor->stops, 0);
  EXPECT_TRUE(h.journal->take().empty());
}

TEST(ServerOperations, WithoutAWorkerTheStartIsFalseAfterItsLine) {
  Harness h;
  const auto state = h.make(as::token_refused_slot());
  // The start is refused but still carries a state, so the caller can show start_failed.
  EXPECT_EQ(summary(h.run(state->start_server())), "refused state error start_failed");
  EXPECT_TRUE(h.logs.contains(
      "INFO desktop_core::app::assembly: no worker in this process (its token was refused); not started"));
  // With no worker there is nothing to stop, so the stop succeeds, and the slot keeps its error.
  EXPECT_EQ(summary(h.run(state->stop_server())), "ok state error start_failed");
}

}  // namespace

/*
 * Runs the start task on scripted starts over a virtual clock and compares what each leaves
 * behind: the outcome, the WARN lines, the handoff report and the call to the native side. A
 * coroutine stands in for the real start and ends with an app, an error, an exception or an
 * endless wait, while recording callbacks take the place of the handoff and the native exit. The
 * loop is driven by hand until the task has finished, and the records are read only then. A
 * separate test pins the codes and texts of the start errors.
 */
#include "shell/startup/start_task.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/shell/startup/startup_harness.hpp"

namespace startup_test {
namespace {

namespace su = velquarin_desktop_lib::startup;
using testing::ElementsAreArray;

enum class Script { app, import_busy, assembly_failed, panic, exit_first, refused };

struct Case {
  const char* name;
  Script script;
  lc::StartOutcome outcome;
  std::vector<std::string> lines;  // WARN lines of the lifecycle and the start task, in order
  bool native_called;
  int exit_code = 0;  // what the native exit is asked to end the process with
};

// The parameters are taken by value because the coroutine frame must own them: the body runs once
// the awaitable is awaited, after the lambda that made the call has returned. For the same reason
// `panic` throws into the awaiting start task and not into the call of `input.start`.
asio::awaitable<su::StartAnswer> scripted(Script script, std::shared_ptr<rt::Clock> clock) {
  switch (script) {
    case Script::import_busy: co_return std::unexpected(su::StartError::of(su::StartError::Case::ImportBusy));
    case Script::assembly_failed:
      co_return std::unexpected(su::StartError::normal_start(11, "the machine fingerprint could not be built"));
    case Script::panic: throw std::runtime_error("boom");
    // The clock does not end this wait, so this start has to be cut short from outside, which the
    // exit request in the test does.
    case Script::exit_first: co_await clock->sleep_until(rt::kNever); break;
    default: break;
  }
  co_return std::make_unique<vq_test::PlainRunner>();
}

class StartTaskTable : public testing::TestWithParam<Case>, public Harness {};

TEST_P(StartTaskTable, OutcomeLinesHandoffAndNativeSide) {
  const Case& c = GetParam();
  // `refused` scripts the same successful start as `app`. The runner given here takes the place
  // first, so the task's own handover is turned down and the outcome is `unwound`, with no WARN
  // line and no native call.
  if (c.script == Script::refused) ASSERT_TRUE(lifecycle->hand_over_start(std::make_unique<vq_test::PlainRunner>()));
  std::vector<bool> handoffs;
  std::vector<std::pair<lc::ExitKind, int>> native;
  su::StartTaskInput input;
  input.lifecycle = lifecycle;
  input.start = [script = c.script, clock = clock] { return scripted(script, clock); };
  input.finish_start_handoff = [&](bool handed_over) { handoffs.push_back(handed_over); };
  input.native_requester = [&](lc::ExitKind kind, int exit_code) {
    native.emplace_back(kind, exit_code);
    // The call is recorded before the throw, so `native_panics` still finds one entry with code 0.
    // The case name is the switch: renaming that case in the table turns the throw off.
    if (std::string_view(c.name) == "native_panics") throw std::runtime_error("native");
  };
  auto task = rt::spawn(io.get_executor(), su::start_task(std::move(input)), {"tests", "start task panicked"});
  if (c.script == Script::exit_first) {
    vq_test::drive(io, *clock, [] { return true; });
    rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::exit_without_mark), {"tests", "exit"});
  }
  vq_test::drive(io, *clock, [&] { return task.finished(); });
  auto outcome = task.take();
  // Both layers must hold a value before `**outcome` may be read. A panic inside the scripted
  // start does not fail here, since it arrives as the ordinary outcome `panicked`.
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(**outcome, c.outcome);
  // Exactly one report is expected, also after a failure or an unwinding: {true} for
  // `handed_over`, {false} for the other outcomes.
  EXPECT_THAT(handoffs, ElementsAreArray({c.outcome == lc::StartOutcome::handed_over}));
  std::vector<std::string> warns;
  for (const auto& line : logs.lines_at_least(desktop_core::log::Level::WARN)) warns.push_back(line);
  EXPECT_THAT(warns, ElementsAreArray(c.lines));
  EXPECT_EQ(!native.empty(), c.native_called);
  if (c.native_called) EXPECT_THAT(native, ElementsAreArray({std::pair(lc::ExitKind::Exit, c.exit_code)}));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, StartTaskTable,
    testing::Values(
        Case{"handed_over", Script::app, lc::StartOutcome::handed_over, {}, false},
        // Another process runs the import: this one goes away without an error of its own.
        Case{"import_busy", Script::import_busy, lc::StartOutcome::failed,
             {"WARN desktop_core::app::lifecycle: the start failed; unwinding it",
              "WARN velquarin_desktop_lib::startup: the start failed error=an import holds the import lock"},
             true, 0},
        // The assembly's own text goes with the fixed one, so the line tells what failed.
        Case{"assembly_failed", Script::assembly_failed, lc::StartOutcome::failed,
             {"WARN desktop_core::app::lifecycle: the start failed; unwinding it",
              "WARN velquarin_desktop_lib::startup: the start failed error=the normal start failed "
              "cause=the machine fingerprint could not be built"},
             true, 1},
        Case{"panicked", Script::panic, lc::StartOutcome::panicked,
             {"WARN desktop_core::app::lifecycle: the start panicked; unwinding it"}, true, 1},
        Case{"exit_first", Script::exit_first, lc::StartOutcome::unwound, {}, true},
        Case{"refused", Script::refused, lc::StartOutcome::unwound, {}, false},
        Case{"native_panics", Script::import_busy, lc::StartOutcome::failed,
             {"WARN desktop_core::app::lifecycle: the start failed; unwinding it",
              "WARN velquarin_desktop_lib::startup: the start failed error=an import holds the import lock",
              "WARN velquarin_desktop_lib::startup: the native finalisation panicked; the watchdog ends the process"},
             true, 0}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// `normal_start` carries the code its caller gives, 7 here, while the errors made by `of` have
// fixed codes, 13 to 16.
TEST(StartError, CodesAndTexts) {
  using C = su::StartError::Case;
  const std::vector<std::tuple<su::StartError, int, std::string>> cases = {
      {su::StartError::normal_start(7), 7, "the normal start failed"},
      {su::StartError::of(C::ImportBusy), 13, "an import holds the import lock"},
      {su::StartError::of(C::HandedBack), 14, "the move was handed back to the bridge"},
      {su::StartError::of(C::NoTransport), 15, "an HTTP transport could not be built"},
      {su::StartError::of(C::StepUnfinished), 16, "a start step did not finish"},
  };
  for (const auto& [error, code, text] : cases) {
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.display(), text);
  }
}

}  // namespace
}  // namespace startup_test

// The updater machine: check requests and runs, the published status, the install hand-out, the notices and
// the drain, with a scripted pass, a fake backend and the virtual clock.

#include "core/updater/machine/machine.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/core/updater/machine/machine_rig.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace machine_rig;
using testing::ElementsAre;
using testing::IsEmpty;
using Kind = um::CheckReply::Kind;

// One patch above kRunning (3.0.2) and equal to the rig's default version, so make_ready() and a
// ready script both give a candidate with the path "c3.0.3".
constexpr Version kOffered{3, 0, 3};

// An early request still gets an answer, failed, but the pass is never called: next_pass would
// have added an entry to starts. The same machine then runs normally once bound, so the refusal
// leaves nothing behind.
TEST(UpdaterMachine, ACheckBeforeBindFailsAndStartsNothingAfterBindItRuns) {
  Rig rig;
  auto early = rig.check();
  rig.run_until([&] { return early.finished(); });
  EXPECT_EQ(early.take()->value().kind, Kind::failed);
  EXPECT_THAT(rig.starts, IsEmpty());
  EXPECT_TRUE(rig.logs.contains(line("DEBUG", "updater: no check before bind")));

  rig.bind();
  auto later = rig.check();
  rig.run_until([&] { return later.finished(); });
  EXPECT_EQ(later.take()->value().kind, Kind::up_to_date);
  EXPECT_EQ(rig.starts.size(), 1u);
  // The count in the gate covers work in flight; zero shows that the finished run gave its place
  // back.
  EXPECT_EQ(rig.machine->gate().value().count, 0u);
}

// Both requests are spawned before the io_context runs. The one that gets there first starts the
// pass, which sleeps an hour of virtual time, so the other finds the run pending and waits for the
// same reply. The single entry in starts proves the join.
TEST(UpdaterMachine, RequestsDuringARunJoinItAndGetItsReply) {
  Rig rig;
  rig.bind();
  rig.script = {Script::End::ready, 1h, kOffered};
  auto first = rig.check();
  auto second = rig.check();
  rig.run_until([&] { return first.finished() && second.finished(); });
  const um::CheckReply ready{Kind::ready, kOffered};
  EXPECT_EQ(first.take()->value(), ready);
  EXPECT_EQ(second.take()->value(), ready);
  EXPECT_EQ(rig.starts.size(), 1u);
}

// check_failed goes out once for a failed run that a person asked for or joined, never for a scheduled one alone.
TEST(UpdaterMachine, AFailedRunNotifiesOnlyWhenAPersonAskedForIt) {
  const struct {
    const char* what;
    bool first_user;
    std::optional<bool> joined_by;  // the user flag of a request that joins the pending run
    std::vector<std::string> notices;
  } rows[] = {
      {"a scheduled run alone", false, std::nullopt, {}},
      {"a scheduled run that a user request joins", false, true, {"check_failed de"}},
      {"a user run that a scheduled request joins", true, false, {"check_failed de"}},
  };
  for (const auto& row : rows) {
    Rig rig;
    rig.bind();
    // The hour keeps the run pending while settle() returns, since settling does not move the
    // virtual clock; a run that took no time could be over before the second request arrives.
    rig.script = {Script::End::fail, 1h};
    auto first = rig.check_detached(row.first_user);
    // Lets the first request start its run, so that the next one is surely the joiner and the row
    // tests the order it describes.
    rig.settle();
    std::optional<rt::JoinHandle<void>> joined;
    if (row.joined_by) joined = rig.check_detached(*row.joined_by);
    rig.run_until([&] { return first.finished() && (!joined || joined->finished()); });
    EXPECT_EQ(rig.starts.size(), 1u) << row.what;
    EXPECT_EQ(rig.notices->seen(), row.notices) << row.what;
    EXPECT_EQ(rig.kind(), um::StatusKind::error) << row.what;
    EXPECT_TRUE(rig.logs.contains(line("WARN", "updater: the check failed code=network"))) << row.what;
  }
}

// An exception out of the pass must not strand anyone: both waiters get a failed reply, the status
// becomes error and the count returns to zero. The warning is logged once for the run, not once
// per waiter.
TEST(UpdaterMachine, APanickingPassLeavesErrorFreesTheSlotAndFailsEveryWaiter) {
  Rig rig;
  rig.bind();
  rig.scripts = {{Script::End::panic, 1h}};
  auto first = rig.check();
  auto second = rig.check();
  rig.run_until([&] { return first.finished() && second.finished(); });
  EXPECT_EQ(first.take()->value().kind, Kind::failed);
  EXPECT_EQ(second.take()->value().kind, Kind::failed);
  EXPECT_EQ(rig.kind(), um::StatusKind::error);
  EXPECT_EQ(rig.logs.count(line("WARN", "updater: the check did not finish code=run_panicked")), 1u);
  EXPECT_EQ(rig.machine->gate().value().count, 0u);

  // The script queue is empty now, so this run takes the default script, which ends up_to_date. A
  // second entry in starts shows that the panicked run no longer blocks new ones.
  auto next = rig.check();
  rig.run_until([&] { return next.finished(); });
  EXPECT_EQ(next.take()->value().kind, Kind::up_to_date);
  EXPECT_EQ(rig.starts.size(), 2u);
}

// Run 1 readies 3.0.3 and notifies. Run 2 readies 3.0.3 again: no second notice, but the first
// candidate is discarded. Run 3 readies 3.0.4, notifies again and discards the candidate of run 2.
// That makes two notices and two discards of c3.0.3, while the log line appears for all three
// runs.
TEST(UpdaterMachine, UpdateReadyIsSentOncePerVersionAndAReplacedCandidateIsDiscarded) {
  Rig rig;
  rig.bind();
  rig.scripts = {
      {Script::End::ready, 0s, kOffered}, {Script::End::ready, 0s, kOffered}, {Script::End::ready, 0s, {3, 0, 4}}};
  for (int run = 0; run < 3; ++run) {
    auto checked = rig.check();
    // Each check has to finish before the next is made, or the requests would join into one run.
    rig.run_until([&] { return checked.finished(); });
  }
  EXPECT_THAT(rig.notices->seen(), ElementsAre("update_ready 3.0.3 de", "update_ready 3.0.4 de"));
  // Each run's discard step awaits the candidate its run replaced.
  EXPECT_THAT(rig.backend->calls(), ElementsAre("discard c3.0.3", "discard c3.0.3"));
  const um::UpdaterStatus status = rig.machine->status();
  EXPECT_EQ(status.kind, um::StatusKind::ready);
  EXPECT_EQ(status.version, (Version{3, 0, 4}));
  EXPECT_EQ(rig.logs.count(line("INFO", "updater: an update is ready code=ready")), 3u);
}

TEST(UpdaterMachine, TheTrayClickChecksOnlyWhileNothingWaitsForAnInstall) {
  enum class Before { idle, error, checking, ready, manual };
  const struct {
    Before before;
    std::size_t runs;
    std::vector<std::string> notices;  // each run fails: a user run tells it
    bool logged;                       // "not handled here"
  } rows[] = {
      {Before::idle, 1, {"check_failed de"}, false},
      {Before::error, 1, {"check_failed de"}, false},
      {Before::checking, 1, {"check_failed de"}, false},  // joins the scheduled run, which becomes a user run
      {Before::ready, 0, {}, true},
      {Before::manual, 0, {}, true},
  };
  for (const auto& row : rows) {
    Rig rig;
    rig.bind();
    // A failing pass makes the kind of run visible: only a run that a person asked for or joined
    // sends check_failed.
    rig.script = {Script::End::fail, 1h};
    std::optional<rt::JoinHandle<void>> scheduled;
    switch (row.before) {
      case Before::idle: break;
      case Before::error: rig.machine->with_state([](um::MachineState& s) { s.kind = um::kinds::Error{}; }); break;
      case Before::checking:
        scheduled = rig.check_detached(false);
        // The scheduled run must already be checking when the click comes, otherwise the click
        // would start the run itself and the row would not test the join.
        rig.settle();
        ASSERT_EQ(rig.kind(), um::StatusKind::checking);
        break;
      case Before::ready: rig.make_ready(); break;
      case Before::manual:
        rig.machine->with_state(
            [](um::MachineState& s) { s.kind = um::kinds::Manual{kOffered, um::ManualReason::elevated}; });
        break;
    }
    rig.machine->tray_click();
    // tray_click() returns no handle to wait on, so the end of its run is read from the gate's
    // count; in the rows without a run the count is zero from the start.
    rig.run_until([&] { return rig.machine->gate().value().count == 0 && (!scheduled || scheduled->finished()); });
    const auto what = static_cast<int>(row.before);
    EXPECT_EQ(rig.starts.size(), row.runs) << what;
    EXPECT_EQ(rig.notices->seen(), row.notices) << what;
    EXPECT_EQ(rig.logs.contains(line("DEBUG", "updater: the tray click is not handled here")), row.logged) << what;
  }
}

// A request for 3.0.4 gets nothing and leaves the 3.0.3 candidate in place. The matching request
// gets it and sets installing, which makes a repeat come back empty. ready_update() still answers,
// because handing out marks the candidate as taken and does not remove it.
TEST(UpdaterMachine, TakeForInstallHandsTheReadyVersionOutOnce) {
  Rig rig;
  rig.make_ready(kOffered);
  EXPECT_FALSE(rig.machine->take_for_install({3, 0, 4}));
  const auto taken = rig.machine->take_for_install(kOffered);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->version, kOffered);
  EXPECT_EQ(taken->candidate.path, "c3.0.3");
  EXPECT_TRUE(rig.machine->status().installing);
  EXPECT_FALSE(rig.machine->take_for_install(kOffered));
  EXPECT_TRUE(rig.machine->ready_update());
}

TEST(UpdaterMachine, FinishInstallActsByItsCode) {
  const struct {
    // The status expected after the end. For code 3 the detail repeats the number as the manual
    // reason; the error rows carry neither a detail nor a version.
    std::uint8_t code;
    um::StatusKind kind;
    std::uint8_t detail;
    Version version;
    // Tells codes 9 and 11 apart: both leave error, but only 11 sends the candidate through the
    // backend's discard.
    std::vector<std::string> discards;
    bool undefined_logged;
  } rows[] = {
      {3, um::StatusKind::manual, 3, kOffered, {}, false},  // by hand: bundle_locked
      {8, um::StatusKind::ready, 0, kOffered, {}, false},   // kept
      {9, um::StatusKind::error, 0, {}, {}, false},         // released: dropped without the backend
      {11, um::StatusKind::error, 0, {}, {"discard c3.0.3"}, false},
      {10, um::StatusKind::ready, 0, kOffered, {}, true},   // no such end: kept, never dropped
      {200, um::StatusKind::ready, 0, kOffered, {}, true},
  };
  for (const auto& row : rows) {
    Rig rig;
    rig.make_ready(kOffered);
    ASSERT_TRUE(rig.machine->take_for_install(kOffered));
    // The cast lets the table pass numbers such as 10 and 200 that name no end. They must keep the
    // candidate ready and log the code, since dropping it on an unknown value would lose a good
    // update.
    rig.machine->finish_install(static_cast<um::InstallEnd>(row.code));
    // The discard is later work, so it has to run before the backend's calls are read.
    rig.settle();
    const um::UpdaterStatus status = rig.machine->status();
    EXPECT_EQ(status.kind, row.kind) << int(row.code);
    EXPECT_EQ(status.detail, row.detail) << int(row.code);
    EXPECT_EQ(status.version, row.version) << int(row.code);
    EXPECT_FALSE(status.installing) << int(row.code);
    EXPECT_EQ(rig.backend->calls(), row.discards) << int(row.code);
    const std::string undefined =
        line("DEBUG", "updater: an install end of no known code keeps the candidate code=") + std::to_string(row.code);
    EXPECT_EQ(rig.logs.contains(undefined), row.undefined_logged) << int(row.code);
  }

  // Without an install under way even the discarding end only logs, and the status stays idle.
  Rig idle;
  idle.machine->finish_install(um::InstallEnd::discarded);
  EXPECT_TRUE(idle.logs.contains(line("DEBUG", "updater: no install to end")));
  EXPECT_EQ(idle.kind(), um::StatusKind::idle);
}

TEST(UpdaterMachine, OnlyAChangedStatusWakesTheReceivers) {
  Rig rig;
  auto status = rig.machine->subscribe();
  rig.machine->report_progress(50);  // not downloading: nothing to change
  EXPECT_FALSE(status.has_changed());
  rig.machine->settle_state(um::kinds::Downloading{});
  EXPECT_TRUE(status.has_changed());
  // Clears the mark left by the change to downloading, so the next has_changed() can only come
  // from the progress report.
  status.mark_seen();
  rig.machine->report_progress(42);
  EXPECT_TRUE(status.has_changed());
  EXPECT_EQ(status.get_and_mark_seen().detail, 42);
  // Neither a repeat of the same 42 nor a read of the current reply may count as a change,
  // otherwise receivers would wake for nothing.
  rig.machine->report_progress(42);
  rig.machine->current_reply();
  EXPECT_FALSE(status.has_changed());
}

// The drain closes the machine for good: a later check fails at once, a sweep finishes without
// reaching the backend, and the candidate is refused although its version matches and it was ready
// before the close.
TEST(UpdaterMachine, AfterTheDrainNothingStartsAndNothingIsHandedOut) {
  Rig rig;
  rig.bind();
  rig.make_ready(kOffered);
  auto drained = rig.spawn(rig.machine->drain(2s));
  rig.settle();  // no time passes: nothing was in flight
  ASSERT_TRUE(drained.finished());
  EXPECT_EQ(drained.take()->value(), std::nullopt);

  auto refused = rig.check();
  rig.settle();
  ASSERT_TRUE(refused.finished());
  EXPECT_EQ(refused.take()->value().kind, Kind::failed);
  EXPECT_TRUE(rig.logs.contains(line("DEBUG", "updater: check refused after the close")));
  EXPECT_FALSE(rig.machine->take_for_install(kOffered));

  auto swept = rig.spawn(rig.machine->sweep(0));
  rig.settle();
  EXPECT_TRUE(swept.finished());
  EXPECT_TRUE(rig.logs.contains(line("DEBUG", "updater: no sweep after the close")));
  EXPECT_THAT(rig.starts, IsEmpty());
  EXPECT_THAT(rig.backend->calls(), IsEmpty());
}

TEST(UpdaterMachine, ARunInFlightEndsWithTheCloseWithoutANotice) {
  Rig rig;
  rig.bind();
  rig.script = {Script::End::close};
  auto checked = rig.check();
  // Brings the pass to its wait on the close token before the drain begins; only the drain can end
  // that wait.
  rig.settle();
  auto drained = rig.spawn(rig.machine->drain(2s));
  rig.run_until([&] { return drained.finished() && checked.finished(); });
  // An empty answer means that the run ended within the two seconds. The pass reports the same
  // network failure as elsewhere, but after the close it is logged as INFO instead of WARN.
  EXPECT_EQ(drained.take()->value(), std::nullopt);
  EXPECT_EQ(checked.take()->value().kind, Kind::failed);
  EXPECT_TRUE(rig.logs.contains(line("INFO", "updater: the check ended with the close code=network")));
  EXPECT_THAT(rig.notices->seen(), IsEmpty());
}

TEST(UpdaterMachine, ADrainOutlastedByABlockingStepAnswersTheCountLeft) {
  Rig rig;
  // The fake backend holds the discard of "slow" at the rig's gate, so one blocking step stays in
  // flight for as long as the test wants.
  rig.machine->discard_later(candidate("slow"));
  rig.settle();
  const rt::Instant start = rig.clock->now();
  auto drained = rig.spawn(rig.machine->drain(2s));
  rig.run_until([&] { return drained.finished(); });
  EXPECT_EQ(drained.take()->value(), std::optional<std::uint64_t>(1));
  // The drain waits its whole limit on the virtual clock, then gives up and answers 1, the step
  // still held.
  EXPECT_EQ(rig.clock->now() - start, 2s);
  // The abandoned step is not cancelled: once the gate opens it finishes, and only then does the
  // count fall to zero.
  rig.hold.open();
  rig.settle();
  EXPECT_EQ(rig.machine->gate().value().count, 0u);
}

TEST(UpdaterMachine, RemovingAnArtifactThatCannotGoOnlyWarns) {
  vq_test::LogCapture logs;
  const vq_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "full" / "inside");  // a directory with content cannot go
  um::remove_artifact(dir.path() / "full");
  // A missing artifact counts as removed: two calls leave exactly one warning, the one for the
  // full directory.
  um::remove_artifact(dir.path() / "absent.part");
  EXPECT_EQ(logs.lines(um::kLogTarget),
            std::vector<std::string>{line("WARN", "updater: the artifact was not removed code=artifact_remove")});
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "full"));
}

// The null port stands in where there is no updater, so callers need no null check on the port
// itself. Its queries answer empty or default values, installer() is null, and bind() and
// finish_install() are accepted without effect on the test.
TEST(UpdaterMachine, TheNullPortAnswersNothingAndEndsEveryWaitAtOnce) {
  vq_test::LogCapture logs;
  asio::io_context io;
  const auto port = um::UpdaterPort::null_object();
  port->tray_click();
  EXPECT_EQ(logs.lines(um::kLogTarget),
            std::vector<std::string>{line("DEBUG", "no updater in this build; the tray click does nothing")});
  EXPECT_EQ(port->status(), um::UpdaterStatus{});
  EXPECT_FALSE(port->ready_update());
  EXPECT_FALSE(port->take_for_install(kOffered));
  EXPECT_EQ(port->installer(), nullptr);
  port->bind(um::Binding{});
  port->finish_install(um::InstallEnd::discarded);

  // The port is passed by value, so the coroutine frame owns a reference of its own across every
  // suspension.
  auto waits = [](std::shared_ptr<um::UpdaterPort> p) -> asio::awaitable<std::string> {
    auto status = p->subscribe();
    const rt::WaitStatus changed = co_await status.changed();
    const um::CheckReply reply = co_await p->check();
    co_await p->check_detached(true);
    co_await p->sweep(1);
    const std::optional<std::uint64_t> left = co_await p->drain(2s);
    co_return std::string(rt::display(changed)) + " " + std::to_string(static_cast<int>(reply.kind)) + " " +
        (left ? "count" : "none");
  };
  auto answers = rt::spawn(io.get_executor(), waits(port), kNote);
  // No virtual clock exists here to move time forward, so even drain(2s) has to answer without
  // waiting for the task to finish.
  vq_test::drain(io);
  ASSERT_TRUE(answers.finished());
  // The three parts are the status wait, which ends as closed, the number of the check's reply
  // kind, and the drain's answer with nothing left.
  EXPECT_EQ(answers.take()->value(), "closed 1 none");
}

}  // namespace

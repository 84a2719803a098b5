// The one-at-a-time dialog guard and the confirmation that runs with a clone of it on the blocking pool.

#include "core/app/windows/dialogs.hpp"

#include <atomic>
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "core/ui/confirm.hpp"
#include "tests/core/app/windows/window_fixture.hpp"

namespace {

using namespace window_test;

// Both threads wait at the barrier before calling try_acquire on the one shared flag, so the two
// calls start as close together as the scheduler allows. Repeating this 200 times gives a lost
// race many chances to show.
TEST(DialogGuard, OfTwoRacingCallersExactlyOneGetsTheGuard) {
  const auto flag = std::make_shared<win::DialogFlag>();
  for (int round = 0; round < 200; ++round) {
    std::barrier start(2);
    // Declared inside the loop so that the winner's guard is destroyed at the end of its round;
    // otherwise the flag would still be set and the next round would count 0 guards.
    std::optional<win::DialogGuard> got[2];
    auto take = [&](int i) {
      start.arrive_and_wait();
      got[i] = win::DialogGuard::try_acquire(flag);
    };
    std::thread a(take, 0);
    std::thread b(take, 1);
    a.join();
    b.join();
    // The two booleans add up as integers: 1 + 0 passes, 2 would mean both callers got in, 0 that
    // neither did. Reading got is race-free only after both joins.
    ASSERT_EQ(got[0].has_value() + got[1].has_value(), 1) << "round " << round;
    EXPECT_TRUE(flag->is_set());
  }
  EXPECT_FALSE(flag->is_set()) << "released with the last guard";
}

TEST(DialogGuard, StaysSetUntilEveryCloneIsReleased) {
  const auto flag = std::make_shared<win::DialogFlag>();
  auto guard = win::DialogGuard::try_acquire(flag);
  ASSERT_TRUE(guard);
  // Copying a held guard shares the flag without going through try_acquire, which would be refused
  // at this point.
  std::optional<win::DialogGuard> clone = *guard;
  guard.reset();
  EXPECT_TRUE(flag->is_set());
  EXPECT_FALSE(win::DialogGuard::try_acquire(flag));
  clone.reset();
  EXPECT_FALSE(flag->is_set());
  EXPECT_TRUE(win::DialogGuard::try_acquire(flag));
}

TEST(ConfirmInterrupt, HoldsItsCloneUntilTheDialogEndsAndAPanicIsANo) {
  struct Case {
    const char* what;
    bool panics;
    bool answer;
    bool expected;
  };
  for (const Case& c : {Case{"accepted", false, true, true}, Case{"declined", false, false, false},
                        Case{"the dialog panics", true, true, false}}) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.dialogs->gate = &h.gate;
    h.dialogs->panics = c.panics;
    h.dialogs->answer = c.answer;
    const auto state = h.make();
    const auto flag = std::make_shared<win::DialogFlag>();
    std::optional<win::DialogGuard> guard = win::DialogGuard::try_acquire(flag);
    auto asking = rt::spawn(h.io.get_executor(), win::confirm_interrupt(*state, "fr", 2, *guard), kNote);
    h.settle();
    ASSERT_EQ(h.gate.waiting(), 1u) << "the dialog is up";
    // With the caller's guard gone, only the clone inside the pending confirmation can keep the
    // flag set.
    guard.reset();
    EXPECT_TRUE(flag->is_set()) << "the dialog's job holds its clone";
    h.gate.open();
    h.settle();
    ASSERT_TRUE(asking.finished());
    EXPECT_EQ(asking.take()->value(), c.expected);
    // Checked for the panicking case too: the clone must be released even when the dialog ends
    // without an answer.
    EXPECT_FALSE(flag->is_set());
    EXPECT_EQ(h.dialogs->calls(), std::vector<std::string>{"confirm fr:title|body|Cancel|Stop"});
  }
}

// The program's confirm step: the translations' four texts through the port's confirm, the cancelling one first.
TEST(ConfirmInterrupt, TheProgramsStepShowsTheTranslatedTextsOnlyWhenASessionWouldBeInterrupted) {
  vq_test::FakeDialogs dialogs;
  dialogs.answer = true;
  EXPECT_TRUE(win::ask_interrupt(dialogs, "de", false));
  // The fake would have answered yes as well, so the return value alone proves nothing; the count
  // shows that no dialog was opened.
  EXPECT_EQ(dialogs.count(), 0u);
  EXPECT_TRUE(win::ask_interrupt(dialogs, "de", true));
  dialogs.answer = false;
  EXPECT_FALSE(win::ask_interrupt(dialogs, "de", true));
  const auto t = desktop_core::ui::confirm::texts("de");
  // The expected call below is built from this same title, so a title that was merely its own key
  // could slip through that comparison; this line rules it out.
  EXPECT_NE(t.title, "desktop.ux.confirmTitle");
  const std::string call = "confirm " + t.title + "|" + t.body + "|" + t.cancel + "|" + t.action;
  EXPECT_EQ(dialogs.calls(), (std::vector<std::string>{call, call}));
  EXPECT_EQ(win::translated("en", "desktop.title"), "Velquarin");
}

}  // namespace

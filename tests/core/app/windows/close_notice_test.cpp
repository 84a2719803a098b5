// The dashboard's close button: the one-time tray notice, the intro flag it stores, and the exit-time write that
// the exit's outbox step awaits.

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app/shutdown/shutdown.hpp"
#include "tests/core/app/windows/window_fixture.hpp"

namespace {

using namespace window_test;
using namespace std::chrono_literals;
using testing::ElementsAre;
using Answer = win::CloseAnswer;

// The dialog call as the harness records it: the keys of the title, the text and the button,
// joined by bars, with the language in front of each.
const std::string kNotice = "label de:desktop.title|de:desktop.ux.trayNotice|de:desktop.ux.hideToTray";

TEST(CloseNotice, TheFirstCloseShowsOneNoticeThenStoresTheFlagAndLaterClosesHideSilently) {
  Harness h;
  const auto state = h.make();
  EXPECT_EQ(h.run(state->close_requested()), Answer::hide);
  EXPECT_THAT(h.dialogs->calls(), ElementsAre(kNotice));
  EXPECT_EQ(h.stored_flag(), true);
  EXPECT_TRUE(state->intro_shown());
  // Identifies the file after the first write. Comparing it after another close and an after_hide
  // shows that neither wrote the file again, which the flag's value alone could not show.
  const auto written = h.config_file_id();

  EXPECT_EQ(h.run(state->close_requested()), Answer::hide);
  EXPECT_TRUE(h.run(state->after_hide()));
  EXPECT_EQ(h.dialogs->count(), 1u);
  EXPECT_EQ(h.config_file_id(), written) << "a flag stored already is not written again";
}

TEST(CloseNotice, ASecondCloseDuringTheNoticeKeepsTheWindowAndAnExitDuringItStoresNothing) {
  Harness h;
  // The gate holds the dialog open, so the first close stays suspended in its notice while the
  // test makes the second one.
  h.dialogs->gate = &h.gate;
  const auto state = h.make();
  auto first = rt::spawn(h.io.get_executor(), state->close_requested(), kNote);
  h.settle();
  ASSERT_EQ(h.gate.waiting(), 1u) << "the notice is on screen";
  EXPECT_EQ(h.run(state->close_requested()), Answer::keep_for_notice);
  EXPECT_EQ(h.dialogs->count(), 1u);

  // The exit begins before the notice is answered. The first close then resumes with the closing
  // flag set, so it answers keep_for_exit and leaves the flag unstored although its notice was
  // shown.
  h.flags->set_closing();
  h.gate.open();
  h.settle();
  ASSERT_TRUE(first.finished());
  EXPECT_EQ(first.take()->value(), Answer::keep_for_exit);
  EXPECT_EQ(h.stored_flag(), std::nullopt);
  EXPECT_EQ(h.run(state->close_requested()), Answer::keep_for_exit);
  // after_hide still answers true here, so its result does not tell whether anything was stored.
  EXPECT_TRUE(h.run(state->after_hide()));
  EXPECT_EQ(h.stored_flag(), std::nullopt) << "after_hide stores nothing during the exit";
}

TEST(CloseNotice, AFailedDialogCountsAsAnsweredAndAFailedWriteStillHides) {
  Harness h;
  h.dialogs->panics = true;
  const auto state = h.make();
  EXPECT_EQ(h.run(state->close_requested()), Answer::hide);
  EXPECT_TRUE(h.logs.contains("WARN desktop_core::app::windows: the dashboard intro dialog failed; treated as answered"));
  EXPECT_EQ(h.stored_flag(), true);

  Harness broken;
  broken.dialogs->panics = false;
  // The backup is written first; a directory in its place makes every write fail.
  std::filesystem::create_directory(broken.dir / "config.json.bak");
  const auto failing = broken.make();
  EXPECT_EQ(broken.run(failing->close_requested()), Answer::hide);
  const auto line = broken.logs.find("the dashboard intro flag could not be stored");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, desktop_core::log::Level::WARN);
  EXPECT_TRUE(line->field("error"));
  EXPECT_EQ(broken.stored_flag(), std::nullopt);
  EXPECT_EQ(broken.run(failing->close_requested()), Answer::hide) << "the notice may show again";
  // Nothing was stored the first time, so the second close asks again and the count reaches two. A
  // failed write costs a repeated notice but never keeps the window open.
  EXPECT_EQ(broken.dialogs->count(), 2u);
}

TEST(CloseNotice, AfterHideStoresTheFlag) {
  Harness h;
  const auto state = h.make();
  // Called without a close before it: the flag is stored although no dialog was shown.
  EXPECT_TRUE(h.run(state->after_hide()));
  EXPECT_EQ(h.stored_flag(), true);
  EXPECT_TRUE(h.dialogs->calls().empty());
}

TEST(ExitWrite, StartsOnlyWhenTheDashboardWasShownAndTheOutboxStepAwaitsIt) {
  Harness h;
  const auto state = h.make();
  // Before dashboard_shown() this call starts no write, so there is no handle to take.
  state->spawn_intro_write_on_exit();
  EXPECT_FALSE(state->take_pending_write()) << "never shown: nothing to write";

  state->dashboard_shown();
  // Just the intro flag is set on the target; the other parts keep their defaults, so the stored
  // flag can be traced to this one.
  desktop_core::app::shutdown::FullTarget full;
  full.intro_flag = state;
  desktop_core::app::shutdown::ShutdownTarget target = std::move(full);
  lc::ClosingFlags flags;
  // The test does not start the write itself: the shutdown run does so through `intro_flag`, and
  // the flag is on disk by the time the run has returned 0.
  auto run = desktop_core::app::shutdown::run(*h.clock, target, flags, std::nullopt, 14s);
  EXPECT_EQ(h.run(std::move(run)), 0);
  EXPECT_EQ(h.stored_flag(), true);
  EXPECT_FALSE(state->take_pending_write()) << "the outbox step took the handle";
  EXPECT_TRUE(h.logs.lines_at_least(desktop_core::log::Level::WARN).empty());
}

}  // namespace

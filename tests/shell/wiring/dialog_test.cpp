// The blocking message dialog over a shell whose loop the test plays by hand: the asking thread waits until the
// dialog is answered, and counts it as not shown whenever the loop cannot or did not show it.

#include "shell/dialog.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace {

namespace dialog = velquarin_desktop_lib::dialog;
namespace platform = velquarin_desktop_lib::platform;
namespace wiring = velquarin_desktop_lib::wiring;
using dialog::Choice;
using namespace std::chrono_literals;

// A shell that keeps what is posted to it and the dialogs' answer callbacks until the test runs, answers or
// drops them.
class HoldingShell final : public platform::Shell {
 public:
  bool post(std::function<void()> fn) override {
    {
      std::lock_guard guard(mutex_);
      posted_.push_back(std::move(fn));
    }
    changed_.notify_all();
    return true;
  }
  void show_message(platform::MessageDialog dialog, std::function<void(bool)> answered) override {
    shown_.push_back(std::move(dialog));
    answers_.push_back(std::move(answered));
  }

  // Waits (generously) until something was posted, then runs it here, on the loop's thread.
  bool run_posted() {
    std::vector<std::function<void()>> due;
    {
      std::unique_lock guard(mutex_);
      if (!changed_.wait_for(guard, 30s, [this] { return !posted_.empty(); })) return false;
      due.swap(posted_);
    }
    for (auto& fn : due) fn();
    return true;
  }
  bool wait_posted() {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, 30s, [this] { return !posted_.empty(); });
  }
  bool any_posted() {
    std::lock_guard guard(mutex_);
    return !posted_.empty();
  }
  void drop_posted() {
    std::vector<std::function<void()>> dropped;
    std::lock_guard guard(mutex_);
    dropped.swap(posted_);
  }
  void answer(bool yes) {
    for (auto& answered : answers_) answered(yes);
  }
  void drop_answers() { answers_.clear(); }
  const std::vector<platform::MessageDialog>& shown() const { return shown_; }

  bool create_window(const platform::WindowSpec&) override { return false; }
  bool has_window(std::string_view) override { return false; }
  void show_window(std::string_view) override {}
  void hide_window(std::string_view) override {}
  void focus_window(std::string_view) override {}
  void close_window(std::string_view) override {}
  bool set_tray(const platform::TrayModel&) override { return false; }
  int run(platform::RunEventHandler) override { return 0; }
  void exit(int) override {}
  void restart() override {}

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void()>> posted_;       // guarded by mutex_
  std::vector<platform::MessageDialog> shown_;      // loop's thread
  std::vector<std::function<void(bool)>> answers_;  // loop's thread
};

const platform::MessageDialog kRequest{"Velquarin", "Remove the old version?", platform::MessageDialog::Kind::warning,
                                       platform::MessageDialog::Buttons::yes_no};

TEST(BlockingDialog, TheAskingThreadWaitsForTheLoopAndNotShownIsEveryWayTheLoopFailsToShowIt) {
  struct Case {
    const char* what;
    std::function<void(HoldingShell&, wiring::ShellSlot&)> loop;  // the loop's side, once the ask is posted
    Choice choice;
  };
  const Case cases[] = {
      {"OK or Yes",
       [](HoldingShell& shell, wiring::ShellSlot&) {
         ASSERT_TRUE(shell.run_posted());
         shell.answer(true);
       },
       Choice::accepted},
      {"Cancel, No or closed",
       [](HoldingShell& shell, wiring::ShellSlot&) {
         ASSERT_TRUE(shell.run_posted());
         shell.answer(false);
       },
       Choice::declined},
      {"the loop ends before it shows the dialog",
       [](HoldingShell& shell, wiring::ShellSlot& slot) {
         ASSERT_TRUE(shell.wait_posted());
         slot.clear();
       },
       Choice::not_shown},
      {"the loop ends while the dialog is up",
       [](HoldingShell& shell, wiring::ShellSlot& slot) {
         ASSERT_TRUE(shell.run_posted());
         slot.clear();
         shell.answer(true);  // too late: the first answer stands
       },
       Choice::not_shown},
      {"the shell drops what was posted",
       [](HoldingShell& shell, wiring::ShellSlot&) {
         ASSERT_TRUE(shell.wait_posted());
         shell.drop_posted();
       },
       Choice::not_shown},
      {"the shell drops the dialog unanswered",
       [](HoldingShell& shell, wiring::ShellSlot&) {
         ASSERT_TRUE(shell.run_posted());
         shell.drop_answers();
       },
       Choice::not_shown},
  };
  for (const auto& c : cases) {
    HoldingShell shell;
    wiring::ShellSlot slot;
    slot.set(&shell);  // this thread plays the loop's
    auto asked = std::async(std::launch::async, [&] { return dialog::show_message_blocking(slot, kRequest); });
    c.loop(shell, slot);
    ASSERT_EQ(asked.wait_for(30s), std::future_status::ready) << c.what;
    EXPECT_EQ(asked.get(), c.choice) << c.what;
    if (!shell.shown().empty()) {
      EXPECT_EQ(shell.shown()[0].text, kRequest.text) << c.what;
      EXPECT_EQ(shell.shown()[0].buttons, kRequest.buttons) << c.what;
    }
  }
}

TEST(BlockingDialog, NoLoopOrTheLoopsOwnThreadShowsNothingAndNeverWaits) {
  wiring::ShellSlot unset;
  EXPECT_EQ(std::async(std::launch::async, [&] { return dialog::show_message_blocking(unset, kRequest); }).get(),
            Choice::not_shown);

  HoldingShell shell;
  wiring::ShellSlot ended;
  ended.set(&shell);
  ended.clear();
  EXPECT_EQ(std::async(std::launch::async, [&] { return dialog::show_message_blocking(ended, kRequest); }).get(),
            Choice::not_shown);

  vq_test::LogCapture logs;
  wiring::ShellSlot slot;
  slot.set(&shell);
  EXPECT_EQ(dialog::show_message_blocking(slot, kRequest), Choice::not_shown);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN velquarin_desktop_lib::dialog: a blocking dialog was asked "
                                                   "for on the event loop's thread; not shown"});
  EXPECT_FALSE(shell.any_posted());
}

}  // namespace

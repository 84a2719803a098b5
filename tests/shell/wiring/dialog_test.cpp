// The blocking message dialog over a shell whose loop the test plays by hand: the asking thread waits until the
// dialog is answered, and counts it as not shown whenever the loop cannot or did not show it. Then the native
// dialogs over a scripted backend: their requests, answers, failures and the dialog presence around them.

#include "shell/dialog.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "shell/platform/headless/headless_tray.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace dialog = velquarin_desktop_lib::dialog;
namespace platform = velquarin_desktop_lib::platform;
namespace wiring = velquarin_desktop_lib::wiring;
using platform::MessageDialog;
using platform::MessageResult;
using Kind = platform::MessageResult::Kind;
using namespace std::chrono_literals;

// A shell that keeps what is posted to it and the dialogs' answer callbacks until the test runs, answers or
// drops them.
class HoldingShell final : public platform::Shell {
 public:
  // Called on the asking thread. It reports success without running anything, so what becomes of
  // the function is left to the test.
  bool post(std::function<void()> fn) override {
    {
      std::lock_guard guard(mutex_);
      posted_.push_back(std::move(fn));
    }
    changed_.notify_all();
    return true;
  }
  // Reached only through a posted function, which run_posted calls on the test's thread; that is
  // why shown_ and answers_ need no lock.
  void show_message(platform::MessageDialog dialog, std::function<void(MessageResult)> answered) override {
    shown_.push_back(std::move(dialog));
    answers_.push_back(std::move(answered));
  }

  // Waits (generously) until something was posted, then runs it here, on the loop's thread.
  bool run_posted() {
    std::vector<std::function<void()>> due;
    {
      std::unique_lock guard(mutex_);
      // The predicate also covers a post that came before the wait began, so no wake-up can be
      // missed. The 30 seconds only bound a failing test.
      if (!changed_.wait_for(guard, 30s, [this] { return !posted_.empty(); })) return false;
      // The functions are swapped out under the lock but run after it is released: one that posted
      // again would otherwise lock the same non-recursive mutex twice.
      due.swap(posted_);
    }
    for (auto& fn : due) fn();
    return true;
  }
  // Waits as run_posted does but leaves the function queued, so a test can end the loop or drop
  // the request before it is shown.
  bool wait_posted() {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, 30s, [this] { return !posted_.empty(); });
  }
  bool any_posted() {
    std::lock_guard guard(mutex_);
    return !posted_.empty();
  }
  void drop_posted() {
    // Declared before the guard, so it is destroyed after the mutex is released. Destroying the
    // closures can wake the asker, and that should not happen under the lock.
    std::vector<std::function<void()>> dropped;
    std::lock_guard guard(mutex_);
    dropped.swap(posted_);
  }
  // The callbacks are kept after being called, and answering is possible even after the asker has
  // gone on.
  void answer(const MessageResult& result) {
    for (auto& answered : answers_) answered(result);
  }
  // Destroys the callbacks without calling them; this alone has to release the waiting thread.
  void drop_answers() { answers_.clear(); }
  const std::vector<platform::MessageDialog>& shown() const { return shown_; }

  bool create_window(const platform::WindowSpec&) override { return false; }
  platform::WindowVisibility window_visibility(std::string_view) override { return platform::WindowVisibility::absent; }
  bool show_window(std::string_view) override { return false; }
  bool focus_window(std::string_view) override { return false; }
  bool hide_window(std::string_view) override { return false; }
  void close_window(std::string_view) override {}
  void set_theme(platform::NativeTheme) override {}
  platform::TrayBackend& tray_backend() override { return tray_; }
  int run(platform::RunEventHandler) override { return 0; }
  void exit(int) override {}
  void restart() override {}

 private:
  platform::HeadlessTray tray_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void()>> posted_;       // guarded by mutex_
  std::vector<platform::MessageDialog> shown_;      // loop's thread
  std::vector<std::function<void(MessageResult)>> answers_;  // loop's thread
};

const platform::MessageDialog kRequest{"Velquarin", "Remove the old version?", platform::MessageDialog::Kind::warning,
                                       platform::MessageDialog::Buttons::yes_no};

// Each case runs the ask on a second thread while this one acts as the loop. Besides real answers,
// it covers the loop ending before or during the dialog, and the shell destroying either the
// posted function or the answer callback.
TEST(BlockingDialog, TheAskingThreadWaitsForTheLoopAndNotShownIsEveryWayTheLoopFailsToShowIt) {
  struct Case {
    const char* what;
    std::function<void(HoldingShell&, wiring::ShellSlot&)> loop;  // the loop's side, once the ask is posted
    MessageResult result;
  };
  const Case cases[] = {
      {"Yes",
       [](HoldingShell& shell, wiring::ShellSlot&) {
         ASSERT_TRUE(shell.run_posted());
         shell.answer(MessageResult::of(Kind::yes));
       },
       MessageResult::of(Kind::yes)},
      {"a custom button",
       [](HoldingShell& shell, wiring::ShellSlot&) {
         ASSERT_TRUE(shell.run_posted());
         shell.answer(MessageResult::chosen("Remove"));
       },
       MessageResult::chosen("Remove")},
      {"closed",
       [](HoldingShell& shell, wiring::ShellSlot&) {
         ASSERT_TRUE(shell.run_posted());
         shell.answer(MessageResult::of(Kind::cancel));
       },
       MessageResult::of(Kind::cancel)},
      {"the loop ends before it shows the dialog",
       [](HoldingShell& shell, wiring::ShellSlot& slot) {
         // Waits for the post first: clearing the slot earlier could let the asker find no shell
         // at all, which is a different path, tested separately below.
         ASSERT_TRUE(shell.wait_posted());
         slot.clear();
       },
       MessageResult::of(Kind::not_shown)},
      {"the loop ends while the dialog is up",
       [](HoldingShell& shell, wiring::ShellSlot& slot) {
         ASSERT_TRUE(shell.run_posted());
         // Clearing the slot already settles the ask as not shown, so the Yes that follows must
         // change nothing and must not fail on an ask that is over.
         slot.clear();
         shell.answer(MessageResult::of(Kind::yes));  // too late: the first answer stands
       },
       MessageResult::of(Kind::not_shown)},
      {"the shell drops what was posted",
       [](HoldingShell& shell, wiring::ShellSlot&) {
         ASSERT_TRUE(shell.wait_posted());
         shell.drop_posted();
       },
       MessageResult::of(Kind::not_shown)},
      {"the shell drops the dialog unanswered",
       [](HoldingShell& shell, wiring::ShellSlot&) {
         ASSERT_TRUE(shell.run_posted());
         shell.drop_answers();
       },
       MessageResult::of(Kind::not_shown)},
  };
  for (const auto& c : cases) {
    HoldingShell shell;
    wiring::ShellSlot slot;
    slot.set(&shell);  // this thread plays the loop's
    // launch::async forces a real second thread. The lambda refers to shell and slot, and the
    // future's destructor waits for the thread; declared after both, the future is destroyed
    // before them.
    auto asked = std::async(std::launch::async, [&] { return dialog::show_message_blocking(slot, kRequest); });
    c.loop(shell, slot);
    ASSERT_EQ(asked.wait_for(30s), std::future_status::ready) << c.what;
    EXPECT_EQ(asked.get(), c.result) << c.what;
    // Nothing was shown in the cases where the posted function never ran, so there is no request
    // to compare.
    if (!shell.shown().empty()) {
      EXPECT_EQ(shell.shown()[0].text, kRequest.text) << c.what;
      EXPECT_EQ(shell.shown()[0].buttons, kRequest.buttons) << c.what;
    }
  }
}

TEST(BlockingDialog, NoLoopOrTheLoopsOwnThreadShowsNothingAndNeverWaits) {
  wiring::ShellSlot unset;
  // Asked from another thread, so the refusal is due to the empty slot and not to the check for
  // the loop's own thread.
  EXPECT_EQ(std::async(std::launch::async, [&] { return dialog::show_message_blocking(unset, kRequest); }).get(),
            MessageResult::of(Kind::not_shown));

  HoldingShell shell;
  wiring::ShellSlot ended;
  ended.set(&shell);
  ended.clear();
  EXPECT_EQ(std::async(std::launch::async, [&] { return dialog::show_message_blocking(ended, kRequest); }).get(),
            MessageResult::of(Kind::not_shown));

  vq_test::LogCapture logs;
  wiring::ShellSlot slot;
  slot.set(&shell);
  // Called on the thread that set the slot, so it counts as the loop's. Waiting here would block
  // the loop that has to show the dialog, so the call warns and returns at once.
  EXPECT_EQ(dialog::show_message_blocking(slot, kRequest), MessageResult::of(Kind::not_shown));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN velquarin_desktop_lib::dialog: a blocking dialog was asked "
                                                   "for on the event loop's thread; not shown"});
  // The refusal comes before anything is posted; otherwise a dialog that nobody waits for could
  // still appear.
  EXPECT_FALSE(shell.any_posted());
}

// A backend that records its requests and answers as scripted, or throws.
class ScriptedBackend final : public dialog::MessageBackend {
 public:
  MessageResult show(MessageDialog request) override {
    // Recorded before the throw, so a test can see that the backend was asked even when it fails.
    requests.push_back(std::move(request));
    if (panics) throw std::runtime_error("backend");
    return result;
  }
  MessageResult result = MessageResult::of(Kind::cancel);
  bool panics = false;
  std::vector<MessageDialog> requests;
};

// Records each call before it may throw, so the list shows the attempted calls in order. The delay
// is written as a count of nanoseconds.
class RecordingDock final : public velquarin_desktop_lib::dock::DockPresence {
 public:
  void hold() override {
    calls.push_back("hold");
    if (hold_panics) throw std::runtime_error("hold");
  }
  void release_after(std::chrono::nanoseconds delay) override {
    calls.push_back("release " + std::to_string(delay.count()));
    if (release_panics) throw std::runtime_error("release");
  }
  bool hold_panics = false;
  bool release_panics = false;
  std::vector<std::string> calls;
};

// The order of the fields matters: dialogs is initialised from backend and dock, so both must come
// before it. Each Native has its own log capture, which starts empty for each case.
struct Native {
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::shared_ptr<RecordingDock> dock = std::make_shared<RecordingDock>();
  dialog::NativeDialogs dialogs{backend, dock};
  vq_test::LogCapture logs;
};

// The calls around one dialog: a hold before it, then a release delayed by 1,100,000,000 ns, that
// is 1.1 seconds.
const std::vector<std::string> kHeld{"hold", "release 1100000000"};
std::string warn(std::string_view text) { return "WARN velquarin_desktop_lib::dialog: " + std::string(text); }

// Only a chosen label that equals the second one exactly means yes: "Stop" does, "Stop " with a
// trailing space does not, nor do the plain kinds Yes and OK. A dialog that was not shown stays
// distinct in confirm_tristate, while confirm turns it into false.
TEST(NativeDialogs, AConfirmationIsYesOnlyForItsSecondButton) {
  namespace win = desktop_core::app::windows;
  struct Case {
    const char* what;
    MessageResult result;
    win::ConfirmAnswer answer;
  };
  const Case cases[] = {
      {"second button", MessageResult::chosen("Stop"), win::ConfirmAnswer::yes},
      {"first button", MessageResult::chosen("Cancel"), win::ConfirmAnswer::no},
      {"closed", MessageResult::of(Kind::cancel), win::ConfirmAnswer::no},
      {"OK", MessageResult::of(Kind::ok), win::ConfirmAnswer::no},
      {"Yes", MessageResult::of(Kind::yes), win::ConfirmAnswer::no},
      {"another label", MessageResult::chosen("Stop "), win::ConfirmAnswer::no},
      {"not shown", MessageResult::of(Kind::not_shown), win::ConfirmAnswer::not_shown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Native n;
    n.backend->result = c.result;
    EXPECT_EQ(n.dialogs.confirm_tristate("Title", "Body", "Cancel", "Stop"), c.answer);
    EXPECT_EQ(n.dialogs.confirm("Title", "Body", "Cancel", "Stop"), c.answer == win::ConfirmAnswer::yes);
    // Both forms of the question were asked above, so requests, dock calls and warnings all appear
    // twice.
    ASSERT_EQ(n.backend->requests.size(), 2u);
    const MessageDialog& asked = n.backend->requests[0];
    EXPECT_EQ(asked.kind, MessageDialog::Kind::warning);
    EXPECT_EQ(asked.buttons, MessageDialog::Buttons::two_custom);
    EXPECT_EQ(asked.title + "|" + asked.text + "|" + asked.first_label + "|" + asked.second_label,
              "Title|Body|Cancel|Stop");
    EXPECT_EQ(n.dock->calls, (std::vector<std::string>{"hold", "release 1100000000", "hold", "release 1100000000"}));
    const std::vector<std::string> warns =
        c.answer == win::ConfirmAnswer::not_shown
            ? std::vector<std::string>{warn("a dialog could not be shown"), warn("a dialog could not be shown")}
            : std::vector<std::string>{};
    EXPECT_EQ(n.logs.lines(), warns);
  }
}

// The answer comes back as the text of the chosen label, so two equal labels could not be told
// apart. The question is refused before the dock is held or the backend asked, and each of the two
// calls logs one warning.
TEST(NativeDialogs, TwoEqualLabelsShowNothing) {
  Native n;
  EXPECT_FALSE(n.dialogs.confirm("Title", "Body", "OK", "OK"));
  EXPECT_EQ(n.dialogs.confirm_tristate("Title", "Body", "OK", "OK"), desktop_core::app::windows::ConfirmAnswer::not_shown);
  EXPECT_TRUE(n.backend->requests.empty());
  EXPECT_TRUE(n.dock->calls.empty());
  EXPECT_EQ(n.logs.lines(), std::vector<std::string>(2, warn("a confirmation with two equal buttons was not shown")));
}

// A failure in one step must not skip the others: after a failed hold the dialog is still shown,
// and after a failed backend the dock is still released. Exceptions end as one warning each and do
// not reach the caller.
TEST(NativeDialogs, InformationDialogsAndTheirFailuresStillReleaseThePresence) {
  struct Case {
    const char* what;
    std::function<void(Native&)> setup;
    std::vector<std::string> warns;
  };
  const Case cases[] = {
      {"shown", [](Native&) {}, {}},
      {"the backend panics", [](Native& n) { n.backend->panics = true; }, {warn("a dialog could not be shown")}},
      {"the backend cannot show it", [](Native& n) { n.backend->result = MessageResult::of(Kind::not_shown); },
       {warn("a dialog could not be shown")}},
      {"the hold panics", [](Native& n) { n.dock->hold_panics = true; },
       {warn("the Dock icon could not be shown for a dialog")}},
      {"the release panics", [](Native& n) { n.dock->release_panics = true; },
       {warn("the Dock icon could not be hidden after a dialog")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Native n;
    c.setup(n);
    n.dialogs.inform_with_label("Velquarin", "Still in the tray", "Hide_to tray");
    ASSERT_EQ(n.backend->requests.size(), 1u);
    const MessageDialog& asked = n.backend->requests[0];
    EXPECT_EQ(asked.kind, MessageDialog::Kind::info);
    EXPECT_EQ(asked.buttons, MessageDialog::Buttons::one_custom);
    // The label must arrive unchanged, with its underscore and space.
    EXPECT_EQ(asked.first_label, "Hide_to tray");
    // The same two calls are expected in each case, including those where the hold or the release
    // itself throws.
    EXPECT_EQ(n.dock->calls, kHeld);
    EXPECT_EQ(n.logs.lines(), c.warns);
  }
  // Without a label of its own, the dialog uses the standard OK button instead of a custom one,
  // with the same hold and release around it.
  Native n;
  n.dialogs.inform("Velquarin", "Done");
  ASSERT_EQ(n.backend->requests.size(), 1u);
  EXPECT_EQ(n.backend->requests[0].buttons, MessageDialog::Buttons::ok);
  EXPECT_EQ(n.backend->requests[0].kind, MessageDialog::Kind::info);
  EXPECT_EQ(n.dock->calls, kHeld);
}

}  // namespace

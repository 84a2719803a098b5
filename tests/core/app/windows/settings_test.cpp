// The dashboard's settings: the table of keys and values, one write at a time, the login item that follows
// autoStart with its undo, and the start-up sync that waits for a dashboard write.

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/core/app/windows/window_fixture.hpp"

namespace {

using namespace window_test;
using testing::ElementsAre;
using desktop_core::store::config::ConfigDocument;
using Outcome = win::SettingOutcome;

// The whole line is matched, and counted once for each refused write.
const std::string kInFlight = "DEBUG desktop_core::app::windows: a settings write is in flight; this one is refused";
// Only a prefix: the tests append the displayed answer, giving a line that ends in error=failed,
// for example.
const std::string kNotChanged =
    "WARN desktop_core::app::windows: the login item was not changed; autoStart restored error=";

// Returns a clone, so the lock is held only for this one statement and the caller can go on to run
// writes that need it.
ConfigDocument stored(const Harness& h) { return h.config->lock().document().clone(); }

TEST(Settings, AnswerAndStoreAsTheTableSays) {
  // In the answer, the first flag says whether the setting was accepted and the second whether the
  // file was written. A valid value that already applies gives {true, false}.
  struct Case {
    const char* what;
    std::function<void(ConfigDocument&)> before;  // none: nothing stored
    desktop_core::json::Value key;
    desktop_core::json::Value value;
    Outcome answer;
    std::function<bool(const ConfigDocument&)> holds;  // what is stored afterwards
  };
  // Leaves auto_start out; the row for that key brings its own check.
  const auto nothing = [](const ConfigDocument& d) { return !d.theme && !d.ui_lang && !d.start_server_on_launch; };
  // Defaults count as already set: an absent theme reads as system and an absent
  // startServerOnLaunch as true, so asking for those values writes nothing. Keys and values must
  // match in case, which is why Dark, FR and Theme are refused.
  const Case cases[] = {
      {"theme Dark", nullptr, "theme", "Dark", {false, false}, nothing},
      {"theme system, nothing stored", nullptr, "theme", "system", {true, false}, nothing},
      {"theme dark", nullptr, "theme", "dark", {true, true}, [](auto& d) { return d.theme == "dark"; }},
      {"theme light over a text that reads as system", [](auto& d) { d.theme = "Dark"; }, "theme", "light",
       {true, true}, [](auto& d) { return d.theme == "light"; }},
      {"uiLang de stored", [](auto& d) { d.ui_lang = "de"; }, "uiLang", "de", {true, false},
       [](auto& d) { return d.ui_lang == "de"; }},
      {"uiLang pt-BR", nullptr, "uiLang", "pt-BR", {false, false}, nothing},
      {"uiLang FR", nullptr, "uiLang", "FR", {false, false}, nothing},
      {"uiLang fr", nullptr, "uiLang", "fr", {true, true}, [](auto& d) { return d.ui_lang == "fr"; }},
      {"startServerOnLaunch true, absent", nullptr, "startServerOnLaunch", true, {true, false}, nothing},
      {"startServerOnLaunch false", nullptr, "startServerOnLaunch", false, {true, true},
       [](auto& d) { return d.start_server_on_launch == false; }},
      {"autoStart as a string", nullptr, "autoStart", "true", {false, false},
       [](auto& d) { return !d.auto_start; }},
      {"a key in another case", nullptr, "Theme", "dark", {false, false}, nothing},
      {"a key that is no string", nullptr, 42, "dark", {false, false}, nothing},
      {"no value", nullptr, "theme", nullptr, {false, false}, nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    // A std::function made from nullptr tests as false, so those rows start with nothing stored.
    if (c.before) {
      ASSERT_TRUE(cs::update(*h.config, c.before));
    }
    const auto state = h.make();
    // Taken after the row's own seeding, so that only a write by set_setting can change it.
    const auto before = h.config_file_id();
    EXPECT_EQ(h.run(state->set_setting(c.key, c.value)), c.answer);
    EXPECT_TRUE(c.holds(stored(h)));
    EXPECT_EQ(h.config_file_id() != before, c.answer.written) << "written exactly when the answer says so";
    if (c.answer.written) {
      EXPECT_THAT(h.journal->take(), ElementsAre("refresh_dashboard", "render_tray"));
    } else {
      EXPECT_TRUE(h.journal->take().empty());
    }
    // No row reaches the login item, not even the autoStart one: a string is refused before the
    // item is asked.
    EXPECT_TRUE(h.login_item->calls().empty());
  }

  // Once the exit has begun, even a valid change is refused and nothing reaches the store.
  Harness closing;
  closing.flags->set_closing();
  const auto state = closing.make();
  EXPECT_EQ(closing.run(state->set_setting("theme", "dark")), (Outcome{false, false}));
  EXPECT_EQ(stored(closing).theme, std::nullopt);
}

TEST(Settings, OneWriteAtATimeWhateverItsKey) {
  Harness h;
  // The gate stops the first write inside the login item call, where it still holds the settings
  // flag.
  h.login_item->gate = &h.gate;
  const auto state = h.make();
  auto first = rt::spawn(h.io.get_executor(), state->set_setting("autoStart", true), kNote);
  h.settle();
  ASSERT_EQ(h.gate.waiting(), 1u) << "the login item is being set";
  // A theme has nothing to do with the login item, yet it is refused too: one flag covers the
  // writes of all keys.
  EXPECT_EQ(h.run(state->set_setting("theme", "dark")), (Outcome{false, false}));
  EXPECT_EQ(h.run(state->set_setting("autoStart", false)), (Outcome{false, false}));
  EXPECT_EQ(h.logs.count(kInFlight), 2u);

  h.gate.open();
  h.settle();
  ASSERT_TRUE(first.finished());
  EXPECT_EQ(first.take()->value(), (Outcome{true, true}));
  EXPECT_EQ(h.run(state->set_setting("theme", "dark")), (Outcome{true, true})) << "the flag is free again";
  // The refused write of false left no trace; the first write's true is what stays.
  EXPECT_EQ(stored(h).auto_start, true);
}

TEST(AutoStart, FollowsTheLoginItemAndIsPutBackWhenTheItemIsNotChanged) {
  {
    Harness h;
    const auto state = h.make();
    EXPECT_EQ(h.run(state->set_setting("autoStart", false)), (Outcome{true, false})) << "absent reads as false";
    EXPECT_EQ(h.run(state->set_setting("autoStart", true)), (Outcome{true, true}));
    // Each of the two writes asks for availability, but only the one that changes the value goes
    // on to set the item; 1 stands for true.
    EXPECT_THAT(h.login_item->calls(), ElementsAre("available", "available", "set 1"));
    EXPECT_EQ(stored(h).auto_start, true);
  }
  {
    Harness h;
    h.login_item->is_available = false;
    const auto state = h.make();
    EXPECT_EQ(h.run(state->set_setting("autoStart", true)), (Outcome{false, false}));
    EXPECT_TRUE(h.logs.contains(
        "DEBUG desktop_core::app::windows: no login item in this build; autoStart not changed"));
    // Without a login item the write is refused before anything is stored, so there is nothing to
    // undo.
    EXPECT_EQ(stored(h).auto_start, std::nullopt);
    EXPECT_THAT(h.login_item->calls(), ElementsAre("available"));
  }
  // What was stored before is put back as it was: an absent autoStart absent again.
  struct Undo {
    win::LoginItemAnswer answer;
    std::optional<bool> before;
  };
  // Absent and false are separate cases because both read as false to the user, while the undo has
  // to bring back exactly the one that was there.
  const Undo undos[] = {{win::LoginItemAnswer::failed, std::nullopt},
                        {win::LoginItemAnswer::not_this_process, std::nullopt},
                        {win::LoginItemAnswer::failed, false}};
  for (const Undo& u : undos) {
    SCOPED_TRACE(std::string(win::display(u.answer)) + (u.before ? " over false" : " over nothing"));
    Harness h;
    // Tests whether a value is present, not what it is, so the row with false is seeded as well.
    if (u.before) {
      ASSERT_TRUE(cs::update(*h.config, [&](auto& d) { d.auto_start = u.before; }));
    }
    h.login_item->answer = u.answer;
    // The new value is stored before the item is asked.
    h.login_item->during = [&] { EXPECT_EQ(stored(h).auto_start, true); };
    const auto state = h.make();
    EXPECT_EQ(h.run(state->set_setting("autoStart", true)), (Outcome{false, false}));
    EXPECT_TRUE(h.logs.contains(kNotChanged + std::string(win::display(u.answer))));
    // Compares optionals, so a false left behind where nothing was stored would fail.
    EXPECT_EQ(stored(h).auto_start, u.before) << "restored";
    // Unlike the refusals in the table above, this one did write and then restore, so the
    // dashboard and the tray are refreshed.
    EXPECT_THAT(h.journal->take(), ElementsAre("refresh_dashboard", "render_tray"));
  }
  {
    Harness h;
    h.login_item->answer = win::LoginItemAnswer::failed;
    // The backup is written first; a directory in its place makes the restore fail.
    h.login_item->during = [&] {
      // The backup file has to go first, since a directory cannot be created under a name that a
      // file already has.
      std::filesystem::remove(h.dir / "config.json.bak");
      std::filesystem::create_directory(h.dir / "config.json.bak");
    };
    const auto state = h.make();
    EXPECT_EQ(h.run(state->set_setting("autoStart", true)), (Outcome{false, false}));
    // Two warnings are expected, one for the item that was not changed and one for the restore
    // that failed.
    EXPECT_TRUE(h.logs.contains(kNotChanged + "failed"));
    const auto restore = h.logs.find("autoStart could not be restored");
    ASSERT_TRUE(restore);
    EXPECT_EQ(restore->level, desktop_core::log::Level::WARN);
    EXPECT_TRUE(restore->field("error"));
    // A caller must not read {false, false} as a promise that the store is unchanged; here the
    // answer is a refusal and true remains stored.
    EXPECT_EQ(stored(h).auto_start, true) << "the new value stays when it cannot be put back";
  }
}

// The write is parked inside the login item call, holding the lock, when the sync starts. The sync
// has to queue behind it and not give up, and then set the item from the stored value.
TEST(LoginItemSync, WaitsForADashboardWriteAndSetsWhatItStored) {
  Harness h;
  h.login_item->gate = &h.gate;
  const auto state = h.make();
  auto write = rt::spawn(h.io.get_executor(), state->set_setting("autoStart", true), kNote);
  h.settle();
  ASSERT_EQ(h.gate.waiting(), 1u);
  auto sync = rt::spawn(h.io.get_executor(), state->sync_login_item(), kNote);
  h.settle();
  EXPECT_FALSE(sync.finished()) << "the sync waits for the login-item lock";
  // The second "available" is the sync's: it asks for availability before it waits for the lock,
  // and has not set anything yet.
  EXPECT_THAT(h.login_item->calls(), ElementsAre("available", "set 1", "available"));

  h.gate.open();
  h.settle();
  ASSERT_TRUE(write.finished() && sync.finished());
  EXPECT_THAT(h.login_item->calls(), ElementsAre("available", "set 1", "available", "set 1"));
  // Waiting for the lock is not reported at INFO or above, and neither is a sync that succeeds.
  EXPECT_TRUE(h.logs.lines_at_least(desktop_core::log::Level::INFO).empty());
}

TEST(LoginItemSync, HoldsTheLockAgainstADashboardWriteAndReportsWhatTheItemAnswered) {
  {
    Harness h;
    h.login_item->gate = &h.gate;
    const auto state = h.make();
    auto sync = rt::spawn(h.io.get_executor(), state->sync_login_item(), kNote);
    h.settle();
    ASSERT_EQ(h.gate.waiting(), 1u);
    // The roles are reversed here: a dashboard write does not wait for the lock that the sync
    // holds but is refused at once, with a line of its own at INFO.
    EXPECT_EQ(h.run(state->set_setting("autoStart", true)), (Outcome{false, false}));
    EXPECT_TRUE(h.logs.contains(
        "INFO desktop_core::app::windows: a login item change is in flight; this one is refused"));
    // Run while the sync still holds the login item lock, so it shows that the refused write gave
    // the settings flag back.
    EXPECT_EQ(h.run(state->set_setting("theme", "dark")), (Outcome{true, true})) << "the settings flag went back";
    h.gate.open();
    h.settle();
    EXPECT_TRUE(sync.finished());
    EXPECT_EQ(stored(h).auto_start, std::nullopt);
  }
  struct Case {
    win::LoginItemAnswer answer;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {win::LoginItemAnswer::done, {}},
      {win::LoginItemAnswer::not_this_process,
       {"INFO desktop_core::app::windows: no login item for this process; autoStart not synced"}},
      {win::LoginItemAnswer::failed,
       {"WARN desktop_core::app::windows: the login item could not be synced with autoStart error=failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(win::display(c.answer));
    Harness h;
    h.login_item->answer = c.answer;
    // Stored as true so that the sync has something to set, seen below as "set 1".
    ASSERT_TRUE(cs::update(*h.config, [](auto& d) { d.auto_start = true; }));
    const auto state = h.make();
    // True for all three answers, the failed one too: it says only that the sync ended. How the
    // item answered is visible in the log alone.
    EXPECT_TRUE(h.run(state->sync_login_item()));
    EXPECT_THAT(h.login_item->calls(), ElementsAre("available", "set 1"));
    EXPECT_EQ(h.logs.lines_at_least(desktop_core::log::Level::INFO), c.lines);
  }
  {
    Harness h;
    h.login_item->is_available = false;
    const auto state = h.make();
    // Counted after make(), so that lines logged during set-up do not matter; the comparison at
    // the end covers every level, not just INFO and above.
    const std::size_t logged = h.logs.lines().size();
    EXPECT_TRUE(h.run(state->sync_login_item()));
    EXPECT_THAT(h.login_item->calls(), ElementsAre("available"));
    h.flags->set_closing();
    EXPECT_TRUE(h.run(state->sync_login_item()));
    // The list still has the single entry from the first sync: with the closing flag set, not even
    // availability is asked.
    EXPECT_THAT(h.login_item->calls(), ElementsAre("available")) << "nothing is asked during the exit";
    EXPECT_EQ(h.logs.lines().size(), logged) << "nothing is logged";
  }
}

}  // namespace

/*
 * Exercises the logging facade from value rendering up to the process-wide subscriber slot. Log
 * statements build events with a level, target, message and fields, and the current subscriber
 * receives them. Most facade tests read events back through a capture helper, while others put
 * their own subscriber in the slot. Since that slot is shared, tests that change it by hand save
 * the previous subscriber first and put it back at the end.
 */
#include "core/log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace desktop_core::log {
namespace {

using testing::ElementsAre;

constexpr std::string_view kTarget = "desktop_core::log::tests";

// Rendering appends to the string it is given, so starting from an empty one yields just the text
// of this value.
std::string rendered(const Value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

TEST(LogValue, RendersEachKind) {
  struct Case {
    Value value;
    std::string expected;
  };
  const std::string owned = "owned text";
  // Numeric limits show that neither end of the 64-bit range is narrowed on the way. A redacted
  // value renders as the same placeholder with or without content, so the text it was built from
  // does not appear.
  const std::vector<Case> cases = {
      {Value("plain"), "plain"},
      {Value(owned), "owned text"},
      {Value(std::string_view("view")), "view"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::uint16_t{7}), "7"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(1.5), "1.5"},
      {Value(0.1), "0.1"},
      {Value(Redacted(std::string("hunter2"))), "<redacted>"},
      {Value(Redacted()), "<redacted>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rendered(c.value), c.expected);
  }
}

TEST(LogValue, EscapesControlCharactersInText) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  // The explicit length of 5 keeps the NUL and the x after it; a view made from the bare literal
  // would stop at the NUL. Control bytes without a short escape become \x and two hex digits,
  // which keeps an event on one line and terminal sequences inert.
  const std::vector<Case> cases = {
      {"two\nlines", "two\\nlines"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"C:\\Users\\\xc3\xa9", "C:\\Users\\\xc3\xa9"},  // backslashes and UTF-8 pass unchanged
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rendered(Value(c.text)), c.expected) << c.text;
  }
}

TEST(LogFacade, MacroDeliversLevelTargetMessageAndFields) {
  vq_test::LogCapture logs;
  VQ_WARN(kTarget, "the thing failed; it goes on", {"error", 1}, {"why", "a\nb"}, {"ok", false});
  VQ_INFO(kTarget, "no fields");
  VQ_DEBUG(kTarget, "debug too");
  EXPECT_THAT(logs.lines(), ElementsAre("WARN desktop_core::log::tests: the thing failed; it goes on error=1 why=a\\nb ok=false",
                                        "INFO desktop_core::log::tests: no fields",
                                        "DEBUG desktop_core::log::tests: debug too"));
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 3u);
  // A field read from a captured event is already in its escaped form: the newline has become a
  // backslash and an n.
  EXPECT_EQ(events[0].field("why"), "a\\nb");
  EXPECT_EQ(events[0].field("missing"), std::nullopt);
}

TEST(LogFacade, EachStatementHasItsOwnCallSiteAndKeepsIt) {
  vq_test::LogCapture logs;
  // Two passes over two identical statements separate the place of a statement from its text.
  // Events 0 and 2 come from the first statement, 1 and 3 from the second, so sites must match
  // within a pair and differ between pairs.
  for (int i = 0; i < 2; ++i) {
    VQ_WARN(kTarget, "same text");
    VQ_WARN(kTarget, "same text");
  }
  // The plain function call creates no call site, hence the null site of the fifth event.
  event(Level::WARN, kTarget, "same text");
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 5u);
  ASSERT_NE(events[0].site, nullptr);
  EXPECT_NE(events[0].site, events[1].site);
  EXPECT_EQ(events[0].site, events[2].site);
  EXPECT_EQ(events[1].site, events[3].site);
  EXPECT_EQ(events[0].site->level, Level::WARN);
  EXPECT_EQ(events[0].site->target, kTarget);
  EXPECT_EQ(events[4].site, nullptr);
}

TEST(LogFacade, SiteLessEventCarriesFileAndLine) {
  // Copies the file name into its own string, so it can be checked after the event has gone.
  struct Recorder : Subscriber {
    std::string file;
    std::uint32_t line = 0;
    void on_event(const Event& e) override {
      file = e.file;
      line = e.line;
    }
  };
  auto recorder = std::make_shared<Recorder>();
  auto previous = replace_subscriber(recorder);
  event_from(Level::WARN, "glib", "bridged", {}, "gtkwindow.c", 812);
  EXPECT_EQ(recorder->file, "gtkwindow.c");
  EXPECT_EQ(recorder->line, 812u);
  replace_subscriber(previous);
}

TEST(LogFacade, SpansNestOnTheirThreadOnly) {
  vq_test::LogCapture logs;
  {
    Span open(Level::INFO, kTarget, "open");
    {
      Span step(Level::INFO, kTarget, "step", {{"n", 2}, {"name", "x y"}});
      VQ_INFO(kTarget, "inside");
      // The thread is joined while both spans are still open, so its line proves that spans belong
      // to a thread; the join also fixes the order of the captured lines.
      std::thread([] { VQ_INFO(kTarget, "other thread"); }).join();
    }
    // The inner span ended with its block, so its name and fields are gone from the prefix while
    // the outer one remains.
    VQ_INFO(kTarget, "outer only");
  }
  VQ_INFO(kTarget, "outside");
  EXPECT_THAT(logs.lines(), ElementsAre("INFO open:step{n=2 name=x y}: desktop_core::log::tests: inside",
                                        "INFO desktop_core::log::tests: other thread",
                                        "INFO open: desktop_core::log::tests: outer only",
                                        "INFO desktop_core::log::tests: outside"));
}

TEST(LogSlot, InstallRefusesWhenTakenReplaceAndUninstallAnswerThePrevious) {
  struct Counter : Subscriber {
    int events = 0;
    void on_event(const Event&) override { ++events; }
  };
  // Empties the slot first, because an install is refused while any subscriber is present.
  auto saved = uninstall_subscriber();
  auto first = std::make_shared<Counter>();
  auto second = std::make_shared<Counter>();
  EXPECT_TRUE(install_subscriber(first));
  EXPECT_FALSE(install_subscriber(second));
  VQ_INFO(kTarget, "to first");
  EXPECT_EQ(replace_subscriber(second), first);
  VQ_INFO(kTarget, "to second");
  EXPECT_EQ(uninstall_subscriber(), second);
  VQ_INFO(kTarget, "to nobody");
  EXPECT_EQ(current_subscriber(), nullptr);
  // One event each: the refused install gave the second subscriber nothing, and the event logged
  // to the empty slot reached neither.
  EXPECT_EQ(first->events, 1);
  EXPECT_EQ(second->events, 1);
  replace_subscriber(saved);
}

TEST(LogSlot, SubscriberMayLogAndSwapTheSlotWithoutDeadlock) {
  // A subscriber that logs again (through a nested call) and replaces itself: the facade must hold no lock
  // while the subscriber runs.
  struct Reentrant : Subscriber {
    int depth = 0;
    std::vector<std::string> seen;
    void on_event(const Event& e) override {
      // Stored before the nested statement runs, so the order of the list is outer, then nested.
      seen.emplace_back(e.message);
      // Just the first event logs again. The nested call finds depth at 1 and returns, which ends
      // the recursion after one level.
      if (depth++ == 0) {
        VQ_INFO(kTarget, "nested");
        auto self = current_subscriber();
        replace_subscriber(self);
      }
    }
  };
  auto sub = std::make_shared<Reentrant>();
  auto saved = replace_subscriber(sub);
  VQ_WARN(kTarget, "outer");
  replace_subscriber(saved);
  EXPECT_THAT(sub->seen, ElementsAre("outer", "nested"));
}

}  // namespace
}  // namespace desktop_core::log

/*
 * Feeds hand-made log events to a RepeatGate and compares the exact lines that reach the sink. The
 * fixture writes an event only when admit lets it through, on the writer that the gate also uses
 * for its summaries, so one list shows both kinds of line in their true order. Time comes from a
 * manual clock and moves only when a test advances it, which makes the 60-second window exact.
 * Counts of suppressed events come out either with the next admitted event of the same key or at
 * flush, so most tests end with a flush before they read the lines.
 */
#include "shell/logging/repeat_gate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/shell/logging/fakes.hpp"

namespace velquarin_desktop_lib::logging {
namespace {

namespace log = desktop_core::log;
using testing::ElementsAre;
using testing_fakes::LinesSink;
using testing_fakes::ManualClock;

constexpr std::string_view kTarget = "desktop_core::bridge";

// A gate whose admitted events are written to the same writer as its repeat lines, as in the program.
class GateTest : public ::testing::Test {
 protected:
  // Calls admit before it writes, because admit may itself put the pending summary on the writer.
  // That is why a summary stands above the event that ended the pause.
  void pass(const log::Event& event) {
    if (gate.admit(event)) {
      writer->write_line(std::string(log::level_name(event.level)) + " " + std::string(event.message) + "\n");
    }
  }
  std::vector<std::string> lines() { return out->snapshot(); }

  // Shared with the sink inside the writer, so the lines stay readable here after the sink has
  // been moved away.
  std::shared_ptr<LinesSink::Lines> out = std::make_shared<LinesSink::Lines>();
  std::shared_ptr<LogWriter> writer = std::make_shared<LogWriter>(std::make_unique<LinesSink>(out));
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Must stay below writer and clock: members are initialised in the order of declaration, and the
  // gate is built from both.
  RepeatGate gate{writer, clock};
};

constexpr log::CallSite kSiteA{log::Level::WARN, kTarget, "a.cpp", 1};
constexpr log::CallSite kSiteB{log::Level::WARN, kTarget, "a.cpp", 2};
constexpr log::CallSite kInfoSite{log::Level::INFO, kTarget, "a.cpp", 3};
constexpr log::CallSite kErrorSite{log::Level::ERROR, kTarget, "a.cpp", 4};

// The event holds the site's address and a view of the message, so both must outlive the call that
// uses it. The namespace constants and string literals passed here do.
log::Event at_site(const log::CallSite& site, std::string_view message) {
  return log::Event{site.level, site.target, message, {}, &site, site.file, site.line, nullptr};
}

log::Event site_less(log::Level level, std::string_view target, std::string_view file, std::uint32_t line) {
  return log::Event{level, target, "bridged", {}, nullptr, file, line, nullptr};
}

TEST_F(GateTest, HundredWarningsInTenSecondsThenOneAfterAPause) {
  for (int i = 0; i < 100; ++i) {
    pass(at_site(kSiteA, "relay refused"));
    clock->advance_ms(100);
  }
  // The loop sent events at 0, 100, up to 9,900 ms and left the clock at 10,000. The next event
  // comes at 71,000 ms, past the window opened at 0, so the 99 held back are reported first.
  clock->advance_ms(61'000);
  pass(at_site(kSiteA, "relay refused"));
  EXPECT_THAT(lines(), ElementsAre("WARN relay refused\n",
                                   "WARN desktop_core::bridge: 99 repeated events of this call site were not written\n",
                                   "WARN relay refused\n"));
}

// The final summary follows the order in which the sites first came, whichever site lies first in memory.
TEST_F(GateTest, SameTextFromTwoCallSitesIsCountedSeparatelyAndSummedInTheOrderTheyCame) {
  for (const bool b_first : {false, true}) {
    SCOPED_TRACE(b_first ? "site B first" : "site A first");
    const log::CallSite& first = b_first ? kSiteB : kSiteA;
    const log::CallSite& second = b_first ? kSiteA : kSiteB;
    auto written = std::make_shared<LinesSink::Lines>();
    auto to = std::make_shared<LogWriter>(std::make_unique<LinesSink>(written));
    RepeatGate fresh{to, clock};
    // The first site comes twice and the second three times. With one event of each admitted, 1
    // and 2 remain for the flush, and the differing counts show which site each summary belongs
    // to.
    for (const log::CallSite* site : {&first, &second, &first, &second, &second}) {
      if (fresh.admit(at_site(*site, "same"))) to->write_line("WARN same\n");
    }
    fresh.flush();
    EXPECT_THAT(written->snapshot(),
                ElementsAre("WARN same\n", "WARN same\n",
                            "WARN desktop_core::bridge: 1 repeated events of this call site were not written\n",
                            "WARN desktop_core::bridge: 2 repeated events of this call site were not written\n"));
  }
}

TEST_F(GateTest, InfoIsNeverGatedErrorIs) {
  for (int i = 0; i < 50; ++i) {
    pass(at_site(kInfoSite, "tick"));
  }
  pass(at_site(kErrorSite, "broken"));
  pass(at_site(kErrorSite, "broken"));
  gate.flush();
  const auto written = lines();
  // 50 INFO lines at indexes 0 to 49, one ERROR line, and the summary for the second ERROR event.
  ASSERT_EQ(written.size(), 52u);
  EXPECT_EQ(written[49], "INFO tick\n");
  EXPECT_EQ(written[50], "ERROR broken\n");
  EXPECT_EQ(written[51], "ERROR desktop_core::bridge: 1 repeated events of this call site were not written\n");
}

TEST_F(GateTest, WindowRestartsAtEachWrittenEventNotAtEachSuppressedOne) {
  // Events come at 0 to 149 s. Those at 0, 60 and 120 s are written, since exactly 60 s is enough.
  // Between them lie 59 events (1 to 59 s), 59 (61 to 119 s) and 29 (121 to 149 s), the last group
  // reported only by the flush.
  for (int second = 0; second < 150; ++second) {
    pass(at_site(kSiteA, "every second"));
    clock->advance_ms(1000);
  }
  gate.flush();
  gate.flush();  // nothing is pending any more
  const std::string repeat = " repeated events of this call site were not written\n";
  EXPECT_THAT(lines(), ElementsAre("WARN every second\n", "WARN desktop_core::bridge: 59" + repeat,
                                   "WARN every second\n", "WARN desktop_core::bridge: 59" + repeat,
                                   "WARN every second\n", "WARN desktop_core::bridge: 29" + repeat));
}

TEST_F(GateTest, JustUnderTheWindowIsSuppressedAtTheWindowIsWritten) {
  pass(at_site(kSiteA, "x"));
  clock->advance_ms(59'999);
  pass(at_site(kSiteA, "x"));
  clock->advance_ms(59'999);  // 60 s after the written event, 59.999 s after the suppressed one
  pass(at_site(kSiteA, "x"));
  // Events came at 0, 59,999 and 119,998 ms. If the suppressed one had restarted the window, the
  // third would be held back too and only one line would be here.
  EXPECT_EQ(lines().size(), 3u);
  EXPECT_EQ(lines()[1], "WARN desktop_core::bridge: 1 repeated events of this call site were not written\n");
}

TEST_F(GateTest, SiteLessEventsAreKeyedByLevelTargetFileAndLine) {
  pass(site_less(log::Level::WARN, "Gtk", "gtkwindow.c", 10));
  pass(site_less(log::Level::WARN, "Gtk", "gtkwindow.c", 10));   // suppressed
  pass(site_less(log::Level::WARN, "Gtk", "gtkwindow.c", 11));   // other line
  pass(site_less(log::Level::ERROR, "Gtk", "gtkwindow.c", 10));  // other level
  pass(site_less(log::Level::WARN, "Gdk", "gtkwindow.c", 10));   // other target
  EXPECT_EQ(lines().size(), 4u);
}

TEST_F(GateTest, SiteLessKeysBeyondTheCapShareOneOverflowKeyPerLevel) {
  std::vector<std::string> files;
  // Each file name makes a new key, so this fills the table exactly to its cap and every one of
  // these events is written.
  for (std::size_t i = 0; i < RepeatGate::kMaxSiteLessKeys; ++i) {
    files.push_back("f" + std::to_string(i) + ".c");
  }
  for (const std::string& file : files) {
    pass(site_less(log::Level::WARN, "Gtk", file, 1));
  }
  pass(site_less(log::Level::WARN, "Gtk", "new1.c", 1));    // first on the overflow key: written
  pass(site_less(log::Level::WARN, "WebKit", "new2.c", 2)); // shares it: suppressed
  pass(site_less(log::Level::ERROR, "Gtk", "new3.c", 3));   // the ERROR overflow key: written
  pass(site_less(log::Level::WARN, "Gtk", files[0], 1));    // an existing key keeps its own count
  gate.flush();
  const auto written = lines();
  // One line per key up to the cap, then new1.c, new3.c and two summaries. The summary for
  // files[0] precedes that of the overflow key, which was first used later and is reported under
  // the target "log", as it stands for several targets.
  ASSERT_EQ(written.size(), RepeatGate::kMaxSiteLessKeys + 4);
  EXPECT_THAT(std::vector(written.end() - 2, written.end()),
              ElementsAre("WARN Gtk: 1 repeated events of this call site were not written\n",
                          "WARN log: 1 repeated events of this call site were not written\n"));
}

TEST_F(GateTest, EventsFromManyThreadsAreEachWrittenOrCounted) {
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) {
        pass(at_site(kSiteA, "busy"));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  gate.flush();
  // The clock stands still, so one of the 4 x 1000 events wins the window and 3999 are counted. A
  // lost update in the gate would show as a smaller number.
  EXPECT_THAT(lines(), ElementsAre("WARN busy\n",
                                   "WARN desktop_core::bridge: 3999 repeated events of this call site were not written\n"));
}

}  // namespace
}  // namespace velquarin_desktop_lib::logging

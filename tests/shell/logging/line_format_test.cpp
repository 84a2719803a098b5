/*
 * Pins down the text of a log line and the rule for which events are written at all. Events are
 * built by hand with a fixed time and passed to format_line, whose result is compared character by
 * character; target_enabled is asked separately, by level and target. The two don't depend on each
 * other here: format_line gets no filter decision, and the filter sees neither message nor fields.
 */
#include "shell/logging/line_format.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/shell/logging/fakes.hpp"

namespace velquarin_desktop_lib::logging {
namespace {

namespace log = desktop_core::log;
using testing_fakes::utc_micros;

TEST(LogLineFormat, TimeStampIsUtcWithSixFractionalDigits) {
  struct Case {
    std::int64_t micros;
    std::string expected;
  };
  // -1 has to borrow from the second before it: 23:59:59 with a fraction of 999999, not a negative
  // fraction. A fraction of 7 is padded to 000007.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {utc_micros(2024, 2, 29, 23, 59, 59, 999'999), "2024-02-29T23:59:59.999999Z"},
      {utc_micros(2026, 12, 21, 8, 5, 3, 7), "2026-12-21T08:05:03.000007Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rfc3339_micros(c.micros), c.expected);
  }
}

TEST(LogLineFormat, LinesAreExact) {
  const std::int64_t at = utc_micros(2026, 12, 21, 20, 52, 21, 123'456);
  const std::string secret = "s3cr3t-token";
  const log::Field fields[] = {{"app", "3.0.2"}, {"code", 7}, {"ok", true}, {"why", "a\nb"},
                               {"token", log::Redacted(secret)}};
  // Each frame points to its parent, the innermost being the one an event carries; the line prints
  // them from the outside in. A frame without fields has no braces. The DEBUG frame is left out of
  // the line, yet its parent still shows.
  const log::SpanFrame outer{log::Level::INFO, "desktop_core::import", "final_import", "", nullptr};
  const log::SpanFrame inner{log::Level::INFO, "desktop_core::import", "step", "n=2 name=x", &outer};
  const log::SpanFrame debug_span{log::Level::DEBUG, "desktop_core::import", "hidden", "", &outer};

  struct Case {
    log::Level level;
    std::string_view target;
    std::string_view message;
    std::span<const log::Field> fields;
    const log::SpanFrame* span;
    std::string expected;
  };
  // Levels are right-aligned to five characters, hence two spaces before INFO and one before
  // ERROR. A line break in a value and a control character in a message come out escaped, so one
  // event stays one line.
  const std::vector<Case> cases = {
      {log::Level::INFO, "velquarin_desktop_lib::startup", "runtime versions", std::span(fields, 1), nullptr,
       "2026-12-21T20:52:21.123456Z  INFO velquarin_desktop_lib::startup: runtime versions app=3.0.2\n"},
      {log::Level::WARN, "velquarin_desktop_lib", "the log file could not be opened; logging to stderr only", {},
       nullptr,
       "2026-12-21T20:52:21.123456Z  WARN velquarin_desktop_lib: the log file could not be opened; logging to stderr "
       "only\n"},
      {log::Level::ERROR, "t", "m", std::span(fields), nullptr,
       "2026-12-21T20:52:21.123456Z ERROR t: m app=3.0.2 code=7 ok=true why=a\\nb token=<redacted>\n"},
      {log::Level::INFO, "t", "inside", {}, &inner,
       "2026-12-21T20:52:21.123456Z  INFO final_import:step{n=2 name=x}: t: inside\n"},
      {log::Level::WARN, "t", "under a debug span", {}, &debug_span,
       "2026-12-21T20:52:21.123456Z  WARN final_import: t: under a debug span\n"},
      {log::Level::INFO, "t", "bell\a in message", {}, nullptr,
       "2026-12-21T20:52:21.123456Z  INFO t: bell\\x07 in message\n"},
  };
  for (const Case& c : cases) {
    const log::Event event{c.level, c.target, c.message, c.fields, nullptr, "", 0, c.span};
    EXPECT_EQ(format_line(event, at), c.expected);
  }
}

TEST(LogFilter, InfoAndUpPassQuietLibrariesFromWarnDebugNever) {
  struct Case {
    log::Level level;
    std::string_view target;
    bool passes;
  };
  const std::vector<Case> cases = {
      {log::Level::INFO, "velquarin_desktop_lib::startup", true},
      {log::Level::WARN, "desktop_core::store", true},
      {log::Level::DEBUG, "velquarin_desktop_lib::startup", false},
      {log::Level::TRACE, "desktop_core::store", false},
      {log::Level::INFO, "libsoup", false},
      {log::Level::INFO, "libsoup::session", false},
      {log::Level::WARN, "libsoup", true},
      {log::Level::ERROR, "beast::websocket", true},
      {log::Level::INFO, "beast::websocket", false},
      {log::Level::INFO, "libsoupy", true},  // another name that merely starts the same
      {log::Level::INFO, "GLib-Net", false},
      {log::Level::DEBUG, "libsoup", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_enabled(c.level, c.target), c.passes) << c.target << " " << log::level_name(c.level);
  }
  // Walks the list itself, so a target added to it is covered without a new case above.
  for (std::string_view target : kQuietLibraryTargets) {
    EXPECT_FALSE(target_enabled(log::Level::INFO, target)) << target;
    EXPECT_TRUE(target_enabled(log::Level::WARN, target)) << target;
  }
}

}  // namespace
}  // namespace velquarin_desktop_lib::logging

// GLib's records in the program's log: the level mapping, the domain as the target, and the program's filter and
// repeat gate deciding what is written, both for records handed to the writer and for GLib's own logging calls.

#include "shell/platform/gtk/glib_log_bridge.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/logging/logging.hpp"

namespace velquarin_desktop_lib::platform::gtk {
namespace {

namespace log = desktop_core::log;
using testing::ElementsAre;

constexpr std::string_view kTs = "1970-01-01T00:00:00.000000Z";

// The epoch for ever: every line has the same stamp and every repeat falls inside the gate's window.
class StoppedClock final : public logging::LogClock {
 public:
  std::int64_t wall_micros() const override { return 0; }
  std::uint64_t monotonic_millis() const override { return 0; }
};

class Lines final : public logging::LineSink {
 public:
  explicit Lines(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
  void write_line(std::string_view line) override {
    std::lock_guard guard(mutex_);
    lines_->emplace_back(line);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<std::vector<std::string>> lines_;
};

// The program's logging writing into lines; the process-wide subscriber and panic handler are put back after.
class GLibRecords : public testing::Test {
 protected:
  GLibRecords()
      : saved_subscriber_(log::uninstall_subscriber()), saved_panic_(log::replace_panic_handler(nullptr)) {
    guard_ = logging::init_with(
        logging::LoggingSetup{std::make_unique<Lines>(lines_), std::make_shared<StoppedClock>(), {}});
  }
  ~GLibRecords() override {
    log::replace_subscriber(saved_subscriber_);
    log::replace_panic_handler(saved_panic_);
  }

  static std::string at_ts(std::string_view rest) { return std::string(kTs) + std::string(rest) + "\n"; }

  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  logging::LoggingGuard guard_;

 private:
  std::shared_ptr<log::Subscriber> saved_subscriber_;
  std::shared_ptr<log::PanicHandler> saved_panic_;
};

struct Record {
  GLogLevelFlags level;
  const char* domain;  // null: none
  const char* message;
  const char* file;
  const char* line;
};

void write(const Record& r) {
  std::vector<GLogField> fields = {{"MESSAGE", r.message, -1}, {"PRIORITY", "4", -1}};
  if (r.domain != nullptr) fields.push_back({"GLIB_DOMAIN", r.domain, -1});
  if (r.file != nullptr) fields.push_back({"CODE_FILE", r.file, -1});
  if (r.line != nullptr) fields.push_back({"CODE_LINE", r.line, -1});
  EXPECT_EQ(write_glib_record(r.level, fields.data(), fields.size(), nullptr), G_LOG_WRITER_HANDLED);
}

TEST_F(GLibRecords, LevelsDomainsAndTheProgramsFilterAndGate) {
  ASSERT_TRUE(guard_);
  struct Case {
    Record record;
    std::string line;  // empty: not written
  };
  const Case cases[] = {
      {{G_LOG_LEVEL_WARNING, "Gtk", "gtk_widget_show: assertion failed", "gtkwidget.c", "10"},
       at_ts("  WARN Gtk: gtk_widget_show: assertion failed")},
      {{GLogLevelFlags(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL), "GLib", "out of memory", "gmem.c", "1"},
       at_ts(" ERROR GLib: out of memory")},
      {{G_LOG_LEVEL_CRITICAL, "GLib-GObject", "invalid cast", "gtype.c", "2"},
       at_ts(" ERROR GLib-GObject: invalid cast")},
      {{G_LOG_LEVEL_MESSAGE, "Gtk", "Failed to load module", nullptr, nullptr},
       at_ts("  INFO Gtk: Failed to load module")},
      {{G_LOG_LEVEL_INFO, "WebKit", "web process started", nullptr, nullptr},
       at_ts("  INFO WebKit: web process started")},
      {{G_LOG_LEVEL_DEBUG, "Gtk", "debug noise", nullptr, nullptr}, ""},
      // The HTTP client's domain is one of the quiet library targets: from WARN only.
      {{G_LOG_LEVEL_MESSAGE, "libsoup", "connection reused", nullptr, nullptr}, ""},
      {{G_LOG_LEVEL_WARNING, "libsoup", "connection lost", "soup-session.c", "3"},
       at_ts("  WARN libsoup: connection lost")},
      {{G_LOG_LEVEL_WARNING, nullptr, "no domain", nullptr, nullptr}, at_ts("  WARN glib: no domain")},
      {{G_LOG_LEVEL_WARNING, "Gtk", "two\nlines", "gtkwidget.c", "11"}, at_ts("  WARN Gtk: two\\nlines")},
      // Keyed by level, domain, file and line: the same place again is held back, another place is not.
      {{G_LOG_LEVEL_WARNING, "Gtk", "gtk_widget_show: assertion failed", "gtkwidget.c", "10"}, ""},
      {{G_LOG_LEVEL_WARNING, "Gtk", "gtk_widget_show: assertion failed", "gtkwidget.c", "12"},
       at_ts("  WARN Gtk: gtk_widget_show: assertion failed")},
  };
  for (const auto& c : cases) {
    const std::size_t before = lines_->size();
    write(c.record);
    if (c.line.empty()) {
      EXPECT_EQ(lines_->size(), before) << c.record.message;
    } else {
      ASSERT_EQ(lines_->size(), before + 1) << c.record.message;
      EXPECT_EQ(lines_->back(), c.line);
    }
  }
  lines_->clear();
  guard_.gate->flush();
  EXPECT_THAT(*lines_, ElementsAre("WARN Gtk: 1 repeated events of this call site were not written\n"));
}

TEST_F(GLibRecords, GLibsOwnLoggingReachesTheProgramsLogOnceTheWriterIsInstalled) {
  ASSERT_TRUE(guard_);
  ASSERT_TRUE(install_glib_log_writer());
  ASSERT_TRUE(install_glib_log_writer());  // GLib would end the process on a second writer
  g_log("VqBridgeTest", G_LOG_LEVEL_WARNING, "the old interface, %d", 7);
  g_log_structured("VqBridgeTest", G_LOG_LEVEL_MESSAGE, "CODE_FILE", "bridge.c", "CODE_LINE", "5", "MESSAGE",
                   "the structured interface");
  g_log("VqBridgeTest", G_LOG_LEVEL_DEBUG, "never written");
  EXPECT_THAT(*lines_, ElementsAre(at_ts("  WARN VqBridgeTest: the old interface, 7"),
                                   at_ts("  INFO VqBridgeTest: the structured interface")));
}

}  // namespace
}  // namespace velquarin_desktop_lib::platform::gtk

/*
 * Runs logging from setup to output: events and library records pass the filter and the repeat
 * gate, are formatted and reach a sink that stands for standard error, and later the daily file
 * too. The fixture clears the process-wide subscriber and panic handler before each of its tests,
 * because init_with installs its own. Panic lines take a separate way to the sinks that must not
 * wait for a busy one. The last tests cover the path of the logs folder and the small file that
 * records a refused start, which need no running logger.
 */
#include "shell/logging/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "tests/shell/logging/fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib::logging {
namespace {

namespace fs = std::filesystem;
namespace log = desktop_core::log;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_fakes::LinesSink;
using testing_fakes::ManualClock;
using testing_fakes::utc_micros;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs logging as the program sets it up, writing standard error into err, and puts the process-wide
// subscriber and panic handler back afterwards.
class ProgramLog : public ::testing::Test {
 protected:
  // Taking the subscriber out, not just remembering it, lets start() install its own; a second
  // init while one is in place gets an empty guard.
  ProgramLog()
      : saved_subscriber_(log::uninstall_subscriber()), saved_panic_(log::replace_panic_handler(nullptr)) {}
  // Runs after the test body's locals are gone, so a guard held there has already been destroyed.
  ~ProgramLog() override {
    log::replace_subscriber(saved_subscriber_);
    log::replace_panic_handler(saved_panic_);
  }

  // The sink is handed over, but its lines stay readable through err. A second call shares the
  // same err and clock.
  LoggingGuard start(FacadeBridge bridge = {}) {
    return init_with(LoggingSetup{std::make_unique<LinesSink>(err), clock, std::move(bridge)});
  }

  std::shared_ptr<LinesSink::Lines> err = std::make_shared<LinesSink::Lines>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(utc_micros(2026, 12, 21, 20, 52, 21, 5));

 private:
  std::shared_ptr<log::Subscriber> saved_subscriber_;
  std::shared_ptr<log::PanicHandler> saved_panic_;
};

// Has to match the fixture clock's starting time; its 5 microseconds show as .000005.
constexpr std::string_view kTs = "2026-12-21T20:52:21.000005Z";

std::string at_ts(std::string_view rest) { return std::string(kTs) + std::string(rest); }

// The repeat gate counts by call site, so repeated warnings have to come from this one line of
// code.
void warn_from_one_site() { VQ_WARN("desktop_core::bridge", "relay refused", {"code", 4}); }

TEST_F(ProgramLog, FiltersGatesAndFormatsEveryEvent) {
  const LoggingGuard guard = start();
  ASSERT_TRUE(guard);
  VQ_INFO("velquarin_desktop_lib::startup", "runtime versions", {"app", "3.0.2"}, {"webview", "unknown"});
  VQ_DEBUG("velquarin_desktop_lib::startup", "never written");
  // Of the three library records only the warning gets through: INFO from libsoup is held back as
  // a quiet library, and DEBUG is below the limit.
  forward_library_record(log::Level::INFO, "libsoup", "connection reused", "soup-session.c", 10);
  forward_library_record(log::Level::WARN, "libsoup", "connection lost", "soup-session.c", 11);
  forward_library_record(log::Level::DEBUG, "Gtk", "debug noise", "gtk.c", 1);
  for (int i = 0; i < 3; ++i) {
    warn_from_one_site();
  }
  {
    log::Span span(log::Level::INFO, "desktop_core::store::config_store", "open");
    VQ_INFO("desktop_core::store::config_store", "opened", {"token", log::Redacted(std::string("abc"))});
  }
  // The first of the three warnings was written at once and two were held back; flush reports
  // those two without waiting for the window to end. That report carries no time stamp.
  guard.gate->flush();
  EXPECT_THAT(err->snapshot(),
              ElementsAre(at_ts("  INFO velquarin_desktop_lib::startup: runtime versions app=3.0.2 webview=unknown\n"),
                          at_ts("  WARN libsoup: connection lost\n"),
                          at_ts("  WARN desktop_core::bridge: relay refused code=4\n"),
                          at_ts("  INFO open: desktop_core::store::config_store: opened token=<redacted>\n"),
                          "WARN desktop_core::bridge: 2 repeated events of this call site were not written\n"));
}

TEST_F(ProgramLog, SecondInitGetsTheEmptyGuardAndChangesNothing) {
  const LoggingGuard first = start();
  ASSERT_TRUE(first);
  const auto installed = log::current_subscriber();
  const LoggingGuard second = start();
  EXPECT_FALSE(second);
  EXPECT_EQ(log::current_subscriber(), installed);
}

TEST_F(ProgramLog, BridgeThatFindsALoggerIsReportedAndLoggingGoesOn) {
  // The bridge's error text becomes the error field of the warning, and the guard is still a full
  // one.
  const LoggingGuard guard = start([] { return std::expected<void, std::string>(std::unexpected("taken")); });
  ASSERT_TRUE(guard);
  EXPECT_THAT(err->snapshot(),
              ElementsAre(at_ts("  WARN velquarin_desktop_lib::logging: the library log facility has a logger "
                                "already; its records are not bridged and are dropped error=taken\n")));
}

TEST_F(ProgramLog, FileHookOpensTheDailyFileOrWarnsWithTheReason) {
  vq_test::TempDir temp;
  const LoggingGuard guard = start();
  std::ofstream(temp / "blocker") << "a file in the way";

  open_log_file_hook(guard, std::nullopt)();  // no logs directory: nothing
  open_log_file_hook(LoggingGuard{}, temp / "logs")();  // empty guard: nothing
  // The parent is a file, so the folder can't be created: this gives the warning with error=1. The
  // next call succeeds and writes no line of its own.
  open_log_file_hook(guard, temp / "blocker" / "logs")();
  open_log_file_hook(guard, temp / "logs")();
  VQ_INFO("velquarin_desktop_lib", "to both");
  clock->advance_ms(60'000);  // past the repeat window of the hook's warning
  // Refused with error=2, since a file is already set. The file stays in use, so this warning
  // lands in it as well, unlike the first one, which came before the file was open.
  open_log_file_hook(guard, temp / "logs")();

  const std::string warn = "  WARN velquarin_desktop_lib: the log file could not be opened; logging to stderr only";
  const std::string later = "2026-12-21T20:53:21.000005Z" + warn + " error=2\n";
  EXPECT_THAT(err->snapshot(),
              ElementsAre(at_ts(warn + " error=1\n"), at_ts("  INFO velquarin_desktop_lib: to both\n"), later));
  EXPECT_EQ(read_file(temp / "logs" / "velquarin.2026-12-21.log"),
            at_ts("  INFO velquarin_desktop_lib: to both\n") + later);
}

TEST_F(ProgramLog, PanicLineSkipsASinkThatIsBusyWithoutWaiting) {
  // Standard error blocks inside a write until released; the panic on another thread must not wait for it.
  struct BlockingSink : LineSink {
    std::latch entered{1};
    // Serves a single write: get_future may be called only once on a promise, and a second call
    // throws.
    std::promise<void> release;
    void write_line(std::string_view) override {
      entered.count_down();
      release.get_future().wait();
    }
  };
  auto blocking = std::make_unique<BlockingSink>();
  // Taken before the pointer is moved; it stays valid because the writer owns the sink to the end
  // of the test.
  BlockingSink& stderr_sink = *blocking;
  auto writer = std::make_shared<LogWriter>(std::move(blocking));
  auto file = std::make_shared<LinesSink::Lines>();
  ASSERT_TRUE(writer->set_file_sink(std::make_unique<LinesSink>(file)));

  std::thread writing([&] { writer->write_line("ordinary line\n"); });
  // Makes sure the other thread is already inside the blocked write. Otherwise the panic line
  // could get to the sink first and block there itself, with nobody left to release it.
  stderr_sink.entered.wait();
  const log::PanicLocation where{"/build/src/core/rt/spawn.cpp", 42};
  panic_hook(*writer, &where);
  // The ordinary line is still stuck at standard error and hasn't reached the file, so the panic
  // line gets there first.
  EXPECT_THAT(file->snapshot(), ElementsAre("panic: a thread panicked at spawn.cpp:42; the payload is not written\n"));
  stderr_sink.release.set_value();
  writing.join();
  EXPECT_THAT(file->snapshot(), ElementsAre("panic: a thread panicked at spawn.cpp:42; the payload is not written\n",
                                            "ordinary line\n"));
}

TEST_F(ProgramLog, ReportedPanicsReachTheSinksThroughTheHookInitInstalled) {
  const LoggingGuard guard = start();
  const log::PanicLocation where{"C:\\src\\shell\\main.cpp", 7};
  log::report_panic(&where);
  log::report_panic();
  EXPECT_THAT(err->snapshot(), ElementsAre("panic: a thread panicked at main.cpp:7; the payload is not written\n",
                                           "panic: a thread panicked; the payload is not written\n"));
}

TEST(PanicLine, NamesOnlyTheLastPathComponent) {
  struct Case {
    std::string_view file;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/a/b/c.cpp", "panic: a thread panicked at c.cpp:3; the payload is not written\n"},
      {"C:\\a\\b.rs", "panic: a thread panicked at b.rs:3; the payload is not written\n"},
      {"mixed/dir\\file.cpp", "panic: a thread panicked at file.cpp:3; the payload is not written\n"},
      {"plain.cpp", "panic: a thread panicked at plain.cpp:3; the payload is not written\n"},
  };
  // Both kinds of slash separate, whatever the platform, and the last one of either kind counts:
  // mixed/dir\file.cpp gives file.cpp.
  for (const Case& c : cases) {
    const log::PanicLocation where{c.file, 3};
    EXPECT_EQ(panic_line(&where), c.expected);
  }
  EXPECT_EQ(panic_line(nullptr), "panic: a thread panicked; the payload is not written\n");
}

TEST(LogsDir, IsUnderTheLocalDataRootOrNone) {
  // Without a root there is no folder at all, rather than a path relative to the working
  // directory.
  EXPECT_EQ(logs_dir(std::nullopt, "app.velquarin.desktop"), std::nullopt);
  EXPECT_EQ(logs_dir(fs::path("/home/u/.local/share"), "app.velquarin.desktop.dev"),
            fs::path("/home/u/.local/share/app.velquarin.desktop.dev/logs"));
}

TEST(StartRefused, AppendsOneLineUpToTheCapAndCreatesTheDirectory) {
  const std::string line = "1766350341123 the app lock could not be created; Velquarin did not start\n";
  struct Case {
    std::size_t existing;  // bytes already in the file; npos: no file
    bool appended;
  };
  // The size is checked before the line is added, and the line is never cut: at 65'535 bytes all
  // 73 still go in, giving 65'608. At 65'536 nothing is added.
  const std::vector<Case> cases = {{std::string::npos, true}, {0, true}, {65'535, true}, {65'536, false}};
  for (const Case& c : cases) {
    vq_test::TempDir temp;
    const fs::path logs = temp / "a" / "b" / "logs";
    const std::string before = c.existing == std::string::npos ? "" : std::string(c.existing, 'x');
    if (c.existing != std::string::npos) {
      fs::create_directories(logs);
      std::ofstream(logs / "start-refused.log", std::ios::binary) << before;
    }
    // A full file isn't an error; the call succeeds and leaves the contents as they were.
    EXPECT_TRUE(write_start_refused(logs, 1766350341123).has_value());
    EXPECT_EQ(read_file(logs / "start-refused.log"), c.appended ? before + line : before) << c.existing;
  }
}

TEST(StartRefused, WritesNothingThroughADirectoryALinkOrAFifo) {
  vq_test::TempDir temp;
  const fs::path logs = temp / "logs";
  fs::create_directories(logs);
  const fs::path target = temp / "elsewhere.txt";
  std::ofstream(target) << "keep";

  // Each kind of entry takes the file's own name in turn and is removed before the next. A
  // directory there counts as success with nothing written.
  fs::create_directory(logs / "start-refused.log");
  EXPECT_TRUE(write_start_refused(logs, 1).has_value());
  EXPECT_TRUE(fs::is_empty(logs / "start-refused.log"));
  fs::remove(logs / "start-refused.log");

  fs::create_symlink(target, logs / "start-refused.log");
  write_start_refused(logs, 1);
  EXPECT_EQ(read_file(target), "keep");
  fs::remove(logs / "start-refused.log");

  fs::create_symlink(temp / "missing.txt", logs / "start-refused.log");  // a dangling link is not followed either
  write_start_refused(logs, 1);
  EXPECT_FALSE(fs::exists(temp / "missing.txt"));
  fs::remove(logs / "start-refused.log");

  // Nobody reads from this FIFO, so an ordinary open for writing would block and hang the test.
  ASSERT_EQ(::mkfifo((logs / "start-refused.log").c_str(), 0600), 0);
  EXPECT_TRUE(write_start_refused(logs, 1).has_value());  // returns at once, writes nothing
}

TEST(StartRefused, UnusableLogsDirectoryIsAnError) {
  vq_test::TempDir temp;
  std::ofstream(temp / "blocker") << "x";
  // Here the folder itself can't be made, and that is reported, unlike an unsuitable entry at the
  // file's name.
  EXPECT_FALSE(write_start_refused(temp / "blocker" / "logs", 1).has_value());
}

}  // namespace
}  // namespace velquarin_desktop_lib::logging

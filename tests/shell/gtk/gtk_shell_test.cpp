// The GTK shell in this process, in a real browser engine on a virtual display of its own, with test pages: what
// a page may invoke from which window, the policy, channels from native code, and the loop's posted closures.

#include "shell/platform/gtk/gtk_shell.hpp"

#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "shell/dialog.hpp"
#include "shell/logging/logging.hpp"
#include "tests/shell/logging/fakes.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_display.hpp"

// Under the sanitizers: what the desktop libraries keep until the process ends is not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer calls this function by its fixed name and reads one pattern per line. A pattern
  // matches as a substring of a function, source file or module name on the allocation's stack, so
  // "leak:libpango" covers libpangocairo too, while "leak:libgtk-3.so" names one library.
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\nleak:libgtk-3.so\n"
         "leak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libayatana\nleak:libdbusmenu\nleak:libpango\nleak:libharfbuzz\nleak:libcairo\n";
}

namespace velquarin_desktop_lib::platform {
namespace {

namespace fs = std::filesystem;

// Pages of the test, compressed as the build compresses the program's own.
class TestAssets {
 public:
  void add(std::string path, const std::string& text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // size goes into the encoder as the room in out and comes back as the number of bytes written,
    // so the resize below cuts off the unused tail. The asset keeps text.size() as well, the
    // length before compression.
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    stored_.push_back({std::move(path), std::move(out), text.size()});
  }
  // Sorts by path and rebuilds the table on each call, so "/probe.html" comes before "/probe.js"
  // whatever the order of the add() calls. The span points into table_: this object must outlive
  // its use, and another call to table() invalidates an earlier span.
  std::span<const assets::EmbeddedAsset> table() {
    std::sort(stored_.begin(), stored_.end(), [](auto& a, auto& b) { return a.path < b.path; });
    table_.clear();
    for (auto& s : stored_) table_.push_back({s.path, s.bytes, s.size});
    return table_;
  }

 private:
  struct Stored {
    std::string path;
    std::vector<unsigned char> bytes;
    std::size_t size;
  };
  // Owns the paths and compressed bytes from which table_ is built; an add() after table() does
  // not show up until table() is called again.
  std::vector<Stored> stored_;
  std::vector<assets::EmbeddedAsset> table_;
};

// The inline script comes before probe.js, so its flag would already be set when the probe looks.
// The probe reporting "inline blocked" therefore means that the policy stopped it, not that it was
// late.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script>window.__inline_ran = true;</script>
<script src="/probe.js"></script></head><body><p>probe</p></body></html>)";

// Makes one call for each payload kind (an object, a byte array, nothing), then the calls that
// should fail. settle() turns a rejection into text as well, so one refused call does not end the
// probe. The channel callback is registered before the subscribe call and reports by itself once a
// body with "end" arrives, so a page whose subscription is refused sends two reports and not
// three.
constexpr const char* kProbe = R"((async () => {
  const ipc = window.__ZELMO_INTERNALS__;
  const report = (text) => window.webkit.messageHandlers.vq_internal.postMessage("answer\n" + text);
  const settle = async (answer) => {
    try { return "ok " + JSON.stringify(await answer); } catch (e) { return "rejected " + JSON.stringify(e); }
  };
  const out = ["keys " + Object.keys(ipc).join(",")];
  out.push("value " + await settle(ipc.invoke("check_for_updates", {n: 1})));
  out.push("raw " + await settle(ipc.invoke("open_logs", new Uint8Array([1, 2, 255]))));
  out.push("none " + await settle(ipc.invoke("copy_server_url")));
  out.push("text " + await settle(ipc.invoke("dashboard_get_state")));
  out.push("unhandled " + await settle(ipc.invoke("start_server")));
  out.push("unknown " + await settle(ipc.invoke("format_disk")));
  out.push("inline " + (window.__inline_ran ? "ran" : "blocked"));
  out.push("eval " + (() => { try { return eval("1") === 1 ? "ran" : "?"; } catch (e) { return "blocked"; } })());
  const bodies = [];
  const id = ipc.transformCallback((body) => {
    bodies.push(JSON.stringify(body));
    if (body.end) report("channel " + bodies.join(" "));
  });
  out.push("subscribe " + await settle(ipc.invoke("dashboard_subscribe", {channel: "__CHANNEL__:" + id})));
  // In two reports: the shell logs at most a few hundred bytes of each.
  report(out.slice(0, 5).join("; "));
  report(out.slice(5).join("; "));
})();
)";

// What the shell logs when a page reports an answer, and how long a page may take to report.
constexpr std::string_view kAnswered = "the page received a command answer";
// One minute. A watcher whose wait runs out still ends the loop, so a page that stays silent shows
// up as a failed expectation and not as a hanging test.
constexpr std::chrono::milliseconds kPatience{60'000};

// The display and the runtime directory belong to the suite and their variables are set before the
// first test, because GTK takes DISPLAY when it initialises in this process. logs_ belongs to the
// single test, as GoogleTest builds a new fixture for each, so reports() does not see an earlier
// test's pages.
class GtkShellTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = std::make_unique<vq_test::VirtualDisplay>();
    // No variable is set without a display. The reason is left to SetUp(), which compares the
    // display's error before each test.
    if (display_->display().empty()) return;
    runtime_dir_ = std::make_unique<vq_test::TempDir>();
    // The XDG base directory specification asks for a runtime directory that its owner alone can
    // access. fs::permissions replaces the mode by default, so this sets exactly 0700.
    fs::permissions(runtime_dir_->path(), fs::perms::owner_all);
    ::setenv("DISPLAY", display_->display().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir_->path().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  static void TearDownTestSuite() {
    display_.reset();
    runtime_dir_.reset();
  }
  // The machine's setup installs Xvfb: a display that cannot be had is a failure, not a reason to skip.
  void SetUp() override { ASSERT_EQ(display_->error(), ""); }

  // The answers the pages reported, by window.
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    // Keeps the order of the log. Answer events are expected to carry both fields; window "other"
    // with answer "x" becomes "other: x".
    for (const auto& e : logs_.events())
      if (e.message == kAnswered) out.push_back(*e.field("window") + ": " + *e.field("answer"));
    return out;
  }

  static std::unique_ptr<vq_test::VirtualDisplay> display_;
  static std::unique_ptr<vq_test::TempDir> runtime_dir_;
  vq_test::LogCapture logs_;
};

std::unique_ptr<vq_test::VirtualDisplay> GtkShellTest::display_;
std::unique_ptr<vq_test::TempDir> GtkShellTest::runtime_dir_;

// Two windows load the same page, and the policy admits the commands for the label "dashboard"
// alone. The pages' answers come back through the log, which a watcher thread reads to decide when
// to end the loop; the expectations are checked after run() has returned.
TEST_F(GtkShellTest, PagesInvokeThroughTheirIpcObjectAndHearTheirChannelsUnderThePolicy) {
  TestAssets pages;
  pages.add("/probe.html", kPage);
  pages.add("/probe.js", kProbe);
  AppConfig config;
  config.context = app_context(pages.table());
  std::mutex mutex;
  std::vector<std::string> invoked;
  std::vector<std::thread> senders;
  // The handler's contract: true means that the resolver has been or will be used, false that the
  // command is unknown here. The page then gets "the command start_server was not found", a
  // different rejection from the policy's "is not allowed", which is given without calling the
  // handler.
  config.invoke = [&](Invocation call) {
    {
      std::lock_guard lock(mutex);
      invoked.push_back(call.webview + "/" + call.window.value_or("-") + " " + call.name);
    }
    if (call.name == "dashboard_subscribe") {
      // The page sends "__CHANNEL__:" followed by the id transformCallback() gave it. A payload
      // without that key, with a value that is no string or with a malformed reference leaves id
      // empty.
      const auto* reference = call.payload.json.find("channel");
      auto id = reference && reference->if_string() ? channel_reference(*reference->if_string()) : std::nullopt;
      if (!id) return false;
      // From another thread, as the core sends its notifications; the channel's end follows its drop.
      std::shared_ptr<Channel> channel = call.open_channel(*id);
      std::lock_guard lock(mutex);
      // Both this thread and the handler hold the channel, and the later of the two to let go ends
      // it. The page sees the end as a message of its own: the state arrives with index 0, the end
      // with index 1. Sending may overtake the answer to the subscribe call, which is harmless
      // since the page's callback is already registered.
      senders.emplace_back([channel]() mutable {
        channel->send("{\"kind\":\"state\",\"seq\":0}");
        channel.reset();
      });
      call.resolver.resolve_value("null");
      return true;
    }
    switch (call.payload.kind) {
      case Payload::Kind::json:
        // resolve_value() takes JSON text, so the payload {"n":1} reaches the page as the object
        // {"echo":{"n":1}}, not as a string.
        call.resolver.resolve_value("{\"echo\":" + desktop_core::json::to_compact(call.payload.json).value() + "}");
        break;
      case Payload::Kind::raw:
        // The probe sends the bytes 1, 2 and 255, which gives "3 bytes, last 255". The last value
        // shows that a byte above 127 comes through unsigned; back() needs at least one byte,
        // which the probe supplies.
        call.resolver.resolve_text(std::to_string(call.payload.bytes.size()) + " bytes, last " +
                                    std::to_string(call.payload.bytes.back()));
        break;
      case Payload::Kind::none:
        if (call.name == "start_server") return false;
        if (call.name == "dashboard_get_state") {
          // Looks like JSON but goes out as text: the page must receive the string itself, which
          // is why the expected report shows it quoted and with its inner quotes escaped.
          call.resolver.resolve_text("{\"ok\":false}");
        } else {
          // reject() takes JSON text like resolve_value(), hence the quotes inside the literal.
          call.resolver.reject("\"no payload\"");
        }
        break;
    }
    return true;
  };
  config.setup = [&](Shell& shell) {
    WindowSpec dashboard;
    dashboard.label = "dashboard";
    dashboard.path = "/probe.html";
    // A copy that differs in its label alone, so whatever the two windows answer differently comes
    // from the policy on the label and not from the page.
    WindowSpec other = dashboard;
    other.label = "other";
    EXPECT_TRUE(shell.create_window(dashboard));
    EXPECT_TRUE(shell.create_window(other));
    EXPECT_FALSE(shell.create_window(other));  // one window per label
  };
  auto built = gtk::factory()(std::move(config));
  ASSERT_TRUE(built) << built.error();
  auto& shell = **built;

  // The wait has to be off this thread, because the pages load and report only while run() is
  // turning the loop here.
  std::thread watcher([&] {
    // Both pages' summaries and the dashboard's channel, or the bound.
    logs_.wait_for(
        [](const std::vector<vq_test::CapturedEvent>& events) {
          // Five reports are due: two from each page and one from the dashboard's channel.
          // "inline" stands in the second half of a page's summary, which is posted after the
          // first, so two such reports mean that all four halves are in.
          int channel = 0, summary = 0;
          for (const auto& e : events) {
            if (e.message != kAnswered) continue;
            const std::string answer = e.field("answer").value_or("");
            channel += answer.starts_with("channel");
            summary += answer.find("inline") != std::string::npos;
          }
          return channel >= 1 && summary >= 2;
        },
        kPatience);
    shell.exit(0);
  });
  int code = shell.run([](RunEvent&) {});
  // The watcher and the senders refer to locals of this test, so they are joined before anything
  // is checked. The loop has ended by then and no handler call adds another sender.
  watcher.join();
  for (auto& t : senders) t.join();
  EXPECT_EQ(code, 0);

  // Builds the policy's refusal as the probe prints it, with the quotes that JSON.stringify puts
  // around the string: other("open_logs") gives: rejected "the command open_logs is not allowed on
  // the web view other".
  auto other = [](const std::string& name) {
    return "rejected \"the command " + name + " is not allowed on the web view other\"";
  };
  // Unordered, because the two pages and the sending thread run side by side and their reports may
  // interleave in the log.
  EXPECT_THAT(
      reports(),
      testing::UnorderedElementsAre(
          "dashboard: keys invoke,transformCallback,unregisterCallback; value ok {\"echo\":{\"n\":1}}; "
          "raw ok \"3 bytes, last 255\"; none rejected \"no payload\"; text ok \"{\\\"ok\\\":false}\"",
          "dashboard: unhandled rejected \"the command start_server was not found\"; "
          "unknown rejected \"the command format_disk is not allowed on the web view dashboard\"; inline blocked; "
          "eval blocked; subscribe ok null",
          "other: keys invoke,transformCallback,unregisterCallback; value " + other("check_for_updates") +
              "; raw " + other("open_logs") + "; none " + other("copy_server_url") + "; text " +
              other("dashboard_get_state"),
          "other: unhandled " + other("start_server") + "; unknown " + other("format_disk") +
              "; inline blocked; eval blocked; subscribe " + other("dashboard_subscribe"),
          "dashboard: channel {\"message\":{\"kind\":\"state\",\"seq\":0},\"index\":0} "
          "{\"end\":true,\"index\":1}"));
  std::lock_guard lock(mutex);
  // The handler saw only what the table admits, from the web view that may invoke it.
  EXPECT_THAT(invoked, testing::UnorderedElementsAre(
                           "dashboard/dashboard check_for_updates", "dashboard/dashboard open_logs",
                           "dashboard/dashboard copy_server_url", "dashboard/dashboard dashboard_get_state",
                           "dashboard/dashboard start_server", "dashboard/dashboard dashboard_subscribe"));
  EXPECT_FALSE(shell.post([] {}));  // the loop is gone
}

constexpr const char* kBoundsPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/bounds.js"></script></head><body></body></html>)";

// Calls the engine hands over whole but the shell must refuse, each of which must still settle; a NUL in a payload
// (which the bootstrap's JSON never holds) posted straight to the handler; and a report far over what the log takes.
constexpr const char* kBounds = R"((async () => {
  const ipc = window.__ZELMO_INTERNALS__;
  const report = (text) => window.webkit.messageHandlers.vq_internal.postMessage("answer\n" + text);
  const settle = async (answer) => {
    try { return "ok " + JSON.stringify(await answer); } catch (e) { return "rejected " + JSON.stringify(e); }
  };
  const out = [];
  out.push("large " + await settle(ipc.invoke("check_for_updates", "x".repeat(1 << 20))));
  out.push("nul " + await settle(ipc.invoke("dashboard_get_state\u0000x")));
  out.push("surrogate " + await settle(ipc.invoke("dashboard_get_state\ud800x")));
  out.push("whole " + await settle(ipc.invoke("dashboard_get_state")));
  window.webkit.messageHandlers.vq_ipc.postMessage("77\nj\n\"\u0000\"\ncheck_for_updates");
  report(out.join("; "));
  for (let i = 0; i < 3; i++) report("long " + "y".repeat(1 << 20));
})();
)";

// Hands every event to the subscriber in place (the capture) and to the program's own log, until it goes.
class Tee {
 public:
  // Reads the current subscriber before replacing it, so the fixture's capture must already be
  // installed. The initialiser order matters: the other way round the Tee would save itself and
  // the destructor could not put the capture back.
  explicit Tee(std::shared_ptr<desktop_core::log::Subscriber> program)
      : capture_(desktop_core::log::current_subscriber()) {
    desktop_core::log::replace_subscriber(std::make_shared<Both>(capture_, std::move(program)));
  }
  ~Tee() { desktop_core::log::replace_subscriber(capture_); }
  // A copy would restore the capture a second time, at a moment nobody expects.
  Tee(const Tee&) = delete;
  Tee& operator=(const Tee&) = delete;

 private:
  struct Both final : desktop_core::log::Subscriber {
    Both(std::shared_ptr<Subscriber> a, std::shared_ptr<Subscriber> b) : a(std::move(a)), b(std::move(b)) {}
    void on_event(const desktop_core::log::Event& event) override {
      // The capture gets the event first and on the logging thread, so it sees every event
      // whatever the second subscriber holds back.
      a->on_event(event);
      b->on_event(event);
    }
    std::shared_ptr<Subscriber> a, b;
  };
  std::shared_ptr<desktop_core::log::Subscriber> capture_;
};

// Four messages are refused: the large one, the two with a NUL and the one with a lone surrogate.
// The first three are invocations and must reject in the page instead of staying pending; the
// fourth is posted by hand, so no promise waits for it. The same events are then checked twice,
// complete in the capture and thinned out in the program's log.
TEST_F(GtkShellTest, AMessageOverTheLimitOrWithANulIsRefusedAndItsCallSettles) {
  TestAssets pages;
  pages.add("/bounds.html", kBoundsPage);
  pages.add("/bounds.js", kBounds);
  AppConfig config;
  config.context = app_context(pages.table());
  std::vector<std::string> invoked;  // on the loop's thread
  config.invoke = [&](Invocation call) {
    invoked.push_back(call.name);
    call.resolver.resolve_value("null");
    return true;
  };
  config.setup = [](Shell& shell) {
    WindowSpec spec;
    spec.label = "dashboard";
    spec.path = "/bounds.html";
    EXPECT_TRUE(shell.create_window(spec));
  };
  // The program's own log behind the capture, with its repeat gate.
  auto written = std::make_shared<logging::testing_fakes::LinesSink::Lines>();
  auto writer = std::make_shared<logging::LogWriter>(std::make_unique<logging::testing_fakes::LinesSink>(written));
  auto clock = std::make_shared<logging::testing_fakes::ManualClock>();
  auto gate = std::make_shared<logging::RepeatGate>(writer, clock);
  // Held in an optional so that it can end before the test does, and built in place because a Tee
  // can be neither copied nor moved.
  std::optional<Tee> tee(std::in_place, logging::build_subscriber_layers(writer, gate, clock));
  auto built = gtk::factory()(std::move(config));
  ASSERT_TRUE(built) << built.error();
  auto& shell = **built;
  std::thread watcher([&] {
    logs_.wait_for(
        [](const std::vector<vq_test::CapturedEvent>& events) {
          // The three long reports are the last things the page posts, so once they are in, the
          // refusals and the summary before them have been logged too.
          return std::count_if(events.begin(), events.end(), [](const auto& e) {
                   return e.message == kAnswered && e.field("answer").value_or("").starts_with("long");
                 }) == 3;
        },
        kPatience);
    shell.exit(0);
  });
  EXPECT_EQ(shell.run([](RunEvent&) {}), 0);
  watcher.join();
  // The program's log is taken off first and flushed second: no later event can then reach the
  // gate through the Tee, and the snapshot below holds the final counts.
  tee.reset();
  gate->flush();

  // The log takes 512 bytes of an answer: the five of "long " and 507 times the letter y. The page
  // sent 1048576 of that letter, hence cut=true below.
  const std::string excerpt = "long " + std::string(512 - 5, 'y');
  // Ordered this time, as a single page posts them one after another. The large call carries
  // 1048576 characters, and its quotes and the lines around it push the message over the limit of
  // the same number.
  EXPECT_THAT(reports(), testing::ElementsAre(
                             "dashboard: large rejected \"the page message is over 1048576 bytes\"; "
                             "nul rejected \"the page message holds a NUL character\"; "
                             "surrogate rejected \"the page message is not well-formed text\"; whole ok null",
                             "dashboard: " + excerpt, "dashboard: " + excerpt, "dashboard: " + excerpt));
  EXPECT_EQ(logs_.count("WARN velquarin_desktop_lib::platform::gtk: the page received a command answer "
                        "window=dashboard answer=" + excerpt + " cut=true"),
            3u);
  // In the program's log a page's reports, and its refused calls, are repeated lines like any other: the first of
  // each is written, the rest counted.
  const auto lines = written->snapshot();
  const auto written_with = [&](std::string_view text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  // Four answers were logged, the summary and three long ones, so one is written and 3 are
  // counted. The refusals come to four as well, again one written and 3 counted.
  EXPECT_EQ(written_with("the page received a command answer"), 1) << testing::PrintToString(lines);
  EXPECT_EQ(written_with("a page message was refused"), 1) << testing::PrintToString(lines);
  EXPECT_EQ(written_with("velquarin_desktop_lib::platform::gtk: 3 repeated events of this call site were not written"),
            1)
      << testing::PrintToString(lines);
  // The colon right after "platform" keeps this apart from the line of platform::gtk above, which
  // also counts 3.
  EXPECT_EQ(written_with("velquarin_desktop_lib::platform: 3 repeated events of this call site were not written"), 1)
      << testing::PrintToString(lines);
  const auto refused = [&](std::string_view fault) {
    return logs_.count("WARN velquarin_desktop_lib::platform: a page message was refused webview=dashboard fault=" +
                       std::string(fault));
  };
  EXPECT_EQ(refused("too_large"), 1u);
  // One from the invoked name with a NUL in it and one from the message posted straight to the
  // handler.
  EXPECT_EQ(refused("nul"), 2u);
  EXPECT_EQ(refused("not_text"), 1u);
  // A single entry, from the "whole" call. Had a name been cut at its NUL or its surrogate,
  // "dashboard_get_state" would stand here more than once.
  EXPECT_THAT(invoked, testing::ElementsAre("dashboard_get_state"));
}

constexpr const char* kLeavePage = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/leave.js"></script></head><body></body></html>)";

// The report is put on a timer before the page tries to leave. If the navigation went through,
// this page would be gone 300 ms later and could not report its own address.
constexpr const char* kLeave = R"((() => {
  const opened = window.open("https://example.com/");
  setTimeout(() => {
    window.webkit.messageHandlers.vq_internal.postMessage(
        "answer\nstill " + location.href + " opened " + (opened ? "a window" : "nothing"));
  }, 300);
  location.href = "https://example.com/";
})();
)";

TEST_F(GtkShellTest, PagesNeverLeaveTheAppNorOpenWindows) {
  TestAssets pages;
  pages.add("/leave.html", kLeavePage);
  pages.add("/leave.js", kLeave);
  AppConfig config;
  config.context = app_context(pages.table());
  config.setup = [](Shell& shell) {
    WindowSpec spec;
    spec.label = "dashboard";
    spec.path = "/leave.html";
    shell.create_window(spec);
    EXPECT_FALSE(shell.tray_backend().has_icon("velquarin"));
  };
  auto built = gtk::factory()(std::move(config));
  ASSERT_TRUE(built) << built.error();
  auto& shell = **built;
  std::thread watcher([&] {
    logs_.wait_for(
        [](const std::vector<vq_test::CapturedEvent>& events) {
          return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.message == kAnswered; });
        },
        kPatience);
    // A code other than 0, to show that run() returns what exit() was given and not a default.
    shell.exit(7);
  });
  EXPECT_EQ(shell.run([](RunEvent&) {}), 7);
  watcher.join();
  EXPECT_THAT(reports(), testing::ElementsAre("dashboard: still velquarin://localhost/leave.html opened nothing"));
  EXPECT_TRUE(logs_.contains("INFO velquarin_desktop_lib::platform::gtk: a navigation away from the app was refused"));
  std::optional<MessageResult> answered;
  shell.show_message({"t", "x"}, [&](MessageResult result) { answered = std::move(result); });
  EXPECT_EQ(answered, MessageResult::of(MessageResult::Kind::not_shown));  // no loop any more: answered at once
}

// Each change of GTK's dark preference reloads the whole theme on the loop (seconds under the sanitizers): the
// shell changes it only when the theme asked for is not the one in force, so a stored "system" at the start costs
// nothing.
TEST_F(GtkShellTest, AThemeTouchesGtksSettingOnlyWhenItChangesWhatIsInForce) {
  // One call of set_theme() and what must hold right after it; changes is a running total, not the
  // number for this step.
  struct Step {
    NativeTheme theme;
    int changes;  // notifications of the setting so far
    bool dark;    // the setting afterwards
  };
  // From light to system the setting reads false before and after, yet the count goes from 2 to 3:
  // the shell tells the two themes apart, and a notification need not mean a new value. Asking for
  // the same theme twice leaves the count alone.
  const std::vector<Step> steps = {
      {NativeTheme::system, 0, false}, {NativeTheme::dark, 1, true},    {NativeTheme::dark, 1, true},
      {NativeTheme::light, 2, false},  {NativeTheme::system, 3, false}, {NativeTheme::system, 3, false},
  };
  AppConfig config;
  config.context = app_context({});
  config.setup = [&steps](Shell& shell) {
    GtkSettings* settings = gtk_settings_get_default();
    ASSERT_NE(settings, nullptr);
    // The signal handler writes to this local through its pointer, so it has to be disconnected
    // before setup returns; a later notification would otherwise write into a dead stack frame.
    int changes = 0;
    const gulong handler = g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                                            G_CALLBACK(+[](GObject*, GParamSpec*, gpointer count) {
                                              ++*static_cast<int*>(count);
                                            }),
                                            &changes);
    for (const Step& step : steps) {
      shell.set_theme(step.theme);
      // g_object_get() writes a gboolean, which is an int, through the pointer; a C++ bool would
      // be too small for it.
      gboolean dark = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
      EXPECT_EQ(changes, step.changes) << "after theme " << static_cast<int>(step.theme);
      EXPECT_EQ(dark == TRUE, step.dark) << "after theme " << static_cast<int>(step.theme);
    }
    g_signal_handler_disconnect(settings, handler);
    shell.exit(0);
  };
  auto built = gtk::factory()(std::move(config));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((**built).run([](RunEvent&) {}), 0);
}

// The message dialogs GTK shows, with their texts.
std::vector<std::pair<GtkWidget*, std::string>> message_dialogs() {
  std::vector<std::pair<GtkWidget*, std::string>> found;
  // The caller owns the list but not the widgets in it, and no reference is taken on them. The
  // returned pointers hold only until a dialog is destroyed, so callers should use them at once
  // and not keep them across turns of the loop.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    auto* widget = GTK_WIDGET(it->data);
    if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
    gchar* text = nullptr;
    // Hands out a copy that must be freed; a dialog without a text is listed with an empty one.
    g_object_get(widget, "text", &text, nullptr);
    found.emplace_back(widget, text != nullptr ? text : "");
    g_free(text);
  }
  g_list_free(toplevels);
  return found;
}

// The confirmation through the core's dialog port is a warning dialog with the two labels as given, answered here
// by a click on its second button; a dialog still up when the loop ends was not shown.
TEST_F(GtkShellTest, ABlockingDialogWaitsForItsButtonAndOneStillUpWhenTheLoopEndsWasNotShown) {
  // State of the polling callback, touched on the loop's thread while the loop runs. The phase
  // goes from 0 (waiting for the confirmation) to 1 (waiting for the second message) to 2 (exit
  // asked for), so a later tick cannot handle the same dialog twice.
  struct Loop {
    Shell* shell = nullptr;
    int phase = 0;
    std::vector<std::string> texts;
  } loop;
  const auto slot = std::make_shared<wiring::ShellSlot>();
  bool confirmed = false;
  std::optional<MessageResult> second;
  std::thread asker;
  AppConfig config;
  config.context = app_context({});
  // The asking thread starts once the loop's shell is in the slot: asked before, a dialog has no loop to show on.
  config.setup = [&](Shell& shell) {
    slot->set(&shell);
    // Both questions block until they are answered, and the answer comes from the loop, so asking
    // on the loop's own thread would stall it. The second is asked after the first has returned,
    // which fixes the order of the texts.
    asker = std::thread([&] {
      dialog::NativeDialogs dialogs(std::make_shared<dialog::LoopDialogs>(slot),
                                    std::make_shared<dock::DockPresence>());
      confirmed = dialogs.confirm("Velquarin", "Remove the old version?", "Keep", "Remove_it");
      second = dialog::show_message_blocking(*slot, {"Velquarin", "Still there?"});
    });
  };
  auto built = gtk::factory()(std::move(config));
  ASSERT_TRUE(built) << built.error();
  loop.shell = built->get();
  // Polls every 10 ms on the loop's thread, where GTK may be called. GLib takes a plain function
  // pointer, so the lambda captures nothing and gets its state through the data pointer.
  const guint answering = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* l = static_cast<Loop*>(data);
        for (const auto& [widget, text] : message_dialogs()) {
          if (l->phase == 0 && text == "Remove the old version?") {
            GtkMessageType type = GTK_MESSAGE_OTHER;
            g_object_get(widget, "message-type", &type, nullptr);
            // The buttons are looked up by their response numbers, 1 for "Keep" and 2 for
            // "Remove_it". What is missing or of another kind is written as "-" or "?", so the
            // comparison of the texts at the end shows it.
            GtkWidget* second = gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), 2);
            // Shown as given: an underscore is no mnemonic.
            const char* label = second != nullptr && !gtk_button_get_use_underline(GTK_BUTTON(second))
                                    ? gtk_button_get_label(GTK_BUTTON(second))
                                    : nullptr;
            GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), 1);
            const char* first_label = first != nullptr ? gtk_button_get_label(GTK_BUTTON(first)) : nullptr;
            l->texts.push_back(text + (type == GTK_MESSAGE_WARNING ? " warning " : " ? ") +
                               (first_label ? first_label : "-") + "/" + (label ? label : "-"));
            // Set before the click, because gtk_button_clicked() runs the button's handlers at
            // once. The callback returns right after it, since the widgets still in the list may
            // no longer exist.
            l->phase = 1;
            if (second != nullptr) gtk_button_clicked(GTK_BUTTON(second));
            return G_SOURCE_CONTINUE;
          }
          if (l->phase == 1 && text == "Still there?") {
            l->texts.push_back(text);
            l->phase = 2;
            l->shell->exit(0);
            return G_SOURCE_CONTINUE;
          }
        }
        return G_SOURCE_CONTINUE;
      },
      &loop);
  // A bound for a dialog that never comes up.
  const guint bound = g_timeout_add_seconds(
      60, [](gpointer data) -> gboolean { static_cast<Loop*>(data)->shell->exit(1); return G_SOURCE_REMOVE; }, &loop);
  const int code = (*built)->run([&](RunEvent& ev) {
    if (ev.kind == RunEvent::Kind::exit) slot->clear();  // as the program's loop does at its end
  });
  // confirmed and second are written by the asking thread, so they may be read only after this
  // join. The thread does not exist if setup did not get to start it.
  if (asker.joinable()) asker.join();
  // The callback asks to be kept on every path, so its source is still there and points at the
  // local loop; it has to go before the test returns.
  g_source_remove(answering);
  // Exit code 1 comes from the bound alone, which removes its own source when it fires; removing
  // it again would make GLib complain.
  if (code != 1) g_source_remove(bound);
  // GTK itself holds on to toplevel windows, so a dialog left up would still be listed in a later
  // test.
  for (const auto& [widget, text] : message_dialogs()) gtk_widget_destroy(widget);
  EXPECT_EQ(code, 0);
  EXPECT_THAT(loop.texts, testing::ElementsAre("Remove the old version? warning Keep/Remove_it", "Still there?"));
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(second, MessageResult::of(MessageResult::Kind::not_shown));
}

}  // namespace
}  // namespace velquarin_desktop_lib::platform

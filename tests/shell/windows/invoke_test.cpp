// Page commands from the dashboard's page through the headless shell to a fake core host: exact names, arguments,
// guards, the subscription and the answers, each command run on a runtime the test drives by hand.

#include "shell/invoke_handler.hpp"

#include <set>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "shell/platform/headless/headless_shell.hpp"
#include "shell/windows/commands/guards.hpp"
#include "tests/support/clipboard_fakes.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace velquarin_desktop_lib::windows::commands {
namespace {

namespace asio = boost::asio;
namespace json = desktop_core::json;
namespace ui = desktop_core::ui;
namespace win = desktop_core::app::windows;
using platform::Payload;
using platform::headless::HeadlessShell;
using testing::ElementsAre;
using Kind = platform::WindowEvent::Kind;

// Records each operation as "<name>[ <arguments as JSON>]"; a name in `panics` throws instead of answering.
class FakeCoreHost final : public CoreHost {
 public:
  // The base gets a null pointer, so there is no real core behind it; the tests rely on the
  // overrides below.
  FakeCoreHost() : CoreHost(nullptr) {}

  std::string dashboard_state_text() const override {
    called("dashboard_state_text");
    // The hook is emptied before it runs, so a build started from inside it would not run it a
    // second time. The call is already recorded at this point.
    if (during_build) std::exchange(during_build, nullptr)();
    return "{\"s\":1}";
  }
  asio::awaitable<win::SettingOutcome> set_setting(json::Value key, json::Value value) const override {
    // Both arguments are written as compact JSON, so a missing one is visible as null, as in
    // "set_setting null null".
    called("set_setting " + json::to_compact(key).value() + " " + json::to_compact(value).value());
    co_return setting;
  }
  // The three server operations share server(), which records the name, throws if the name is in
  // panics, and otherwise returns server_outcome. The throw happens inside the coroutine, so it
  // reaches whoever awaits it.
  asio::awaitable<ui::ServerOutcome> start_server() const override { co_return server("start_server"); }
  asio::awaitable<ui::ServerOutcome> stop_server() const override { co_return server("stop_server"); }
  asio::awaitable<ui::ServerOutcome> restart_server() const override { co_return server("restart_server"); }
  // The opener interval of the core: one accepted opener per second of the test's clock.
  bool check_opener_interval() const override {
    // The question is recorded even when the answer is no. A refused opener leaves last_opener
    // alone, so the second is counted from the last accepted one: accepted at 1 s, refused at 1.5
    // s, accepted again at 2 s.
    called("check_opener_interval");
    const auto now = clock->now();
    if (last_opener && now - *last_opener < std::chrono::seconds(1)) return false;
    last_opener = now;
    return true;
  }
  bool is_closing() const override {
    called("is_closing");
    return closing;
  }
  std::string diagnostics_text(const win::ShellFacts& facts) const override {
    // A version that is absent is written as "-", which keeps the number of words in the recorded
    // call fixed.
    called("diagnostics_text " + facts.os_release + " " + facts.arch + " " + facts.shell_version.value_or("-") + " " +
           facts.webview_version.value_or("-") + " " + std::to_string(facts.generated_at));
    return "diagnostics of " + facts.os_release;
  }
  // Admits the texts of example.com only, as a link rule would.
  asio::awaitable<ui::CommandOutcome> open_dashboard_link(json::Value link) const override {
    called("open_dashboard_link " + json::to_compact(link).value());
    const std::string* text = link.if_string();
    co_return ui::CommandOutcome{text && text->starts_with("https://example.com/"), std::nullopt};
  }
  asio::awaitable<ui::UsageAnswer> fetch_stt_usage() const override {
    called("fetch_stt_usage");
    co_return ui::UsageAnswer::unauthorized();
  }
  asio::awaitable<ui::CommandOutcome> check_for_updates() const override {
    called("check_for_updates");
    co_return ui::CommandOutcome{true, std::nullopt};
  }
  asio::awaitable<ui::CommandOutcome> install_update() const override {
    called("install_update");
    co_return ui::CommandOutcome{true, std::nullopt};
  }

  std::vector<std::string> calls() const {
    // A copy is returned under the lock, because calls may be recorded on a pool thread while the
    // test thread reads.
    std::lock_guard guard(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    calls_.clear();
  }
  // Holds operation names without arguments; called() compares them with the first word of the
  // recorded call.
  std::set<std::string> panics;
  win::SettingOutcome setting{true, true};
  ui::ServerOutcome server_outcome{true, false, std::nullopt};
  std::atomic<bool> closing = false;
  // Must be set before check_opener_interval() is used, which reads the time from it without a
  // test for null.
  std::shared_ptr<desktop_core::rt::VirtualClock> clock;
  // Runs once inside the next state build, on the build's thread.
  mutable std::function<void()> during_build;

 private:
  mutable std::optional<desktop_core::rt::Instant> last_opener;
  void called(std::string call) const {
    // The name ends at the first space. Without one, find() gives npos and substr() takes the
    // whole text, so "start_server" is its own name.
    const std::string name = call.substr(0, call.find(' '));
    {
      std::lock_guard guard(mutex_);
      // The call is recorded before the throw below, so an operation that panics still counts as
      // asked. The inner block releases the mutex before that throw.
      calls_.push_back(std::move(call));
    }
    if (panics.contains(name)) throw std::runtime_error("the core blew up");
  }
  ui::ServerOutcome server(std::string name) const {
    called(std::move(name));
    return server_outcome;
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

// "resolve <json>" or "reject <json>".
std::string shown(const std::optional<platform::Answer>& answer) {
  // An answer that has not come yet gets its own text, so a command that hangs fails a comparison
  // instead of reading an empty optional.
  if (!answer) return "(pending)";
  return (answer->ok ? "resolve " : "reject ") + answer->json;
}

// Bytes instead of JSON: a payload in which no argument can be looked up by name.
Payload raw() {
  Payload p;
  p.kind = Payload::Kind::raw;
  p.bytes = {1, 2};
  return p;
}

// value() throws when the text cannot be decoded, so a mistyped payload in a test stops that test
// at once.
Payload json_payload(std::string_view text) { return platform::decode_payload('j', text).value(); }

constexpr std::string_view kOtherWindow = "DEBUG velquarin_desktop_lib::windows::commands: a dashboard command from "
                                          "another window was refused";
constexpr std::string_view kNoFocus = "DEBUG velquarin_desktop_lib::windows::commands: a dashboard command without "
                                      "the window's focus was refused";

// The same refusal in two shapes: an object for most commands, and a JSON string holding that
// object's text for the server commands. A page has to parse the second one once more.
const std::string kRefused = "resolve {\"ok\":false}";
const std::string kRefusedText = "resolve \"{\\\"ok\\\":false}\"";
const std::string kAccepted = "resolve {\"ok\":true}";

// The wall clock of the stamp.
class FixedWall final : public desktop_core::store::config_store::WallClock {
 public:
  // The fixed stamp comes back as the last word of the recorded diagnostics_text call.
  std::uint64_t now_ms() const override { return 1234; }
};

// Every guarded command with a payload it takes.
struct Guarded {
  const char* name;
  // A null pointer stands for a call without any payload, which is not the same as a JSON null.
  const char* payload;
  bool focus;                // F rather than W
  std::string refused;       // its refusal
  std::string admitted;      // its answer once admitted
  std::vector<std::string> calls;  // what it asks of the core
};
// One row per command, shared by the tests before and after the core serves. The calls are listed
// in order: copy_diagnostics asks is_closing first and then for the text. For open_logs the core
// is asked about the interval alone, because the folder itself is opened through LogsDirOpener.
const std::vector<Guarded>& guarded() {
  static const std::vector<Guarded> table = {
      {"dashboard_get_state", nullptr, false, "resolve \"null\"", "resolve \"{\\\"s\\\":1}\"",
       {"dashboard_state_text"}},
      {"dashboard_set_setting", "{\"key\":\"theme\",\"value\":\"dark\"}", false, kRefused,
       "resolve {\"ok\":true}", {"set_setting \"theme\" \"dark\""}},
      {"check_for_updates", nullptr, false, kRefused, "resolve {\"ok\":true}", {"check_for_updates"}},
      {"install_update", nullptr, true, kRefused, "resolve {\"ok\":true}", {"install_update"}},
      {"dashboard_fetch_stt_usage", nullptr, false, "resolve null", "resolve {\"status\":\"unauthorized\"}",
       {"fetch_stt_usage"}},
      {"open_logs", nullptr, true, kRefused, kAccepted, {"check_opener_interval"}},
      {"open_external", "{\"url\":\"https://example.com/\"}", true, kRefused, "resolve {\"ok\":true}",
       {"open_dashboard_link \"https://example.com/\""}},
      {"copy_server_url", nullptr, true, kRefused, kAccepted, {"is_closing"}},
      {"copy_diagnostics", nullptr, true, kRefused, kAccepted,
       {"is_closing", "diagnostics_text unknown x64 2.12.4 2.40.1 1234"}},
      {"start_server", nullptr, false, kRefusedText, "resolve \"{\\\"ok\\\":true}\"", {"start_server"}},
      {"stop_server", nullptr, true, kRefusedText, "resolve \"{\\\"ok\\\":true}\"", {"stop_server"}},
      {"restart_server", nullptr, true, kRefusedText, "resolve \"{\\\"ok\\\":true}\"", {"restart_server"}},
  };
  return table;
}

// Drives a command through the whole path: the shell checks the name and the web view,
// invoke_handler reads the arguments and starts the command on io_, the guards decide, and the
// fake host or a port answers. Nothing on io_ moves until a test drives it, and time stands still
// until clock_ is advanced, so each answer can be repeated exactly.
class InvokeFixture : public testing::Test {
 protected:
  // With false the managed state holds no WindowCommands, which is the case the commands must
  // survive without an answer from the core. The function reads io_ and commands_, so both must
  // exist before shell_ is built from it.
  platform::AppConfig config(bool with_commands = true) {
    platform::AppConfig c;
    c.context = app_context(assets::embedded());
    // The lambda keeps an executor of io_, so a command it accepts waits there until the test runs
    // the context.
    c.invoke = [ex = io_.get_executor()](platform::Invocation call) { return invoke_handler(ex, std::move(call)); };
    c.window_hooks.push_back(on_window_event);
    if (with_commands) c.state->manage(commands_);
    return c;
  }
  void serve() {
    // The host must be pending before attach(), or the attach is refused and the core does not
    // serve.
    link_->pending.set(host_);
    ASSERT_TRUE(link_->attach());
  }
  void event(Kind kind) { shell_.window_event("dashboard", kind); }
  // Each call a second after the one before, past the clipboard's and the openers' intervals.
  std::string call(HeadlessShell::Call c, HeadlessShell* shell = nullptr) {
    // Advancing before the invocation keeps the time limits out of tests that do not ask for them.
    // A test about a limit calls shell_.invoke() itself, which leaves the clock alone.
    clock_->advance(std::chrono::seconds(1));
    auto slot = (shell ? shell : &shell_)->invoke(std::move(c));
    // settle() runs both the context and the pool until their work is done. The wait of 0 ms
    // afterwards therefore just picks up the answer, or shows "(pending)" if there is none.
    EXPECT_TRUE(vq_test::settle(io_, pool_));
    return shown(slot->wait(std::chrono::milliseconds(0)));
  }
  std::string call(std::string name, const char* payload = nullptr) {
    return call({"dashboard", "dashboard", std::move(name), payload ? json_payload(payload) : Payload{}});
  }

  CommandPorts ports() {
    // The clipboard's gate measures its interval on the same clock_ that call() advances, and the
    // blocking work goes to pool_, which settle() drains.
    CommandPorts p;
    p.blocking = pool_;
    p.clipboard = clipboard::ClipboardContext{vq_test::inline_port(board_),
                                              std::make_shared<clipboard::ClipboardGate>(clipboard::clock_port(clock_)),
                                              clipboard::kWriteLimit, &pool_, clock_};
    // The two readers stand in for the platform: the first counts its runs and finds no version,
    // the second gives a fixed one. The count shows whether the provider asks again.
    p.versions = std::make_shared<const PlatformVersionsProvider>(
        [this] {
          ++os_reads_;
          return no_os_version();
        },
        [] { return std::optional<std::string>("2.40.1"); });
    return p;
  }
  LogsDirOpener logs() {
    // Records the folder instead of opening it. The mutex is needed because this runs on a pool
    // thread while the test thread reads through opened().
    return {std::filesystem::path("/logs"), [this](const std::filesystem::path& dir) {
              std::lock_guard guard(opened_mutex_);
              opened_.push_back(dir.string());
              return true;
            }};
  }
  std::vector<std::string> opened() {
    std::lock_guard guard(opened_mutex_);
    return opened_;
  }

  // The order of the members matters, since they are built from top to bottom. ports() uses
  // clock_, pool_ and board_ for commands_, and config() uses io_ and commands_ for shell_.
  // Destruction runs the other way round, so the pool outlives the commands that point to it.
  asio::io_context io_;
  std::shared_ptr<desktop_core::rt::VirtualClock> clock_ = std::make_shared<desktop_core::rt::VirtualClock>();
  desktop_core::rt::BlockingPool pool_{4, "invoke-test"};
  std::shared_ptr<vq_test::FakeClipboard> board_ = std::make_shared<vq_test::FakeClipboard>();
  std::atomic<int> os_reads_ = 0;
  std::mutex opened_mutex_;
  std::vector<std::string> opened_;  // guarded by opened_mutex_
  std::shared_ptr<CoreLink> link_ = std::make_shared<CoreLink>();
  std::shared_ptr<WindowCommands> commands_ =
      WindowCommands::create(link_, logs(), std::make_shared<const FixedWall>(), ports());
  // The host shares the fixture's clock, so its opener interval follows the seconds that call()
  // adds.
  std::shared_ptr<FakeCoreHost> host_ = [this] {
    auto host = std::make_shared<FakeCoreHost>();
    host->clock = clock_;
    return host;
  }();
  HeadlessShell shell_{config()};
  vq_test::LogCapture logs_;
};

TEST_F(InvokeFixture, OnlyTheExactNamesAreHandled) {
  serve();
  // Near misses: another case, a space at either end, a newline and the empty name. None may be
  // trimmed or folded into a real command.
  for (const char* name : {"Dashboard_get_state", "dashboard_get_state ", " dashboard_get_state", "START_SERVER",
                           "start_server\n", ""}) {
    platform::Invocation call{name, {}, "dashboard", "dashboard", platform::Resolver([](platform::Answer) {}),
                              nullptr, nullptr};
    // The handler is given the invocation by move, so a copy of the resolver is kept to ask
    // afterwards whether it was answered. Calling invoke_handler directly skips the shell's own
    // check of the name.
    const platform::Resolver resolver = call.resolver;
    EXPECT_FALSE(invoke_handler(io_.get_executor(), std::move(call))) << name;
    // A drain that ran 0 handlers shows that the refused name put no work on the context.
    EXPECT_EQ(vq_test::drain(io_), 0u) << "nothing spawned for " << name;
    EXPECT_FALSE(resolver.answered()) << name;
  }
  // Through the shell such a name is rejected before the handler; the exact one is answered.
  EXPECT_EQ(call("dashboard_get_state "),
            "reject \"the command dashboard_get_state  is not allowed on the web view dashboard\"");
  EXPECT_EQ(call("dashboard_get_state"), "resolve \"{\\\"s\\\":1}\"");
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(InvokeFixture, ArgumentsAreReadBeforeTheGuardAndAMissingOneIsNull) {
  serve();
  event(Kind::focused);
  struct Case {
    HeadlessShell::Call call;
    std::string answer;
    std::vector<std::string> calls;
  };
  // The rows follow the order of the checks: the arguments first, then the web view, then the
  // operation. A raw payload for a command with arguments names the first argument it lacks, such
  // as key for dashboard_set_setting. The JSON rows show the difference between a bad value, which
  // is rejected, and a missing one, which the operation receives as null.
  const std::vector<Case> cases = {
      // Raw bytes for a command with arguments, from a window the guard would refuse: the guard never runs.
      {{"dashboard", "other", "dashboard_set_setting", raw()},
       "reject \"the command dashboard_set_setting has no valid argument key\"", {}},
      {{"dashboard", "dashboard", "open_external", raw()},
       "reject \"the command open_external has no valid argument url\"", {}},
      {{"dashboard", "dashboard", "dashboard_subscribe", raw()},
       "reject \"the command dashboard_subscribe has no valid argument channel\"", {}},
      {{"dashboard", "dashboard", "dashboard_set_setting", json_payload("[\"theme\"]")},
       "reject \"the command dashboard_set_setting has no valid argument key\"", {}},
      {{"dashboard", "dashboard", "dashboard_subscribe", json_payload("{\"chanel\":\"__CHANNEL__:3\"}")},
       "reject \"the command dashboard_subscribe has no valid argument channel\"", {}},
      {{"dashboard", "dashboard", "dashboard_subscribe", json_payload("{\"channel\":\"__CHANNEL__:x\"}")},
       "reject \"the command dashboard_subscribe has no valid argument channel\"", {}},
      {{"dashboard", "dashboard", "dashboard_subscribe", json_payload("{\"channel\":3}")},
       "reject \"the command dashboard_subscribe has no valid argument channel\"", {}},
      // A web view that is not a window's whole content.
      {{"dashboard", std::nullopt, "check_for_updates", {}},
       "reject \"the command check_for_updates came from a web view that is not a window\"", {}},
      // Missing members and a missing payload reach the operation as null; commands without arguments ignore any.
      {{"dashboard", "dashboard", "dashboard_set_setting", json_payload("{\"key\":\"theme\"}")},
       "resolve {\"ok\":true}", {"set_setting \"theme\" null"}},
      {{"dashboard", "dashboard", "dashboard_set_setting", {}}, "resolve {\"ok\":true}", {"set_setting null null"}},
      {{"dashboard", "dashboard", "dashboard_set_setting", json_payload("{\"value\":null,\"key\":{\"a\":[1]}}")},
       "resolve {\"ok\":true}", {"set_setting {\"a\":[1]} null"}},
      {{"dashboard", "dashboard", "open_external", json_payload("{}")}, "resolve {\"ok\":false}",
       {"open_dashboard_link null"}},
      {{"dashboard", "dashboard", "check_for_updates", raw()}, "resolve {\"ok\":true}", {"check_for_updates"}},
  };
  // The host and the log start empty for each row, so an empty list of calls proves that a
  // rejected command did not reach the core.
  for (const auto& c : cases) {
    host_->clear();
    logs_.clear();
    EXPECT_EQ(call(c.call), c.answer) << c.call.name;
    EXPECT_EQ(host_->calls(), c.calls) << c.call.name;
    EXPECT_TRUE(logs_.lines().empty()) << c.call.name;
  }
  // None of the refused subscriptions registered a channel.
  commands_->subscriptions()->notify("dashboard", Notification::state);
  // Channel 3 is the one the bad payloads named, under a misspelt key or as a plain number, so a
  // message here would mean that one of them was accepted after all.
  EXPECT_TRUE(shell_.channel("dashboard", 3).empty());
}

TEST_F(InvokeFixture, BeforeTheCoreServesEveryGuardedCommandIsRefusedWithoutALineEvenFocused) {
  // Focus is given on purpose: it leaves the missing core as the reason for the refusals.
  event(Kind::focused);
  for (const auto& g : guarded()) EXPECT_EQ(call(g.name, g.payload), g.refused) << g.name;
  EXPECT_TRUE(host_->calls().empty());
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(InvokeFixture, OnceTheCoreServesTheFocusGuardedCommandsWaitForTheWindowsFocus) {
  serve();
  // The table runs twice. Without focus, the rows marked for it are refused and the others are
  // answered; with focus, all are answered. Commands that need no focus are thereby shown to work
  // in both states.
  for (Kind focus : {Kind::unfocused, Kind::focused}) {
    event(focus);
    for (const auto& g : guarded()) {
      // A row is refused when both hold: the command needs focus and the window has just lost it.
      // The refusal then leaves exactly one line and no call.
      const bool refused = g.focus && focus == Kind::unfocused;
      host_->clear();
      logs_.clear();
      EXPECT_EQ(call(g.name, g.payload), refused ? g.refused : g.admitted) << g.name;
      EXPECT_EQ(host_->calls(), refused ? std::vector<std::string>{} : g.calls) << g.name;
      EXPECT_EQ(logs_.lines(), refused ? std::vector<std::string>{std::string(kNoFocus)} : std::vector<std::string>{})
          << g.name;
    }
  }
  // The dashboard's web view in another window is refused by the guard, another web view by the shell.
  logs_.clear();
  // start_server needs no focus, so this refusal comes from the window check. It resolves with a
  // refusal, whereas the shell's rejection below happens before the handler and leaves the promise
  // rejected.
  EXPECT_EQ(call({"dashboard", "other", "start_server", {}}), kRefusedText);
  EXPECT_THAT(logs_.lines(), ElementsAre(kOtherWindow));
  EXPECT_EQ(call({"other", "dashboard", "start_server", {}}),
            "reject \"the command start_server is not allowed on the web view other\"");
}

TEST_F(InvokeFixture, TheSubscriptionNumbersFromZeroAndStateFollowsAKeptReveal) {
  // From another window: rejected, and the channel made for the call ends unused.
  EXPECT_EQ(call({"dashboard", "other", "dashboard_subscribe", json_payload("{\"channel\":\"__CHANNEL__:1\"}")}),
            "reject \"not subscribed\"");
  EXPECT_THAT(logs_.lines(), ElementsAre("DEBUG velquarin_desktop_lib::windows::commands: a dashboard subscription "
                                         "from another window was refused"));
  EXPECT_THAT(shell_.channel("dashboard", 1), ElementsAre("{\"end\":true,\"index\":0}"));

  // Before the core serves: registered, no state until the start succeeds.
  EXPECT_EQ(call("dashboard_subscribe", "{\"channel\":\"__CHANNEL__:2\"}"), "resolve null");
  // The subscription is accepted, but a state message would send the page to a core that does not
  // serve yet.
  EXPECT_TRUE(shell_.channel("dashboard", 2).empty());
  serve();
  // Two counters run here: seq numbers the notifications of one subscription, index the frames on
  // one channel. The closing frame has an index but no seq, as the end of this channel shows below
  // with index 1.
  EXPECT_THAT(shell_.channel("dashboard", 2), ElementsAre("{\"message\":{\"kind\":\"state\",\"seq\":0},\"index\":0}"));

  // A second subscription starts at 0 again; nothing more reaches the first, whose channel ends.
  EXPECT_EQ(call("dashboard_subscribe", "{\"channel\":\"__CHANNEL__:3\"}"), "resolve null");
  // Goes to the newest subscription alone. Channel 3 already got its state as seq 0, so this one
  // is seq 1.
  commands_->subscriptions()->notify("dashboard", Notification::scrollToStatus);
  EXPECT_THAT(shell_.channel("dashboard", 2), ElementsAre("{\"message\":{\"kind\":\"state\",\"seq\":0},\"index\":0}",
                                                          "{\"end\":true,\"index\":1}"));
  EXPECT_THAT(shell_.channel("dashboard", 3),
              ElementsAre("{\"message\":{\"kind\":\"state\",\"seq\":0},\"index\":0}",
                          "{\"message\":{\"kind\":\"scrollToStatus\",\"seq\":1},\"index\":1}"));

  // The window is destroyed and made again; a reveal kept meanwhile comes first, then state.
  event(Kind::destroyed);
  // No page is subscribed after the destroy, so the reveal is kept. The next subscription delivers
  // it as seq 0 and the state follows as seq 1.
  commands_->subscriptions()->notify_or_keep("dashboard", Notification::scrollToUpdates);
  EXPECT_EQ(call("dashboard_subscribe", "{\"channel\":\"__CHANNEL__:4\"}"), "resolve null");
  EXPECT_THAT(shell_.channel("dashboard", 4),
              ElementsAre("{\"message\":{\"kind\":\"scrollToUpdates\",\"seq\":0},\"index\":0}",
                          "{\"message\":{\"kind\":\"state\",\"seq\":1},\"index\":1}"));

  // Without WindowCommands in the managed state: rejected without a line.
  HeadlessShell bare(config(false));
  logs_.clear();
  // The call goes to the second shell, whose state has no WindowCommands. The page gets the same
  // rejection as from a foreign window, and the empty log is what tells the two apart.
  EXPECT_EQ(call({"dashboard", "dashboard", "dashboard_subscribe", json_payload("{\"channel\":\"__CHANNEL__:5\"}")},
                 &bare),
            "reject \"not subscribed\"");
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(InvokeFixture, ACommandThatPanicsAnswersItsRefusal) {
  serve();
  // One name for each shape of answer: an object, a text, and the state, whose fallback is "null".
  host_->panics = {"check_for_updates", "start_server", "dashboard_state_text"};
  // The exception ends at the command: the page's promise resolves with the usual refusal and the
  // reason goes to the log. The state build has a line of its own because it fails inside the
  // shared build, not in the command around it.
  EXPECT_EQ(call("check_for_updates"), kRefused);
  EXPECT_EQ(call("start_server"), kRefusedText);
  EXPECT_EQ(call("dashboard_get_state"), "resolve \"null\"");
  EXPECT_THAT(logs_.lines(),
              ElementsAre("WARN velquarin_desktop_lib::windows::commands: a page command panicked "
                          "command=check_for_updates",
                          "WARN velquarin_desktop_lib::windows::commands: a page command panicked "
                          "command=start_server",
                          "WARN velquarin_desktop_lib::windows::commands: the dashboard state build panicked"));
}

TEST_F(InvokeFixture, TwoStateReadsAtOnceShareOneBuild) {
  serve();
  // The second read comes while the first one's build runs, and goes as far as it can before the build ends.
  std::shared_ptr<HeadlessShell::AnswerSlot> second;
  // Runs inside the first build, after its call was recorded. Draining io_ here lets the second
  // command run until it has to wait for the build that is still open.
  host_->during_build = [&] {
    second = shell_.invoke({"dashboard", "dashboard", "dashboard_get_state", {}});
    vq_test::drain(io_);
  };
  auto first = shell_.invoke({"dashboard", "dashboard", "dashboard_get_state", {}});
  ASSERT_TRUE(vq_test::settle(io_, pool_));
  // Shows that the hook ran; without it the slot would be null and the wait below would
  // dereference it.
  ASSERT_TRUE(second);
  EXPECT_EQ(shown(first->wait(std::chrono::milliseconds(0))), "resolve \"{\\\"s\\\":1}\"");
  EXPECT_EQ(shown(second->wait(std::chrono::milliseconds(0))), "resolve \"{\\\"s\\\":1}\"");
  // One recorded build for two answers. A second entry would mean that the later read started its
  // own build.
  EXPECT_THAT(host_->calls(), ElementsAre("dashboard_state_text"));
}

TEST_F(InvokeFixture, OnlyAutoStartIsLoggedAndTheHookHearsAWrittenThemeOrLanguage) {
  serve();
  // Collects the key numbers the hook is given: 0 after a theme was written, 1 after uiLang.
  std::vector<int> heard;
  commands_->settings_changed().set(
      std::make_shared<SettingsChanged>([&heard](std::uint8_t key) { heard.push_back(key); }));
  struct Case {
    const char* payload;
    // The first flag says whether the command succeeded, the second whether a value was written.
    win::SettingOutcome outcome;
    std::string answer;
    std::vector<std::string> lines;
    std::vector<int> heard;
  };
  const std::string info = "INFO velquarin_desktop_lib::windows::commands: dashboard setting answered ";
  // The hook needs a written value and one of its two keys: theme with {true, false} answers ok
  // but is not heard, and closeToTray is written but not heard. The log goes by the key alone, so
  // autoStart leaves a line on failure too.
  const std::vector<Case> cases = {
      {"{\"key\":\"autoStart\",\"value\":true}", {true, true}, kAccepted, {info + "ok=true written=true"}, {}},
      // A failed write is never reported as written.
      {"{\"key\":\"autoStart\",\"value\":true}", {false, true}, kRefused, {info + "ok=false written=false"}, {}},
      {"{\"key\":\"theme\",\"value\":\"dark\"}", {true, true}, kAccepted, {}, {0}},
      {"{\"key\":\"uiLang\",\"value\":\"de\"}", {true, true}, kAccepted, {}, {1}},
      {"{\"key\":\"theme\",\"value\":\"dark\"}", {true, false}, kAccepted, {}, {}},
      {"{\"key\":\"closeToTray\",\"value\":true}", {true, true}, kAccepted, {}, {}},
  };
  for (const auto& c : cases) {
    // The fake returns this outcome whatever the payload says, so the key in the payload and the
    // flags can be combined freely.
    host_->setting = c.outcome;
    heard.clear();
    logs_.clear();
    EXPECT_EQ(call("dashboard_set_setting", c.payload), c.answer) << c.payload;
    EXPECT_EQ(logs_.lines(), c.lines) << c.payload;
    EXPECT_EQ(heard, c.heard) << c.payload;
  }
}

TEST_F(InvokeFixture, TheLogsFolderOpensOncePerSecondOnTheBlockingPool) {
  serve();
  event(Kind::focused);
  EXPECT_EQ(call("open_logs"), kAccepted);
  // Half a second later: refused by the interval, the folder untouched.
  auto again = shell_.invoke({"dashboard", "dashboard", "open_logs", {}});
  // The second call went through shell_.invoke() directly, because call() would have advanced the
  // clock by the second that admits the next opener.
  ASSERT_TRUE(vq_test::settle(io_, pool_));
  EXPECT_EQ(shown(again->wait(std::chrono::milliseconds(0))), kRefused);
  // A single entry: the refused call did not get as far as the folder.
  EXPECT_THAT(opened(), ElementsAre("/logs"));
}

TEST_F(InvokeFixture, ALinkGoesToTheCoreAsThePageGaveItAndTheCoresRefusalIsTheAnswer) {
  serve();
  event(Kind::focused);
  // A number and a link the fake's rule does not admit. Neither is filtered on the way, so the
  // core sees the value as the page sent it and decides.
  for (const char* payload : {"{\"url\":42}", "{\"url\":\"https://example.org/x\"}"}) {
    host_->clear();
    EXPECT_EQ(call("open_external", payload), kRefused) << payload;
    EXPECT_EQ(host_->calls().size(), 1u) << payload;
  }
  // Holds the second link alone, since the loop clears the host before each payload.
  EXPECT_THAT(host_->calls(), ElementsAre("open_dashboard_link \"https://example.org/x\""));
}

TEST_F(InvokeFixture, CopiesWhileTheExitRunsLeaveTheClipboardAlone) {
  serve();
  event(Kind::focused);
  // Both copies ask is_closing before anything else, so a yes stops them before the text is built
  // or the clipboard is touched.
  host_->closing = true;
  for (const char* name : {"copy_server_url", "copy_diagnostics"}) {
    host_->clear();
    EXPECT_EQ(call(name), kRefused) << name;
    EXPECT_THAT(host_->calls(), ElementsAre("is_closing")) << name;
  }
  EXPECT_TRUE(board_->texts().empty());
  // The platform's versions were not read either, so the check comes ahead of that work too.
  EXPECT_EQ(os_reads_, 0);
}

TEST_F(InvokeFixture, TheCopiesWriteTheAddressAndTheDiagnosticsReadingTheVersionsOnce) {
  serve();
  event(Kind::focused);
  EXPECT_EQ(call("copy_server_url"), kAccepted);
  // Two copies in a row, a second apart through call(), which is longer than the clipboard's
  // interval.
  for (int i = 0; i < 2; ++i) {
    host_->clear();
    EXPECT_EQ(call("copy_diagnostics"), kAccepted);
    // The version that could not be read says "unknown"; the versions are held after the first read.
    EXPECT_THAT(host_->calls(), ElementsAre("is_closing", "diagnostics_text unknown x64 2.12.4 2.40.1 1234"));
  }
  // One read for two copies. The first read found no version, and that result is held as well: a
  // failed read is not tried again.
  EXPECT_EQ(os_reads_, 1);
  // The diagnostics text is the one the fake host returned, so the board shows that the core's
  // text is copied unchanged.
  EXPECT_THAT(board_->texts(), ElementsAre("ws://127.0.0.1:18900", "diagnostics of unknown", "diagnostics of unknown"));
  // A copy within 250 ms of the last is refused by the clipboard's gate.
  auto soon = shell_.invoke({"dashboard", "dashboard", "copy_server_url", {}});
  // No time has passed on clock_ since the last copy, as this call did not go through call(). The
  // gate therefore refuses it, and the board stays at three texts.
  ASSERT_TRUE(vq_test::settle(io_, pool_));
  EXPECT_EQ(shown(soon->wait(std::chrono::milliseconds(0))), kRefused);
  EXPECT_EQ(board_->texts().size(), 3u);
}

TEST_F(InvokeFixture, TheServerCommandsAnswerTextsWithTheWholeStateOrARefusalWithout) {
  serve();
  event(Kind::focused);
  // The outcome carries a state, so the text gets a state member after cancelled. The comparison
  // below stops at its opening brace, because the fields of the state do not matter here.
  host_->server_outcome = ui::ServerOutcome{true, true, ui::DashboardState{}};
  const std::string declined = call("stop_server");
  EXPECT_THAT(declined, testing::StartsWith("resolve \"{\\\"ok\\\":true,\\\"cancelled\\\":true,\\\"state\\\":{"));
  // Without a state or a cancellation the text shrinks to the plain refusal, the same one a guard
  // gives.
  host_->server_outcome = ui::ServerOutcome{false, false, std::nullopt};
  EXPECT_EQ(call("start_server"), kRefusedText);
  // The same answer now comes from the focus guard. The page cannot tell the two apart; the log
  // line and the empty list of calls can.
  event(Kind::unfocused);
  logs_.clear();
  host_->clear();
  EXPECT_EQ(call("stop_server"), kRefusedText);
  EXPECT_THAT(logs_.lines(), ElementsAre(kNoFocus));
  EXPECT_TRUE(host_->calls().empty());
}

}  // namespace
}  // namespace velquarin_desktop_lib::windows::commands

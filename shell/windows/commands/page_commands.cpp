/*
 * Answers the dashboard page's commands with coroutines that check the caller, work with the core
 * host or a shell port, and return a CommandAnswer for deliver to hand to the resolver. Most go
 * through a guard and hold its Admitted in their frame, which keeps the host and the
 * WindowCommands alive across every co_await. State texts and version reads go through
 * single-flight slots in WindowCommands, so overlapping calls share one run. Blocking work, the
 * version read and the opening of the logs directory, goes to the blocking pool.
 */
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/log/log.hpp"
#include "core/rt/blocking.hpp"
#include "core/ui/single_flight.hpp"
#include "shell/clipboard.hpp"
#include "shell/links.hpp"
#include "shell/windows/commands/answers.hpp"
#include "shell/windows/commands/commands.hpp"

namespace velquarin_desktop_lib::windows::commands {
namespace {

namespace ui = desktop_core::ui;
namespace json = desktop_core::json;

namespace rt = desktop_core::rt;
namespace win = desktop_core::app::windows;

const rt::PanicNote kStateNote{kLogTarget, "the dashboard state build panicked"};
const rt::PanicNote kVersionsNote{kLogTarget, "the platform versions read panicked"};

// The host is a by-value parameter, so the coroutine's own frame holds it until the text is built,
// whatever becomes of the lambda that started it.
asio::awaitable<std::string> state_text(std::shared_ptr<CoreHost> host) { co_return host->dashboard_state_text(); }

CommandAnswer refused() { return CommandAnswer::value(std::string(kRefusedText)); }

CommandAnswer ok_answer(bool ok) { return CommandAnswer::value(ok ? "{\"ok\":true}" : std::string(kRefusedText)); }

// The settings-changed hook hears only the two keys that change how the windows look.
void settings_changed(WindowCommands& commands, std::string_view key) {
  std::optional<std::uint8_t> which;
  if (key == "theme") which = kThemeChanged;
  if (key == "uiLang") which = kLanguageChanged;
  if (!which) return;
  // get() clones the handle under the slot's lock and the hook runs after it, so a hook that is
  // replaced during its own call stays alive until it returns.
  if (const auto hook = commands.settings_changed().get(); hook && *hook) (*hook)(*which);
}

// Both arguments must outlast the write: the text is owned by the frame, while `commands` is only
// a reference that the caller's Admitted keeps valid.
asio::awaitable<bool> copy(WindowCommands& commands, std::string text) {
  const auto& context = commands.ports().clipboard;
  if (!context) co_return false;
  co_return co_await clipboard::write_clipboard(*context, std::move(text));
}

// None when the read panicked or was cut.
asio::awaitable<std::optional<PlatformVersions>> read_versions(std::shared_ptr<const PlatformVersionsProvider> provider,
                                                               rt::BlockingPool& pool) {
  // The job owns a share of the provider, so the read does not depend on the waiting coroutine's
  // frame.
  auto job = [provider] { return provider->read(); };
  auto read = co_await rt::spawn_blocking(pool, std::move(job));
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

// The versions held since a first read, or a read shared by the calls that come while it runs.
asio::awaitable<PlatformVersions> platform_versions(WindowCommands& commands) {
  if (auto held = commands.held_versions()) co_return std::move(*held);
  const auto& pool = commands.ports().blocking;
  // Without a pool the answer has neither version and is not held; the blocking read is never run
  // on the calling executor instead.
  if (!pool) co_return PlatformVersions{};
  const rt::Executor executor = co_await asio::this_coro::executor;
  // The provider is captured as a shared handle, but the pool as a bare pointer: the ports only
  // refer to the pool, so it has to outlive the read.
  auto make = [provider = commands.ports().versions, pool = &pool->get()] { return read_versions(provider, *pool); };
  auto flight = ui::single_flight::run(commands.versions_flight(), executor, std::move(make),
                                       std::optional<PlatformVersions>(), kVersionsNote);
  std::optional<PlatformVersions> read = co_await std::move(flight);
  // A failed read gives empty versions to this call and is not held, so a later call tries again.
  if (!read) co_return PlatformVersions{};
  co_return commands.hold_versions(std::move(*read));
}

// The outcome of `operation` on the core host, or the refusal when the guard said no.
template <class Operation>
asio::awaitable<CommandAnswer> outcome_command(std::optional<Admitted> admitted, Operation operation) {
  if (!admitted) co_return refused();
  // `admitted` is a by-value parameter, so the host that the operation runs on lives in this frame
  // until the outcome has arrived.
  auto run = operation(*admitted->host);
  ui::CommandOutcome outcome = co_await std::move(run);
  co_return CommandAnswer::value(outcome_json(std::move(outcome)));
}

}  // namespace

void CommandAnswer::deliver(const platform::Resolver& resolver) const {
  switch (form) {
    case Form::value: resolver.resolve_value(json); return;
    case Form::text: resolver.resolve_text(json); return;
    case Form::rejection: resolver.reject(json); return;
  }
}

// Checks the labels itself rather than through require_dashboard_window, because that guard also
// refuses while the core does not serve, and a page may subscribe before then.
asio::awaitable<CommandAnswer> dashboard_subscribe(Caller caller, std::unique_ptr<platform::Channel> channel) {
  if (caller.webview != kDashboardLabel || caller.window != kDashboardLabel) {
    VQ_DEBUG(kLogTarget, "a dashboard subscription from another window was refused");
    co_return CommandAnswer::rejection(std::string(kNotSubscribed));
  }
  auto commands = caller.state ? caller.state->get<WindowCommands>() : nullptr;
  if (!commands) co_return CommandAnswer::rejection(std::string(kNotSubscribed));
  commands->subscriptions()->subscribe(std::string(kDashboardLabel), std::move(channel));
  // The subscription has to be stored before this look at the core host. CoreLink::attach fills
  // the host slot first and calls the refresher second, so a core attached after the look finds
  // the subscription there. In the reverse order an attach between the two steps could leave the
  // page without a `state` notification.
  if (commands->core_link()->core_host()) commands->subscriptions()->notify(kDashboardLabel, Notification::state);
  co_return CommandAnswer::value("null");
}

asio::awaitable<CommandAnswer> dashboard_get_state(Caller caller, desktop_core::rt::Executor runtime) {
  const auto admitted = require_dashboard_window(caller);
  if (!admitted) co_return CommandAnswer::text("null");
  auto make = [host = admitted->host] { return state_text(host); };
  auto flight = ui::single_flight::run(admitted->commands->state_flight(), std::move(runtime), std::move(make),
                                       std::string("null"), kStateNote);
  std::string text = co_await std::move(flight);
  co_return CommandAnswer::text(std::move(text));
}

asio::awaitable<CommandAnswer> dashboard_set_setting(Caller caller, json::Value key, json::Value value) {
  const auto admitted = require_dashboard_window(caller);
  if (!admitted) co_return refused();
  const std::string* name = key.if_string();
  // `name` points into `key`, which is moved away below, so the text is copied first; after the
  // move only whether `name` is null may be used.
  const std::string key_name = name ? *name : std::string();
  auto setting = admitted->host->set_setting(std::move(key), std::move(value));
  const auto outcome = co_await std::move(setting);
  // An outcome that is ok but not written still answers the page with ok, yet does not reach the
  // settings-changed hook.
  const bool written = outcome.ok && outcome.written;
  if (name && key_name == "autoStart") {
    VQ_INFO(kLogTarget, "dashboard setting answered", {"ok", outcome.ok}, {"written", written});
  }
  if (written) settings_changed(*admitted->commands, key_name);
  co_return CommandAnswer::value(outcome_json(ui::CommandOutcome{outcome.ok, std::nullopt}));
}

asio::awaitable<CommandAnswer> check_for_updates(Caller caller) {
  co_return co_await outcome_command(require_dashboard_window(caller),
                                     [](const CoreHost& host) { return host.check_for_updates(); });
}

// Needs the focus, unlike check_for_updates, which is content with the dashboard window's labels.
asio::awaitable<CommandAnswer> install_update(Caller caller) {
  co_return co_await outcome_command(require_focus(caller), [](const CoreHost& host) { return host.install_update(); });
}

asio::awaitable<CommandAnswer> dashboard_fetch_stt_usage(Caller caller) {
  const auto admitted = require_dashboard_window(caller);
  if (!admitted) co_return CommandAnswer::value("null");
  auto fetch = admitted->host->fetch_stt_usage();
  const ui::UsageAnswer usage = co_await std::move(fetch);
  co_return CommandAnswer::value(usage_answer_json(usage, "null"));
}

asio::awaitable<CommandAnswer> open_logs(Caller caller) {
  const auto admitted = require_focus(caller);
  // The order matters: the opener interval is checked only for an admitted call, so one refused
  // for lack of focus never gets that far.
  if (!admitted || !admitted->host->check_opener_interval()) co_return refused();
  const auto& pool = admitted->commands->ports().blocking;
  if (!pool) co_return refused();
  // The opener and the path are copied into the job, which then needs nothing of this frame on the
  // pool's thread. The directory is dereferenced only after logs_dir_known has accepted it.
  auto job = [logs = admitted->commands->logs()] {
    return links::logs_dir_known(logs.dir) && logs.open && logs.open(*logs.dir);
  };
  auto opened = co_await rt::spawn_blocking(pool->get(), std::move(job));
  // A job that ended without a result counts as not opened.
  co_return ok_answer(opened.value_or(false));
}

asio::awaitable<CommandAnswer> copy_server_url(Caller caller) {
  const auto admitted = require_focus(caller);
  if (!admitted || admitted->host->is_closing()) co_return refused();
  co_return ok_answer(co_await copy(*admitted->commands, std::string(kServerUrl)));
}

asio::awaitable<CommandAnswer> copy_diagnostics(Caller caller) {
  const auto admitted = require_focus(caller);
  if (!admitted || admitted->host->is_closing()) co_return refused();
  WindowCommands& commands = *admitted->commands;
  const PlatformVersions versions = co_await platform_versions(commands);
  win::ShellFacts facts;
  // A missing system version is replaced by kUnknownVersion here, while a missing web view version
  // is passed on as none.
  facts.os_release = versions.os.value_or(std::string(kUnknownVersion));
  facts.arch = std::string(kArch);
  facts.shell_version = std::string(kShellVersion);
  facts.webview_version = versions.webview;
  // Stamped after the wait for the versions, so the time is that of the text and not of the call.
  facts.generated_at = commands.wall_now_ms();
  std::string text = admitted->host->diagnostics_text(facts);
  co_return ok_answer(co_await copy(commands, std::move(text)));
}

asio::awaitable<CommandAnswer> open_external(Caller caller, json::Value url) {
  // Capturing `url` by reference holds because it is a parameter in this coroutine's frame, which
  // stays suspended until outcome_command is done. A refused call never moves from it.
  co_return co_await outcome_command(require_focus(caller), [&url](const CoreHost& host) {
    return host.open_dashboard_link(std::move(url));
  });
}

}  // namespace velquarin_desktop_lib::windows::commands

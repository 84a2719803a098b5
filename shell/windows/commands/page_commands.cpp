#include <optional>
#include <utility>

#include "core/log/log.hpp"
#include "core/ui/single_flight.hpp"
#include "shell/windows/commands/answers.hpp"
#include "shell/windows/commands/commands.hpp"

namespace velquarin_desktop_lib::windows::commands {
namespace {

namespace ui = desktop_core::ui;
namespace json = desktop_core::json;

const desktop_core::rt::PanicNote kStateNote{kLogTarget, "the dashboard state build panicked"};

asio::awaitable<std::string> state_text(std::shared_ptr<CoreHost> host) { co_return host->dashboard_state_text(); }

CommandAnswer refused() { return CommandAnswer::value(std::string(kRefusedText)); }

// The outcome of `operation` on the core host, or the refusal when the guard said no.
template <class Operation>
asio::awaitable<CommandAnswer> outcome_command(std::optional<Admitted> admitted, Operation operation) {
  if (!admitted) co_return refused();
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

asio::awaitable<CommandAnswer> dashboard_subscribe(Caller caller, std::unique_ptr<platform::Channel> channel) {
  if (caller.webview != kDashboardLabel || caller.window != kDashboardLabel) {
    VQ_DEBUG(kLogTarget, "a dashboard subscription from another window was refused");
    co_return CommandAnswer::rejection(std::string(kNotSubscribed));
  }
  auto commands = caller.state ? caller.state->get<WindowCommands>() : nullptr;
  if (!commands) co_return CommandAnswer::rejection(std::string(kNotSubscribed));
  commands->subscriptions()->subscribe(std::string(kDashboardLabel), std::move(channel));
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
  auto setting = admitted->host->set_setting(std::move(key), std::move(value));
  const auto outcome = co_await std::move(setting);
  co_return CommandAnswer::value(outcome_json(ui::CommandOutcome{outcome.ok, std::nullopt}));
}

asio::awaitable<CommandAnswer> check_for_updates(Caller caller) {
  co_return co_await outcome_command(require_dashboard_window(caller),
                                     [](const CoreHost& host) { return host.check_for_updates(); });
}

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

// The logs opener and the clipboard write are not part of this build: after their guard these are refused.
asio::awaitable<CommandAnswer> open_logs(Caller caller) {
  require_focus(caller);
  co_return refused();
}

asio::awaitable<CommandAnswer> copy_server_url(Caller caller) {
  require_focus(caller);
  co_return refused();
}

asio::awaitable<CommandAnswer> copy_diagnostics(Caller caller) {
  require_focus(caller);
  co_return refused();
}

asio::awaitable<CommandAnswer> open_external(Caller caller, json::Value url) {
  co_return co_await outcome_command(require_focus(caller), [&url](const CoreHost& host) {
    return host.open_dashboard_link(std::move(url));
  });
}

}  // namespace velquarin_desktop_lib::windows::commands

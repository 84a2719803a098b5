#pragma once

// The dashboard's thirteen page commands, each an asynchronous function named after its command. Each takes the
// calling web view and its decoded arguments, passes its guard first and answers in its form; a refused command
// answers its refusal, and only "dashboard_subscribe" ever rejects.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/value.hpp"
#include "shell/platform/shell.hpp"
#include "shell/windows/commands/guards.hpp"

namespace velquarin_desktop_lib::windows::commands {

namespace asio = boost::asio;

// What a command hands to the page's call: a value or a rejection (JSON texts), or a text sent as a string.
struct CommandAnswer {
  enum class Form : std::uint8_t { value, text, rejection };
  Form form = Form::value;
  std::string json;  // for text: the text itself

  static CommandAnswer value(std::string json_text) { return {Form::value, std::move(json_text)}; }
  static CommandAnswer text(std::string text) { return {Form::text, std::move(text)}; }
  static CommandAnswer rejection(std::string json_text) { return {Form::rejection, std::move(json_text)}; }
  void deliver(const platform::Resolver& resolver) const;
  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

// What copy_server_url writes: the worker's address on its fixed port.
inline constexpr std::string_view kServerUrl = "ws://127.0.0.1:18900";
// What the diagnostics say of the shell itself, and of a version that could not be read.
inline constexpr std::string_view kArch = "x64";
inline constexpr std::string_view kShellVersion = "2.12.4";
inline constexpr std::string_view kUnknownVersion = "unknown";
// The settings-changed hook's arguments.
inline constexpr std::uint8_t kThemeChanged = 0;
inline constexpr std::uint8_t kLanguageChanged = 1;

// The rejection of a subscription that was refused.
inline constexpr std::string_view kNotSubscribed = "\"not subscribed\"";

asio::awaitable<CommandAnswer> dashboard_subscribe(Caller caller, std::unique_ptr<platform::Channel> channel);
// The state build runs on `runtime` as a task of its own, so that calls while it runs share it.
asio::awaitable<CommandAnswer> dashboard_get_state(Caller caller, desktop_core::rt::Executor runtime);
asio::awaitable<CommandAnswer> dashboard_set_setting(Caller caller, desktop_core::json::Value key,
                                                     desktop_core::json::Value value);
asio::awaitable<CommandAnswer> check_for_updates(Caller caller);
asio::awaitable<CommandAnswer> install_update(Caller caller);
asio::awaitable<CommandAnswer> dashboard_fetch_stt_usage(Caller caller);
asio::awaitable<CommandAnswer> open_logs(Caller caller);
asio::awaitable<CommandAnswer> open_external(Caller caller, desktop_core::json::Value url);
asio::awaitable<CommandAnswer> copy_server_url(Caller caller);
asio::awaitable<CommandAnswer> copy_diagnostics(Caller caller);
asio::awaitable<CommandAnswer> start_server(Caller caller);
asio::awaitable<CommandAnswer> stop_server(Caller caller);
asio::awaitable<CommandAnswer> restart_server(Caller caller);

}  // namespace velquarin_desktop_lib::windows::commands

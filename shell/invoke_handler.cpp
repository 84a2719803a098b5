/*
 * Maps a page's call to a command by its exact name and runs it as a spawned task that settles the
 * call's resolver. invoke_handler does the lookup and the spawn; run_command then decodes the
 * arguments, awaits the command's body and delivers its answer. A guard in the task's frame covers
 * the paths that end without an answer.
 */
#include "shell/invoke_handler.hpp"

#include <array>
#include <utility>

#include "shell/windows/commands/answers.hpp"
#include "shell/windows/commands/commands.hpp"

namespace velquarin_desktop_lib {
namespace {

namespace asio = boost::asio;
namespace json = desktop_core::json;
namespace cmd = windows::commands;
using cmd::CommandAnswer;

// A new command needs an entry in kCommands and a case in run_command, whose switch has no
// default: without a case, `body` would be empty when it is dereferenced. refusal needs a case too
// if its default form does not suit.
enum class Command : std::uint8_t {
  dashboard_subscribe,
  dashboard_get_state,
  dashboard_set_setting,
  check_for_updates,
  install_update,
  dashboard_fetch_stt_usage,
  open_logs,
  open_external,
  copy_server_url,
  copy_diagnostics,
  start_server,
  stop_server,
  restart_server,
};

struct Entry {
  std::string_view name;
  Command command;
};

// The size must match the list: a slot left over would hold an empty name mapped to
// dashboard_subscribe.
constexpr std::array<Entry, 13> kCommands = {{
    {"dashboard_subscribe", Command::dashboard_subscribe},
    {"dashboard_get_state", Command::dashboard_get_state},
    {"dashboard_set_setting", Command::dashboard_set_setting},
    {"check_for_updates", Command::check_for_updates},
    {"install_update", Command::install_update},
    {"dashboard_fetch_stt_usage", Command::dashboard_fetch_stt_usage},
    {"open_logs", Command::open_logs},
    {"open_external", Command::open_external},
    {"copy_server_url", Command::copy_server_url},
    {"copy_diagnostics", Command::copy_diagnostics},
    {"start_server", Command::start_server},
    {"stop_server", Command::stop_server},
    {"restart_server", Command::restart_server},
}};

// The answer of a refused command, which also stands in for one that panicked or was cut.
CommandAnswer refusal(Command command) {
  // The refusal takes a form per command: a rejection for the subscription, a text or a value for
  // the rest.
  switch (command) {
    case Command::dashboard_subscribe: return CommandAnswer::rejection(std::string(cmd::kNotSubscribed));
    case Command::dashboard_get_state: return CommandAnswer::text("null");
    case Command::dashboard_fetch_stt_usage: return CommandAnswer::value("null");
    case Command::start_server:
    case Command::stop_server:
    case Command::restart_server: return CommandAnswer::text(std::string(cmd::kRefusedText));
    default: return CommandAnswer::value(std::string(cmd::kRefusedText));
  }
}

// Answers the command's refusal when its frame ends without an answer, whether by a panic or by a cut: the page's
// call never stays pending.
class Unanswered {
 public:
  Unanswered(platform::Resolver resolver, Command command) : resolver_(std::move(resolver)), command_(command) {}
  Unanswered(const Unanswered&) = delete;
  Unanswered& operator=(const Unanswered&) = delete;
  ~Unanswered() {
    // The guard holds its own copy of the resolver, so it relies on that copy seeing an answer
    // given through call.resolver; otherwise it would answer a second time.
    if (!resolver_.answered()) refusal(command_).deliver(resolver_);
  }

 private:
  platform::Resolver resolver_;
  Command command_;
};

// The argument `name` of the call: null when the payload is none or has no such member. None for a raw payload or
// a JSON payload that is not an object.
std::optional<json::Value> argument(const platform::Payload& payload, std::string_view name) {
  // The two empty results differ: a null value is an absent argument and may go on to the
  // command's body, while nullopt makes run_command reject the call.
  switch (payload.kind) {
    case platform::Payload::Kind::none: return json::Value();
    case platform::Payload::Kind::raw: return std::nullopt;
    case platform::Payload::Kind::json: break;
  }
  if (!payload.json.if_object()) return std::nullopt;
  const json::Value* member = payload.json.find(name);
  return member ? *member : json::Value();
}

// The channel the argument `channel` names.
std::unique_ptr<platform::Channel> channel_argument(const platform::Invocation& call) {
  auto value = argument(call.payload, "channel");
  const std::string* text = value ? value->if_string() : nullptr;
  auto id = text ? platform::channel_reference(*text) : std::nullopt;
  // An absent channel, one that is not a string and one that is no channel reference all end here
  // as a null pointer.
  if (!id || !call.open_channel) return nullptr;
  return call.open_channel(*id);
}

// `call` is taken by value so that the coroutine's frame owns it: the caller data and
// reject_argument refer to it across the suspension.
asio::awaitable<void> run_command(desktop_core::rt::Executor runtime, Command command, platform::Invocation call) {
  // Declared before the first exit, so that each way out of the frame passes through it.
  const Unanswered unanswered(call.resolver, command);
  if (!call.window) {
    call.resolver.reject(platform::window_error(call.name));
    co_return;
  }
  const cmd::Caller caller{call.webview, *call.window, call.state};
  auto reject_argument = [&](std::string_view argument_name) {
    call.resolver.reject(platform::argument_error(call.name, argument_name));
  };
  std::optional<asio::awaitable<CommandAnswer>> body;
  switch (command) {
    case Command::dashboard_subscribe: {
      auto channel = channel_argument(call);
      if (!channel) {
        reject_argument("channel");
        co_return;
      }
      body.emplace(cmd::dashboard_subscribe(caller, std::move(channel)));
      break;
    }
    case Command::dashboard_set_setting: {
      auto key = argument(call.payload, "key");
      auto value = argument(call.payload, "value");
      // Both arguments come from one payload and so fail to decode together; the error names "key"
      // for either. A member that is merely absent reaches the body as null.
      if (!key || !value) {
        reject_argument("key");
        co_return;
      }
      body.emplace(cmd::dashboard_set_setting(caller, std::move(*key), std::move(*value)));
      break;
    }
    case Command::open_external: {
      auto url = argument(call.payload, "url");
      if (!url) {
        reject_argument("url");
        co_return;
      }
      body.emplace(cmd::open_external(caller, std::move(*url)));
      break;
    }
    case Command::dashboard_get_state: body.emplace(cmd::dashboard_get_state(caller, runtime)); break;
    case Command::check_for_updates: body.emplace(cmd::check_for_updates(caller)); break;
    case Command::install_update: body.emplace(cmd::install_update(caller)); break;
    case Command::dashboard_fetch_stt_usage: body.emplace(cmd::dashboard_fetch_stt_usage(caller)); break;
    case Command::open_logs: body.emplace(cmd::open_logs(caller)); break;
    case Command::copy_server_url: body.emplace(cmd::copy_server_url(caller)); break;
    case Command::copy_diagnostics: body.emplace(cmd::copy_diagnostics(caller)); break;
    case Command::start_server: body.emplace(cmd::start_server(caller)); break;
    case Command::stop_server: body.emplace(cmd::stop_server(caller)); break;
    case Command::restart_server: body.emplace(cmd::restart_server(caller)); break;
  }
  // If the body throws, nothing is delivered here and the guard answers as the frame unwinds.
  const CommandAnswer answer = co_await std::move(*body);
  answer.deliver(call.resolver);
}

}  // namespace

bool invoke_handler(const desktop_core::rt::Executor& runtime, platform::Invocation call) {
  const Entry* found = nullptr;
  for (const Entry& entry : kCommands) {
    // The names in the table are distinct, so going on after a match changes nothing.
    if (entry.name == call.name) found = &entry;
  }
  if (!found) return false;
  const Command command = found->command;
  // `found` points into the table and not into `call`, so its name can still be read while `call`
  // is moved away.
  desktop_core::rt::spawn(runtime, run_command(runtime, command, std::move(call)),
                          {kInvokeLogTarget, "a page command panicked", {{"command", std::string(found->name)}}});
  return true;
}

}  // namespace velquarin_desktop_lib

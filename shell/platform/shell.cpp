/*
 * Takes a page's call from parsed message to answer script. take_page_message turns a PageMessage
 * into an Invocation, dispatch checks the permission and hands it to the configured handler, and
 * the Resolver carries the answer back through the deliver function it was built with. Copies of a
 * Resolver share one State, so the first answer wins whichever copy gives it. Errors travel as
 * JSON string texts, and the script builders turn answers and channel messages into JavaScript for
 * the page.
 */
#include "shell/platform/shell.hpp"

#include <atomic>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/log/log.hpp"

namespace velquarin_desktop_lib::platform {

namespace json = desktop_core::json;

struct Resolver::State {
  std::atomic<bool> answered{false};
  std::function<void(Answer)> deliver;
};

Resolver::Resolver(std::function<void(Answer)> deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void Resolver::answer(Answer answer) const {
  // exchange lets exactly one caller through, even when two threads answer at once; later answers
  // are dropped without a sign.
  if (state_->answered.exchange(true)) return;
  if (state_->deliver) state_->deliver(std::move(answer));
}

void Resolver::resolve_value(std::string json_text) const { answer(Answer{true, std::move(json_text)}); }

void Resolver::resolve_text(std::string_view text) const {
  std::string quoted;
  json::StringSink sink(quoted);
  if (!json::write_string(sink, text)) {
    // Only a text that is not UTF-8 cannot be a JSON string; the page gets no half of it.
    answer(Answer{false, "\"the answer could not be written\""});
    return;
  }
  answer(Answer{true, std::move(quoted)});
}

void Resolver::reject(std::string json_text) const { answer(Answer{false, std::move(json_text)}); }

bool Resolver::answered() const { return state_->answered.load(); }

std::optional<std::uint64_t> channel_reference(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kChannelPrefix.size());
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

bool is_app_url(std::string_view url) {
  // The size test keeps the index in range, and the '/' stops a longer host that merely begins
  // with the origin's text from passing.
  return url.size() > kAppOrigin.size() && url.starts_with(kAppOrigin) && url[kAppOrigin.size()] == '/';
}

namespace {

// A name as a JSON string's content; one that is not UTF-8 is shown as "?".
std::string quoted_name(std::string_view name) {
  std::string out;
  json::StringSink sink(out);
  if (!json::write_string(sink, name)) return "?";
  // The outer quotes are cut off because the callers place the name inside a larger JSON string;
  // the escapes stay, so a"b is inserted as a\"b.
  return out.substr(1, out.size() - 2);
}

}  // namespace

std::string permission_error(std::string_view command, std::string_view webview) {
  return fmt::format("\"the command {} is not allowed on the web view {}\"", quoted_name(command),
                     quoted_name(webview));
}

std::string unknown_command_error(std::string_view command) {
  return fmt::format("\"the command {} was not found\"", quoted_name(command));
}

std::string argument_error(std::string_view command, std::string_view argument) {
  return fmt::format("\"the command {} has no valid argument {}\"", quoted_name(command), quoted_name(argument));
}

std::string window_error(std::string_view command) {
  return fmt::format("\"the command {} came from a web view that is not a window\"", quoted_name(command));
}

// The display texts hold no quote, backslash or control character, so they need no escaping here;
// a new text must keep to that.
std::string page_message_error(PageMessageFault fault) { return fmt::format("\"{}\"", display(fault)); }

void dispatch(const AppConfig& config, Invocation call) {
  // Resolver and name are copied out first, because call is moved into the handler and both are
  // needed for a rejection afterwards.
  const Resolver resolver = call.resolver;
  if (!command_allowed(config.context.commands, call.name, call.webview)) {
    resolver.reject(permission_error(call.name, call.webview));
    return;
  }
  const std::string name = call.name;
  bool handled = false;
  try {
    handled = config.invoke && config.invoke(std::move(call));
  } catch (...) {
    VQ_WARN(kLogTarget, "the page-command handler panicked");
    handled = false;
  }
  // A handler that throws, declines or is not set ends here. If it had already answered before
  // throwing, the resolver ignores this rejection.
  if (!handled) resolver.reject(unknown_command_error(name));
}

void take_page_message(const AppConfig& config, const PageSource& source,
                       const std::expected<PageMessage, PageMessageRefusal>& message) {
  if (!message) {
    const PageMessageRefusal& refusal = message.error();
    if (!refusal.id) {
      VQ_WARN(kLogTarget, "a malformed page message was dropped", {"webview", source.webview});
      return;
    }
    VQ_WARN(kLogTarget, "a page message was refused", {"webview", source.webview},
            {"fault", as_str(refusal.fault)});
    source.resolver(*refusal.id).reject(page_message_error(refusal.fault));
    return;
  }
  const Resolver resolver = source.resolver(message->id);
  auto payload = decode_payload(message->kind, message->body);
  if (!payload) {
    resolver.reject(argument_error(message->name, "payload"));
    return;
  }
  // The name is copied into a string because PageMessage only borrows the message text, which need
  // not outlive a call that is answered later.
  Invocation call{std::string(message->name), std::move(*payload), source.webview, source.window, resolver,
                  source.open_channel, config.state};
  dispatch(config, std::move(call));
}

std::string js_string_literal(std::string_view text) {
  std::string out = "\"";
  // unsigned char matters: as a negative char, a byte of 0x80 or more would pass the c < 0x20 test
  // and be escaped.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&' || c == '\'') {
      // For example '<' becomes \x3c and a line break \x0a, so the literal holds no raw markup
      // character or line break.
      out += fmt::format("\\x{:02x}", c);
    } else {
      // Bytes above 0x7f pass as they are: the script is UTF-8, and U+2028/U+2029 are legal in string literals.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The IPC object's entry points for native code are not enumerable; a page without the object ignores the script.
std::string answer_script(std::uint64_t id, const Answer& answer) {
  // The answer's JSON goes in as a quoted string, not as script source: id 7 with ok and the JSON
  // 1 ends in __answer(7, true, "1").
  return fmt::format("window.__ZELMO_INTERNALS__ && window.__ZELMO_INTERNALS__.__answer({}, {}, {});", id,
                     answer.ok ? "true" : "false", js_string_literal(answer.json));
}

std::string channel_message_script(std::uint64_t callback, std::uint64_t index, std::string_view json_text) {
  return fmt::format("window.__ZELMO_INTERNALS__ && window.__ZELMO_INTERNALS__.__message({}, {}, {});", callback,
                     index, js_string_literal(json_text));
}

std::string channel_end_script(std::uint64_t callback, std::uint64_t index) {
  return fmt::format("window.__ZELMO_INTERNALS__ && window.__ZELMO_INTERNALS__.__end({}, {});", callback, index);
}

}  // namespace velquarin_desktop_lib::platform

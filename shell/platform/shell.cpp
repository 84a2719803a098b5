#include "shell/platform/shell.hpp"

#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "core/json/reader.hpp"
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
  return url.size() > kAppOrigin.size() && url.starts_with(kAppOrigin) && url[kAppOrigin.size()] == '/';
}

namespace {

// A name as a JSON string's content; one that is not UTF-8 is shown as "?".
std::string quoted_name(std::string_view name) {
  std::string out;
  json::StringSink sink(out);
  if (!json::write_string(sink, name)) return "?";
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

void dispatch(const AppConfig& config, Invocation call) {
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
  if (!handled) resolver.reject(unknown_command_error(name));
}

std::optional<PageMessage> parse_page_message(std::string_view text) {
  std::size_t cut[3];
  std::size_t from = 0;
  for (auto& c : cut) {
    c = text.find('\n', from);
    if (c == std::string_view::npos) return std::nullopt;
    from = c + 1;
  }
  std::string_view id_text = text.substr(0, cut[0]);
  std::string_view kind = text.substr(cut[0] + 1, cut[1] - cut[0] - 1);
  PageMessage m{};
  auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), m.id);
  if (id_text.empty() || ec != std::errc() || end != id_text.data() + id_text.size()) return std::nullopt;
  if (kind != "n" && kind != "j" && kind != "r") return std::nullopt;
  m.kind = kind.front();
  m.body = std::string(text.substr(cut[1] + 1, cut[2] - cut[1] - 1));
  m.name = std::string(text.substr(cut[2] + 1));
  return m;
}

std::optional<Payload> decode_payload(char kind, std::string_view body) {
  Payload p;
  switch (kind) {
    case 'n':
      if (!body.empty()) return std::nullopt;
      return p;
    case 'j': {
      auto value = json::parse(body, json::Options{.order = json::MemberOrder::as_read});
      if (!value) return std::nullopt;
      p.kind = Payload::Kind::json;
      p.json = std::move(*value);
      return p;
    }
    case 'r': {
      if (body.size() % 2 != 0) return std::nullopt;
      auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
      };
      p.kind = Payload::Kind::raw;
      p.bytes.reserve(body.size() / 2);
      for (std::size_t i = 0; i < body.size(); i += 2) {
        const int hi = nibble(body[i]);
        const int lo = nibble(body[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        p.bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
      }
      return p;
    }
    default: return std::nullopt;
  }
}

std::string js_string_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&' || c == '\'') {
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

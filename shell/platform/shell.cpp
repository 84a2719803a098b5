#include "shell/platform/shell.hpp"

#include <charconv>

#include <fmt/format.h>

namespace velquarin_desktop_lib::platform {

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

std::string resolve_script(std::uint64_t call_id, const Answer& answer) {
  return fmt::format("window.__vq_ipc && window.__vq_ipc.__resolve({}, {}, {});", call_id,
                     answer.ok ? "true" : "false", js_string_literal(answer.json));
}

std::string deliver_script(std::uint64_t channel, std::string_view json) {
  return fmt::format("window.__vq_ipc && window.__vq_ipc.__deliver({}, {});", channel, js_string_literal(json));
}

std::optional<PageMessage> parse_page_message(std::string_view text) {
  auto first = text.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view id_text = text.substr(0, first);
  PageMessage m{};
  auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), m.id);
  if (ec != std::errc() || end != id_text.data() + id_text.size() || id_text.empty()) return std::nullopt;
  m.command = std::string(text.substr(first + 1, second - first - 1));
  if (m.command.empty()) return std::nullopt;
  m.payload = std::string(text.substr(second + 1));
  if (m.payload.empty()) m.payload = "null";
  return m;
}

namespace {

// A name as it may stand inside a JSON string without escapes; anything else is shown as "?".
std::string_view plain_name(std::string_view name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return "?";
  }
  return name;
}

}  // namespace

Answer refusal_answer(std::string_view command, std::string_view window) {
  return Answer{false, fmt::format("\"the command {} is not allowed on the window {}\"", plain_name(command),
                                   plain_name(window))};
}

}  // namespace velquarin_desktop_lib::platform

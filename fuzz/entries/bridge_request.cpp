// A control message payload as the link checks it, then the bridge request parser over the checked value. A
// refusal names the kind and a member path that leads through the message (or the type); an accepted request
// holds the message's own texts, under the rules of their readers, and members no kind reads change nothing. The
// ids and headers of accepted requests are also written back through the reply encoders and read again.

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/bridge/frames/reply.hpp"
#include "core/i18n/languages.hpp"
#include "core/ipc/messages.hpp"
#include "core/ipc/reader.hpp"
#include "core/ipc/wire/request.hpp"
#include "core/json/reader.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {
namespace {

namespace json = desktop_core::json;
namespace wire = desktop_core::ipc::wire;
namespace frames = desktop_core::bridge::frames;

// The members each kind reads, in kRequestKinds' order.
const std::vector<std::string_view> kMembersRead[] = {
    {"reqId", "sessionNonce", "direction", "listenParams", "sttMode"},
    {"chars"},
    {"id", "url", "method", "headers", "body"},
    {"id"},
    {"id"},
    {"id"},
    {"id"},
    {"id", "voiceId", "language"},
};

std::optional<std::size_t> kind_index(std::string_view type) {
  const auto& kinds = wire::kRequestKinds;
  const auto it = std::find(kinds.begin(), kinds.end(), type);
  if (it == kinds.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kinds.begin());
}

// The member's string, or nullptr.
const std::string* text_of(const json::Value& message, std::string_view name) {
  const json::Value* member = message.find(name);
  return member ? member->if_string() : nullptr;
}

bool same_text(const json::Value& message, std::string_view name, std::string_view read) {
  const std::string* text = text_of(message, name);
  return text != nullptr && *text == read;
}

bool same_optional(const json::Value& message, std::string_view name, const std::optional<std::string>& read) {
  return read ? same_text(message, name, *read) : message.find(name) == nullptr;
}

Broken check_refusal(const json::FieldPath& error, const json::Value& message) {
  const std::optional<std::string_view> type = desktop_core::ipc::messages::message_type(message);
  const std::optional<std::size_t> kind = type ? kind_index(*type) : std::nullopt;
  if (!kind) {
    const std::string want = message.if_object() ? "type" : "";
    if (error.kind != wire::kChildBridge || error.path != want) {
      return fmt::format("a message of no request kind refused as {}", error.display());
    }
    return std::nullopt;
  }
  if (error.kind != wire::kRequestKinds[*kind]) return fmt::format("a {} refused as {}", *type, error.kind);
  // The path starts at a member the kind reads, and all but its last segment lead through the message.
  const std::string_view first = std::string_view(error.path).substr(0, error.path.find('.'));
  const auto& read = kMembersRead[*kind];
  if (std::find(read.begin(), read.end(), first) == read.end()) {
    return fmt::format("a {} refused at {}, which it does not read", *type, error.path);
  }
  // No member of a request has a path of its own inside: a bad header fails at "headers".
  if (first != error.path) return fmt::format("a {} refused inside a member: {}", *type, error.path);
  return std::nullopt;
}

// The headers written back as translate-fetch-headers read again as the same names and values.
Broken check_headers(const wire::TranslateFetchRequest& request) {
  if (!request.headers) return std::nullopt;
  const auto& headers = *request.headers;
  for (std::size_t i = 1; i < headers.size(); ++i) {
    if (!(headers[i - 1].first < headers[i].first)) return "headers not in strictly ascending byte order";
  }
  std::vector<wire::Header> views(headers.begin(), headers.end());
  const frames::ReplyPayload payload = frames::encode_translate_fetch_headers(request.id, 200, views);
  if (!payload) {
    if (payload.error() == frames::NoFrame::over_budget) return std::nullopt;
    return "translate-fetch-headers refused for texts of a valid message";
  }
  auto reread = json::parse(payload->view(), json::Options{.order = json::MemberOrder::as_read});
  if (!reread) return "translate-fetch-headers wrote text that does not read as JSON";
  const json::Value* written = reread->find("headers");
  const json::Object* object = written ? written->if_object() : nullptr;
  if (!object || object->size() != headers.size()) return "translate-fetch-headers lost or added headers";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const json::Member& member = (*object)[i];
    const std::string* value = member.value.if_string();
    if (member.key != headers[i].first || !value || *value != headers[i].second) {
      return fmt::format("the header {:?} came back changed", headers[i].first);
    }
  }
  return std::nullopt;
}

// An id written into a failure reply reads back as itself.
Broken check_id_reply(std::string_view kind, std::string_view id) {
  if (id.empty()) return "an accepted request with an empty id";
  const frames::ReplyPayload payload = frames::encode_id_reply(kind, id, false, "bad_response");
  if (!payload) {
    if (payload.error() == frames::NoFrame::over_budget) return std::nullopt;
    return "a failure reply refused for the id of a valid message";
  }
  auto reread = json::parse(payload->view());
  const std::string* read_id = reread ? text_of(*reread, "id") : nullptr;
  if (!read_id || *read_id != id) return "the id came back changed from a failure reply";
  return std::nullopt;
}

Broken check_request(const wire::BridgeRequest& request, const json::Value& message) {
  if (desktop_core::ipc::messages::message_type(message) != request.kind()) {
    return fmt::format("a message read as {}", request.kind());
  }
  if (const auto* relay = std::get_if<wire::RelayOpenRequest>(&request)) {
    if (relay->req_id.empty() || relay->session_nonce.empty()) return "a relay open with an empty reqId or nonce";
    if (!same_text(message, "reqId", relay->req_id) || !same_text(message, "sessionNonce", relay->session_nonce) ||
        !same_text(message, "direction", wire::as_str(relay->direction)) ||
        !same_optional(message, "listenParams", relay->listen_params)) {
      return "a relay open read another text";
    }
    if (relay->stt_mode ? !same_text(message, "sttMode", wire::as_str(*relay->stt_mode))
                        : message.find("sttMode") != nullptr) {
      return "a relay open read another sttMode";
    }
    return std::nullopt;
  }
  if (const auto* usage = std::get_if<wire::TtsUsage>(&request)) {
    const json::Value* chars = message.find("chars");
    if (!std::isfinite(usage->chars) || !chars || chars->to_f64() != usage->chars) return "chars read as another number";
    return std::nullopt;
  }
  const std::string* id = text_of(message, "id");
  if (!id) return "an id read from no id";
  const std::string_view read_id = std::visit(
      [](const auto& r) -> std::string_view {
        if constexpr (requires { r.id; }) return r.id;
        return {};
      },
      static_cast<const wire::BridgeRequest::variant&>(request));
  if (read_id != *id) return "the id read as another text";
  if (auto broken = check_id_reply(request.kind(), read_id)) return broken;
  if (const auto* fetch = std::get_if<wire::TranslateFetchRequest>(&request)) {
    if (!same_text(message, "url", fetch->url) || fetch->url.empty() ||
        !same_optional(message, "method", fetch->method) || !same_optional(message, "body", fetch->body)) {
      return "a fetch read another text";
    }
    if (fetch->body && wire::count_utf16_units(*fetch->body) > 1000000) return "a body over 1000000 units";
    return check_headers(*fetch);
  }
  if (const auto* preview = std::get_if<wire::VoicePreviewRequest>(&request)) {
    const std::string& voice = preview->voice_id;
    if (!same_text(message, "voiceId", voice) || voice.size() < 14 || voice.size() > 70 ||
        !voice.starts_with("studio:")) {
      return fmt::format("the voice id {:?} breaks its pattern", voice);
    }
    const auto& codes = desktop_core::i18n::SUPPORTED_LANGUAGES;
    const auto own_entry = [&](std::string_view code) { return code.data() == preview->language.data(); };
    if (!same_text(message, "language", preview->language) || std::none_of(codes.begin(), codes.end(), own_entry)) {
      return "a language that is not the table's own entry";
    }
  }
  return std::nullopt;
}

}  // namespace

Broken bridge_request(std::string_view input) {
  auto parsed = desktop_core::ipc::reader::parse_control(input);
  if (!parsed) return std::nullopt;
  const json::Value& message = parsed->value;
  const auto read = wire::parse_bridge_request(message);

  // A member that no kind reads, added or replaced, changes nothing.
  json::Value widened = message;
  if (json::Object* object = widened.if_object()) object->insert_or_assign("~unread", json::Value(json::Array{}));
  if (wire::parse_bridge_request(widened) != read) return "a member no kind reads changed the result";

  if (!read) return check_refusal(read.error(), message);
  return check_request(*read, message);
}

}  // namespace vq_fuzz

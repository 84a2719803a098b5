#pragma once

// The translate stream messages the host wrote, in short, for the translate bridge's tests.

#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/store/data_protection.hpp"

namespace vq_translate_test {

// A message in short: "<id> headers 200 {name=value,...}", "<id> chunk <bytes>", "<id> end", "<id> error <code>".
inline std::string brief(const std::string& text) {
  auto value = desktop_core::json::parse(text);
  if (!value) return "unparsed " + text;
  const auto member = [&](std::string_view name) -> std::string {
    const desktop_core::json::Value* found = value->find(name);
    const std::string* s = found ? found->if_string() : nullptr;
    return s ? *s : std::string();
  };
  const std::string type = member("type");
  const std::string head = member("id") + " ";
  if (type == "translate-fetch-headers") {
    std::string out = head + "headers " + std::to_string(*value->find("status")->if_u64()) + " {";
    for (const auto& m : *value->find("headers")->if_object()) out += m.key + "=" + *m.value.if_string() + ",";
    return out + "}";
  }
  if (type == "translate-fetch-chunk") {
    auto bytes = desktop_core::store::data_protection::from_base64(member("chunk"));
    return head + "chunk " + (bytes ? std::to_string(bytes->size()) : "undecodable");
  }
  if (type == "translate-fetch-end") return head + "end";
  if (type == "translate-fetch-error") return head + "error " + member("error");
  return text;
}

// The chunks' bytes of one stream, decoded one by one and put together.
inline std::string body_of(const std::vector<std::string>& texts) {
  std::string body;
  for (const std::string& text : texts) {
    auto value = desktop_core::json::parse(text);
    if (!value || *value->find("type")->if_string() != "translate-fetch-chunk") continue;
    auto bytes = desktop_core::store::data_protection::from_base64(*value->find("chunk")->if_string());
    body.append(bytes->begin(), bytes->end());
  }
  return body;
}

}  // namespace vq_translate_test

#include "core/bridge/relay/frames.hpp"

#include <string>
#include <utility>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/util/utf8.hpp"

namespace desktop_core::bridge::relay::frames {

namespace {

// Members are given in byte order of their names, so the object is written as it is held.
json::Value object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object object;
  object.reserve(members.size());
  for (const auto& [name, value] : members) object.push_back(std::string(name), value);
  return json::Value(std::move(object));
}

}  // namespace

json::Value ready_frame() { return object_of({{"t", "ready"}}); }

json::Value error_frame(bool network) {
  return object_of({{"code", network ? "network_deepgram" : "relay_unavailable"}, {"t", "error"}});
}

json::Value backpressure_frame(bool pause) { return object_of({{"pause", pause}, {"t", "backpressure"}}); }

json::Value close_frame(std::uint16_t code, std::string_view reason) {
  const std::string_view cut = desktop_core::util::utf8::cut_at_boundary(reason, kMaxCloseReason);
  return object_of({{"code", code}, {"reason", cut}, {"t", "close"}});
}

json::Value wrap_control(json::Value object) {
  json::sort_members(object);
  json::Object wrapped;
  wrapped.reserve(2);
  wrapped.push_back("control", std::move(object));
  wrapped.push_back("t", json::Value("control"));
  return json::Value(std::move(wrapped));
}

std::string_view display(ControlBudgetError) { return "control frame over budget"; }

Classified classify_text(std::string_view text, std::uint64_t budget) {
  // Without the member's bytes, only a \u escape could still spell its name.
  if (text.find(kRelayMember) == std::string_view::npos && text.find("\\u") == std::string_view::npos) return {};
  json::Options options;
  // A 64th open container fails the read, which makes the text data.
  options.max_depth = kMaxControlDepth;
  auto value = json::parse(text, options);
  if (!value) return {};
  const json::Object* object = value->if_object();
  const json::Value* marker = object ? object->find(kRelayMember) : nullptr;
  const bool* flag = marker ? marker->if_bool() : nullptr;
  if (!flag || !*flag) return {};
  if (budget < kFrameHeader) return {TextClass::over_budget, {}};
  Classified out{TextClass::control, wrap_control(std::move(*value))};
  ControlFrameBudget counter(budget - kFrameHeader);
  if (!json::write_compact(out.wrapped, counter)) return {TextClass::over_budget, {}};
  return out;
}

}  // namespace desktop_core::bridge::relay::frames

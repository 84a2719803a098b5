// One text message of the speech service as the relay session classifies it. Data carries nothing; a control
// message is the whole object with its marker true, fits its budget with the frame header and classifies again
// as itself; an over-budget message is a control message that does not fit.

#include <fmt/format.h>

#include "core/bridge/relay/frames.hpp"
#include "core/json/writer.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {
namespace {

namespace json = desktop_core::json;
namespace frames = desktop_core::bridge::relay::frames;

// The first byte picks the budget: the session's own for most inputs, else a small one that every path can pass.
std::uint64_t budget_of(unsigned char pick) { return pick < 0x80 ? frames::kControlBudget : pick - 0x80; }

}  // namespace

Broken relay_text(std::string_view input) {
  if (input.empty()) return std::nullopt;
  const std::uint64_t budget = budget_of(static_cast<unsigned char>(input[0]));
  const std::string_view text = input.substr(1);
  const frames::Classified got = frames::classify_text(text, budget);
  const bool may_be_control =
      text.find(frames::kRelayMember) != std::string_view::npos || text.find("\\u") != std::string_view::npos;
  if (got.kind != frames::TextClass::control) {
    if (!got.wrapped.is_null()) return "a value beside a text that is not a control message";
    if (got.kind == frames::TextClass::data) return std::nullopt;
    if (!may_be_control) return "over budget without the member or an escape";
    // Over budget: with room enough it is a control message that takes more than this budget allows.
    const frames::Classified roomy = frames::classify_text(text, std::uint64_t{1} << 40);
    if (roomy.kind != frames::TextClass::control) return "over budget, yet no control message with room";
    const std::uint64_t size = json::to_compact(roomy.wrapped).value().size();
    if (budget >= frames::kFrameHeader && size <= budget - frames::kFrameHeader) return "over budget, yet it fits";
    return std::nullopt;
  }
  if (!may_be_control) return "a control message without the member or an escape";
  const json::Object* wrapped = got.wrapped.if_object();
  if (wrapped == nullptr || wrapped->size() != 2) return "the wrapper is not an object of two members";
  const json::Value* t = wrapped->find("t");
  if (t == nullptr || t->if_string() == nullptr || *t->if_string() != "control") {
    return "the wrapper's t is not control";
  }
  const json::Value* control = wrapped->find("control");
  const json::Value* marker = control != nullptr ? control->find(frames::kRelayMember) : nullptr;
  if (marker == nullptr || marker->if_bool() == nullptr || !*marker->if_bool()) return "the marker is not true";
  auto encoded = json::to_compact(got.wrapped);
  if (!encoded) return "the wrapped control message does not write";
  if (encoded->size() + frames::kFrameHeader > budget) {
    return fmt::format("{} bytes with the header pass the budget {}", encoded->size() + frames::kFrameHeader, budget);
  }
  // The object as written classifies again as the same control message.
  const frames::Classified again = frames::classify_text(json::to_compact(*control).value(), budget);
  if (again.kind != frames::TextClass::control || json::to_compact(again.wrapped).value() != *encoded) {
    return "the control object as written does not classify as itself";
  }
  return std::nullopt;
}

}  // namespace vq_fuzz

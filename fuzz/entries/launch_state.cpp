// launch-state.json as the store reads it: only a text that is not a JSON object is refused; whatever is
// decoded encodes to a text that decodes to the same state with nothing dropped.

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/store/launch_state.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {

namespace ls = desktop_core::store::launch_state;

Broken launch_state(std::string_view input) {
  auto decoded = ls::decode(input);
  if (!decoded) {
    auto parsed = desktop_core::json::parse(input);
    if (parsed && parsed->if_object() != nullptr) return "a JSON object refused as a whole";
    return std::nullopt;
  }
  for (const std::string& dropped : decoded->dropped) {
    if (dropped.empty()) return "a dropped field without a name";
  }
  auto bytes = ls::encode(decoded->state);
  if (!bytes) return "a decoded state could not be encoded";
  auto again = ls::decode(bytes->view());
  if (!again) return "an encoded state does not decode";
  if (!again->dropped.empty()) return fmt::format("an encoded state drops {}", again->dropped.front());
  if (!(again->state == decoded->state)) return "a state changed through encode and decode";
  return std::nullopt;
}

}  // namespace vq_fuzz

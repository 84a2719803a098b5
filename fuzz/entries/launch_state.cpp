// launch-state.json as the store reads it: only a text that is not a JSON object is refused; a number kept is
// the number in the text; whatever is decoded encodes to a text that decodes to the same state with nothing
// dropped.

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/store/launch_state.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {

namespace ls = desktop_core::store::launch_state;
namespace json = desktop_core::json;

namespace {

// A number field that was kept holds the value of the member it came from.
template <class T>
bool kept_as_written(const std::optional<T>& field, const json::Value* member) {
  if (!field) return true;
  if (member == nullptr) return false;
  const std::optional<double> written = member->to_f64();
  return written && static_cast<double>(*field) == *written;
}

}  // namespace

Broken launch_state(std::string_view input) {
  auto decoded = ls::decode(input);
  if (!decoded) {
    auto parsed = desktop_core::json::parse(input);
    if (parsed && parsed->if_object() != nullptr) return "a JSON object refused as a whole";
    return std::nullopt;
  }
  const json::Value root = *json::parse(input);
  const ls::LaunchState& state = decoded->state;
  const json::Value* intent = root.find("installIntent");
  if (!kept_as_written(state.started_at, root.find("startedAt")) ||
      !kept_as_written(state.cohort_bucket, root.find("cohortBucket")) ||
      !kept_as_written(state.unstable_streak != 0 ? std::optional(state.unstable_streak) : std::nullopt,
                       root.find("unstableStreak")) ||
      !kept_as_written(state.install_intent ? state.install_intent->handed_off_at : std::nullopt,
                       intent != nullptr ? intent->find("handedOffAt") : nullptr)) {
    return "a number kept with another value than the text's";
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

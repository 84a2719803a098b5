// electron-cleanup.json as the clean-up reads it: any bytes answer a state or damaged. A state read keeps the
// document rules, does not depend on the order of its members, and is written back compactly in no more bytes
// than it was read from (so a state read within the cap can always be written), to a text that reads as the
// same state and is written again unchanged.

#include <string>

#include "core/app/electron_cleanup/run/state_files.hpp"
#include "core/json/reader.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {

namespace run = desktop_core::app::electron_cleanup::run;
namespace json = desktop_core::json;

Broken cleanup_state(std::string_view input) {
  const auto state = run::parse_state(input);
  if (!state) return std::nullopt;
  if (!state->is_valid()) return "a state read that breaks a document rule";
  const auto by_key = json::parse(input, {.duplicates = json::Duplicates::refuse});
  if (!by_key) return "a state read from a text the strict reader refuses";
  if (run::state_from_raw(*by_key) != state) return "the member order changed the state";

  const auto written = run::encode_state(*state);
  if (!written) {
    if (input.size() <= run::kStateFileCap) return "a state read within the cap could not be written";
    return std::nullopt;
  }
  if (written->size() > input.size()) return "the written state is longer than the text it was read from";
  const auto again = run::parse_state(*written);
  if (!again) return "a written state does not read";
  if (*again != *state) return "a state changed through writing and reading";
  const auto rewritten = run::encode_state(*again);
  if (!rewritten || *rewritten != *written) return "a written state is not written again to the same bytes";
  return std::nullopt;
}

}  // namespace vq_fuzz

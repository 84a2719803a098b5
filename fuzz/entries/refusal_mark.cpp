// The stage refusal mark as the store reads it: any bytes answer none or a mark of count 1 or 2 whose encoding
// fits the read cap and reads back to the same mark.

#include "core/updater/refusal_mark.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {

namespace rm = desktop_core::updater::refusal_mark;

Broken refusal_mark(std::string_view input) {
  const auto mark = rm::parse_mark(input);
  if (!mark) return std::nullopt;
  if (!input.starts_with('{')) return "a mark that does not begin with {";
  if (mark->count != 1 && mark->count != 2) return "a count other than 1 or 2";
  const std::string encoded = rm::encode_mark(*mark);
  if (encoded.size() > rm::kMarkCap) return "an encoding above the read cap";
  if (rm::parse_mark(encoded) != mark) return "an encoding that does not read back to the mark";
  return std::nullopt;
}

}  // namespace vq_fuzz

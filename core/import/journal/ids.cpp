/*
 * Turns text into the two id types: each parse runs its check on the text first and copies it only
 * when that passes, otherwise answering none.
 */
#include "core/import/journal/ids.hpp"

#include "core/store/generation.hpp"
#include "core/util/ids.hpp"

namespace desktop_core::import::journal {

std::optional<MigrationId> MigrationId::parse(std::string_view text) {
  if (!util::ids::is_lower_uuid_text(text)) return std::nullopt;
  return MigrationId(std::string(text));
}

std::optional<GenerationId> GenerationId::parse(std::string_view text) {
  if (!store::generation::is_generation_id(text)) return std::nullopt;
  return GenerationId(std::string(text));
}

}  // namespace desktop_core::import::journal

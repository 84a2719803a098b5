/*
 * Tells whether a generation's configuration still loads, by walking to its directory one real
 * level at a time and parsing what lies there. The parsed document is dropped; callers learn only
 * yes or no, and a failed walk gives the same no as a damaged file.
 */
#include "core/import/journal/activated_store.hpp"

#include "core/import/journal/dir/chain.hpp"
#include "core/store/config.hpp"
#include "core/store/config_store.hpp"
#include "core/store/generation.hpp"

namespace desktop_core::import::journal {

namespace {

constexpr std::size_t kConfigCap = 1'048'576;

// Missing, unreadable and unparsable all give false, so the caller can simply try the next name.
bool config_parses(const dir::OwnedFd& generation_dir, std::string_view name) {
  auto bytes = dir::read_file_at(generation_dir, name, kConfigCap);
  if (!bytes || !*bytes) return false;
  const bool parses = store::config::ConfigDocument::from_json((*bytes)->bytes()).has_value();
  (*bytes)->wipe();
  return parses;
}

}  // namespace

bool check_activated_store(const std::filesystem::path& data_root, const GenerationId& generation) {
  const std::string_view levels[] = {store::generation::kGenDir, generation.text()};
  auto chain = dir::open_dir_chain(data_root, levels, false);
  if (!chain) return false;
  // The backup is read only when config.json fails, whatever the reason.
  return config_parses(chain->dir, store::config_store::kConfigFile) ||
         config_parses(chain->dir, store::config_store::kBackupFile);
}

}  // namespace desktop_core::import::journal

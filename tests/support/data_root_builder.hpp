#pragma once

// Data roots by code, for the import's tests: the current pointer, gen/<id> directories whose config names a
// migration and that hold analytics files of given sizes, the launch state with its currentCopy, journals and
// working files; readers of what a root holds afterwards; and the import environment over a root with a vault
// in memory.
//
//   vq_test::TempDir dir;
//   vq_test::DataRootBuilder(dir.path())
//       .generation(generation_id(1), migration_id(1), {{AnalyticsFileKind::outbox, 12}})
//       .current(generation_id(1))
//       .launch_state(generation_id(1))
//       .journal(JournalBuilder(migration_id(1), TxnState::committed).build());

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/import/journal/ids.hpp"
#include "core/import/journal/journal.hpp"
#include "core/import/txn/context.hpp"
#include "core/store/credential_store.hpp"

namespace vq_test {

inline constexpr std::uint64_t kImportNow = 1'700'000'100'000;

class DataRootBuilder {
 public:
  using GenerationId = desktop_core::import::journal::GenerationId;
  using MigrationId = desktop_core::import::journal::MigrationId;

  // Which configuration files a generation holds.
  enum class Configs : std::uint8_t { both, config_only, backup_only, none };

  // The root is made when missing.
  explicit DataRootBuilder(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }

  // gen/<id> with config.json and config.json.bak whose "migratedFrom" names `owner` (none: a config without
  // it), and each listed analytics file holding its byte count of bytes.
  DataRootBuilder& generation(const GenerationId& id, const std::optional<MigrationId>& owner,
                              const std::vector<desktop_core::import::journal::FileRecord>& files = {},
                              Configs configs = Configs::both);
  // "current": the id and a line feed; or any bytes.
  DataRootBuilder& current(const GenerationId& id);
  DataRootBuilder& current_bytes(std::string_view bytes);
  // launch-state.json with "currentCopy" (when given) and "startedAt" (when given).
  DataRootBuilder& launch_state(const std::optional<GenerationId>& current_copy,
                                std::optional<std::uint64_t> started_at = std::nullopt);
  // migration/<id>/journal.json holding the journal's text, or any bytes.
  DataRootBuilder& journal(const desktop_core::import::journal::Journal& journal);
  DataRootBuilder& journal_bytes(const MigrationId& migration, std::string_view bytes);
  // migration/<id>/<dir>/<relative> ("stage" or "trash"), its parents made on the way.
  DataRootBuilder& working_file(const MigrationId& migration, std::string_view dir, std::string_view relative,
                                std::string_view bytes);

  // The config.json text of a generation owned by the migration.
  static std::string owned_config(const MigrationId& migration);

 private:
  std::filesystem::path root_;
};

// What a data root holds: the current pointer's text without its line feed, the launch state's "currentCopy",
// the entry names of a directory in order (none when it is missing).
std::optional<std::string> current_pointer(const std::filesystem::path& root);
std::optional<std::string> current_copy(const std::filesystem::path& root);
std::vector<std::string> entry_names(const std::filesystem::path& dir);

// The vault target of a generation's imported token under the release service name, as the fake credential
// store keys it: "app.velquarin.desktop.ws-token/<id>".
std::string ws_token_target(const desktop_core::import::journal::GenerationId& generation);

// An import environment over the root: the vault over `store` (shared by every vault it opens) under the
// release service name, a counting random source, the clock fixed at `now_ms`, no wait for the lock, win32.
desktop_core::import::txn::context::ImportEnv import_env(
    const std::filesystem::path& root, std::shared_ptr<desktop_core::store::credential_store::CredentialStore> store,
    std::uint64_t now_ms = kImportNow);

}  // namespace vq_test

/*
 * Lays out a data root on disk so that a test can start an import from a chosen state, and reads
 * parts of one back. Builder calls write at once and return the builder for chaining; a later call
 * for the same file replaces it. Where a typed call and a raw-bytes call both exist, the typed one
 * renders its text and hands it on, so malformed content takes the same path. The free functions
 * need only the root, and import_env supplies the surroundings with a fixed time.
 */
#include "tests/support/data_root_builder.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/import/package/file_kind.hpp"
#include "core/rt/clock.hpp"
#include "core/store/launch_state.hpp"
#include "core/store/os_vault.hpp"
#include "tests/support/store_fakes.hpp"

namespace vq_test {

namespace fs = std::filesystem;
namespace jr = desktop_core::import::journal;
namespace os_vault = desktop_core::store::os_vault;
namespace cs = desktop_core::store::credential_store;

namespace {

void write_file(const fs::path& path, std::string_view bytes) {
  // Opening a stream does not make missing folders, so they come first.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // No value means the file could not be opened; an empty file gives an empty string.
  if (!in) return std::nullopt;
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

DataRootBuilder::DataRootBuilder(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

std::string DataRootBuilder::owned_config(const MigrationId& migration) {
  // The id is put between the quotes without escaping, so its text must need none.
  return R"({"schemaVersion":1,"migratedFrom":{"at":1700000000123,"migrationId":")" + migration.text() +
         R"(","shell":"electron","version":"2.14.3"}})";
}

DataRootBuilder& DataRootBuilder::generation(const GenerationId& id, const std::optional<MigrationId>& owner,
                                             const std::vector<jr::FileRecord>& files, Configs configs) {
  const fs::path dir = root_ / "gen" / id.text();
  // The folder is made even when no config and no file is asked for, so an empty generation can be
  // built.
  fs::create_directories(dir);
  const std::string config = owner ? owned_config(*owner) : std::string(R"({"schemaVersion":1})");
  // The config and its backup get the same text when both are written.
  if (configs == Configs::both || configs == Configs::config_only) write_file(dir / "config.json", config);
  if (configs == Configs::both || configs == Configs::backup_only) write_file(dir / "config.json.bak", config);
  for (const jr::FileRecord& file : files) {
    // Only the name and size of the record are used: a size of 3 writes "aaa".
    write_file(dir / desktop_core::import::package::file_name(file.name), std::string(file.bytes, 'a'));
  }
  return *this;
}

DataRootBuilder& DataRootBuilder::current(const GenerationId& id) { return current_bytes(id.text() + "\n"); }

DataRootBuilder& DataRootBuilder::current_bytes(std::string_view bytes) {
  write_file(root_ / "current", bytes);
  return *this;
}

DataRootBuilder& DataRootBuilder::launch_state(const std::optional<GenerationId>& copy,
                                               std::optional<std::uint64_t> started_at) {
  std::string text = "{";
  if (copy) text += R"("currentCopy":")" + copy->text() + "\"";
  // The comma depends on the copy being there. Copy x and start 5 give
  // {"currentCopy":"x","startedAt":5}, a start alone gives {"startedAt":5}, and neither gives {}.
  if (started_at) text += std::string(copy ? "," : "") + R"("startedAt":)" + std::to_string(*started_at);
  text += "}";
  write_file(root_ / desktop_core::store::launch_state::kFileName, text);
  return *this;
}

DataRootBuilder& DataRootBuilder::journal(const jr::Journal& journal) {
  // The journal's own id picks the folder. The result of to_json is used unchecked, so the journal
  // must be one that can be written.
  return journal_bytes(journal.migration_id, *journal.to_json());
}

DataRootBuilder& DataRootBuilder::journal_bytes(const MigrationId& migration, std::string_view bytes) {
  write_file(root_ / "migration" / migration.text() / "journal.json", bytes);
  return *this;
}

DataRootBuilder& DataRootBuilder::working_file(const MigrationId& migration, std::string_view dir,
                                               std::string_view relative, std::string_view bytes) {
  write_file(root_ / "migration" / migration.text() / dir / relative, bytes);
  return *this;
}

std::optional<std::string> current_pointer(const fs::path& root) {
  auto text = read_file(root / "current");
  // Takes off just the one newline that current() adds, so any further stray bytes stay visible to
  // the test.
  if (text && !text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

std::optional<std::string> current_copy(const fs::path& root) {
  return desktop_core::store::launch_state::load(root).current_copy;
}

std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code forms make a missing folder give an empty list instead of an exception.
  for (fs::directory_iterator it(dir, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ws_token_target(const jr::GenerationId& generation) {
  return os_vault::release_service_name() + "." + std::string(os_vault::record_prefix(os_vault::RecordKind::WsToken)) +
         generation.text();
}

desktop_core::import::txn::context::ImportEnv import_env(const fs::path& root,
                                                          std::shared_ptr<cs::CredentialStore> store,
                                                          std::uint64_t now_ms) {
  // The clock answers now_ms on every call and the platform is win32 whatever the host, so results
  // do not vary by machine or moment.
  return desktop_core::import::txn::context::ImportEnv{
      .data_root = root,
      .vault = os_vault::VaultProvider(
          os_vault::release_service_name(),
          os_vault::store_factory([store = std::move(store)](const cs::Modifiers&) {
            // Every request gets the same store whatever its modifiers, so a test that keeps the
            // pointer sees what the import wrote.
            return std::expected<std::shared_ptr<cs::CredentialStore>, cs::StoreError>(store);
          })),
      .random = std::make_shared<CountingRandom>(),
      .clock = [now_ms] { return now_ms; },
      .lock_deadline = std::chrono::seconds(0),
      .platform = jr::Platform::win32,
      .lock_clock = std::make_shared<desktop_core::rt::VirtualClock>(),
  };
}

}  // namespace vq_test

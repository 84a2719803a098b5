#pragma once

// The store operations of the clean-up pass: the committed import it acts on, and the writes of its files. The
// pass takes any StateStore; FileStateStore is the one over the data directory's files and the import's
// journals. The pass loads the state and reads the marker's code itself (state_files.hpp).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/electron_cleanup/run/state_files.hpp"
#include "core/import/txn/context.hpp"

namespace desktop_core::app::electron_cleanup::run {

// The committed import the clean-up acts on.
struct ImportSource {
  std::string source_id;  // the import's id: the migration's (bridge) or the generation's (fallback)
  // From the bridge's receipt; none on the fallback route.
  std::optional<std::string> install_dir;
  std::optional<std::string> uninstaller;
  CleanupRoute route = CleanupRoute::bridge;
  std::optional<InstallScope> scope;  // the receipt's scope; none when it names none (always on the fallback route)

  friend bool operator==(const ImportSource&, const ImportSource&) = default;
};

// Why there is no answer about the import.
enum class SourceError : std::uint8_t {
  unavailable,  // "the import journals cannot be read"
};
std::string_view display(SourceError error);

// A source, none (no committed import, or more than one live import), or unavailable.
using SourceAnswer = std::expected<std::optional<ImportSource>, SourceError>;

// The import's answer as the clean-up takes it.
SourceAnswer import_source_of(const import::txn::context::CleanupSource& source);

class StateStore {
 public:
  virtual ~StateStore() = default;

  virtual SourceAnswer import_source() = 0;
  // Present, absent, or unknown for any failure but not found.
  virtual Presence blocked_marker_present() = 0;
  // A state that breaks a document rule is not written (failed).
  virtual ReplaceOutcome write_state(const CleanupState& state) = 0;
  virtual ReplaceOutcome write_blocked_marker(CleanupCode code) = 0;
  // electron-cleanup.json renamed to electron-cleanup.damaged.json.
  virtual std::expected<void, IoError> move_damaged_state() = 0;
};

// The store over <dir>'s files, its import source from current_import_generation over `env`. Used by the one
// clean-up thread.
class FileStateStore final : public StateStore {
 public:
  // `io` must outlive the store.
  FileStateStore(std::filesystem::path dir, import::txn::context::ImportEnv env,
                 const StateFs& io = system_state_fs());

  const std::filesystem::path& dir() const { return dir_; }

  SourceAnswer import_source() override;
  Presence blocked_marker_present() override;
  ReplaceOutcome write_state(const CleanupState& state) override;
  ReplaceOutcome write_blocked_marker(CleanupCode code) override;
  std::expected<void, IoError> move_damaged_state() override;

 private:
  std::filesystem::path dir_;
  import::txn::context::ImportEnv env_;
  const StateFs* io_;
};

}  // namespace desktop_core::app::electron_cleanup::run

#pragma once

// The one owner of a generation's config.json and config.json.bak: opening with recovery from the backup and
// quarantine of an unusable file, the first config of a new generation, the fallback seed, the readers and the
// updates. Every change is made on a copy under the store's lock, written to the backup first and config.json
// second, and committed in memory only after both replaces succeeded.
//
// Lock order: a caller that holds the secrets store's lock may take this store's lock; nothing that holds this
// store's lock takes another store's.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/store/atomic_file.hpp"
#include "core/store/config.hpp"
#include "core/util/ids.hpp"
#include "core/util/io.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::store::config_store {

inline constexpr std::string_view kLogTarget = "desktop_core::store::config_store";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kBackupFile = "config.json.bak";
// Quarantine copies older than this are pruned, beyond the three newest.
inline constexpr std::uint64_t kQuarantineMaxAgeMs = 2'592'000'000;

// The wall time in milliseconds since the Unix epoch. Thread-safe.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::uint64_t now_ms() const = 0;
};
// The system's wall clock (0 before the epoch).
std::shared_ptr<const WallClock> system_wall_clock();

struct ConfigStoreError {
  enum class Case : std::uint8_t {
    NotRegularFile,
    ChangedWhileRead,
    Unreadable,
    QuarantineFailed,
    Encode,
    PlaintextWithoutProof,
    SeedTargetOccupied,
    TooLarge,
    Write,
  };
  Case error;
  std::string file;                       // "config.json" or "config.json.bak" where the case names one
  std::optional<util::io::IoError> io;    // the source, for Unreadable, QuarantineFailed and Write
  std::optional<json::WriteError> encode; // the source, for Encode

  std::string display() const;
  // display() followed by the carried I/O error's own text, for log lines that must tell why (for example
  // "writing config.json.bak failed: Is a directory (os error 21)").
  std::string with_source() const;
};

struct DashboardSettings {
  Theme theme = Theme::System;
  bool auto_start = false;
  bool start_server_on_launch = true;

  friend bool operator==(const DashboardSettings&, const DashboardSettings&) = default;
};

struct SetupFlags {
  bool extension_connected = false;
  bool stt_configured = false;
  bool meet_joined = false;
  bool first_subtitle = false;

  friend bool operator==(const SetupFlags&, const SetupFlags&) = default;
};

struct SetupChange {
  bool changed = false;
  bool extension_newly_connected = false;
  bool meeting_newly_joined = false;

  friend bool operator==(const SetupChange&, const SetupChange&) = default;
};

// The flags of one setup-progress report; none means not reported.
struct SetupReport {
  bool extension_connected = false;
  std::optional<bool> stt_configured;
  std::optional<bool> meet_joined;
  std::optional<bool> first_subtitle;
};

// What the open found; fixed when the store is made.
struct OpenOutcome {
  std::optional<std::filesystem::path> quarantined_copy;
  bool restored_from_backup = false;
  bool started_with_defaults = false;
};

// The state behind the store's lock.
struct StoreState {
  config::ConfigDocument document;
  std::optional<util::secret::SecretBytes> last_written;  // wiped when replaced or released
  bool backup_from_new = false;
};

// One file as read.
struct ConfigRead {
  config::ConfigDocument document;
  util::secret::SecretBytes bytes;
};
struct ConfigAbsent {};
struct ConfigUnusable {};
using ConfigFile = std::variant<ConfigAbsent, ConfigUnusable, ConfigRead>;

// Shared by its owners; every member function is thread-safe.
class ConfigStore {
 public:
  // The locked state. Holding it blocks every reader and update; do not call the store while holding it.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    ~Guard();
    StoreState& state() { return *state_; }
    config::ConfigDocument& document() { return state_->document; }
    const config::ConfigDocument& document() const { return state_->document; }

   private:
    friend class ConfigStore;
    Guard(std::mutex& mutex, StoreState& state);
    std::unique_lock<std::mutex> lock_;
    StoreState* state_;
  };

  ConfigStore(std::filesystem::path directory, StoreState state, OpenOutcome outcome);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  Guard lock() const;
  const OpenOutcome& outcome() const { return outcome_; }
  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& config_path() const { return config_path_; }
  const std::filesystem::path& backup_path() const { return backup_path_; }

  // replace_quick of one of the two files.
  atomic_file::ReplaceOutcome write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) const;

  // Readers: each copies out under the lock.
  std::optional<json::Object> migrated_from() const;
  Theme theme() const;
  // The language chosen by the resolver from the stored uiLang and the system locale.
  std::string ui_language(std::string_view locale,
                          const std::function<std::string(std::optional<std::string_view>, std::string_view)>&
                              resolve_language) const;
  DashboardSettings dashboard_settings() const;
  // Runs the predicate with the lock held; it must not call the store.
  bool read(const std::function<bool(const config::ConfigDocument&)>& predicate) const;
  std::optional<util::secret::SecretBytes> plaintext_ws_token() const;
  // The token when it is at least 16 characters of printable ASCII without space.
  std::optional<util::secret::SecretBytes> usable_plaintext_ws_token() const;

 private:
  std::filesystem::path directory_;
  std::filesystem::path config_path_;
  std::filesystem::path backup_path_;
  mutable std::mutex mutex_;
  mutable StoreState state_;
  OpenOutcome outcome_;
};

// Whether this thread holds some config store's lock (for the lock-order check of the secrets store).
bool lock_held_by_this_thread();

// At least 16 characters, each from "!" to "~".
bool is_usable_token(std::string_view text);

// Opening: sweep, read config.json, else restore from the backup, else quarantine and start from defaults. An
// unusable config.json (too large, not parsing, or not a regular file: a link, a directory, a FIFO) is moved aside
// by its name before the backup takes its place; a backup that is not a regular file counts as unusable and stays.
std::expected<std::shared_ptr<ConfigStore>, ConfigStoreError> open(const std::filesystem::path& directory,
                                                                   const WallClock& clock);
std::expected<ConfigFile, ConfigStoreError> read_config_file(const std::filesystem::path& path,
                                                            std::string_view file_name);

struct PruneCount {
  std::uint32_t deleted = 0;
  std::uint32_t failed = 0;
  friend bool operator==(const PruneCount&, const PruneCount&) = default;
};
PruneCount prune_quarantine(const std::filesystem::path& directory, std::uint64_t now_ms);
bool has_quarantine_copies(const std::filesystem::path& directory);

struct QuarantineName {
  std::uint64_t m = 0;
  std::uint32_t n = 0;
  std::filesystem::path path;
};
// The (M, N) of a quarantine copy "config.corrupt-M.json" or "config.corrupt-M-N.json" (N 1 to 15), or none.
std::optional<QuarantineName> parse_quarantine_name(const std::filesystem::directory_entry& entry);

std::expected<std::shared_ptr<ConfigStore>, ConfigStoreError> seed(const std::filesystem::path& directory,
                                                                   config::ConfigDocument document);
std::expected<void, ConfigStoreError> apply_fallback_seed(const std::filesystem::path& directory,
                                                          config::ConfigDocument seed_document);

SetupFlags setup_flags(const ConfigStore& store);
struct SetupRecorder {
  ConfigStore& store;
  std::atomic<bool>& recorded;
};
std::expected<SetupChange, ConfigStoreError> record_setup_progress(const SetupRecorder& recorder,
                                                                    const SetupReport& report);

void log_not_durable(std::string_view file, const util::io::IoError& error);

// The general change: fn(document copy) -> R, on a copy under the lock, written to both files, then committed.
std::expected<void, ConfigStoreError> update_with(ConfigStore& store,
                                                  const std::function<void(config::ConfigDocument&)>& change);

template <class F>
auto update(ConfigStore& store, F&& change)
    -> std::expected<std::invoke_result_t<F&, config::ConfigDocument&>, ConfigStoreError> {
  using R = std::invoke_result_t<F&, config::ConfigDocument&>;
  if constexpr (std::is_void_v<R>) {
    return update_with(store, [&](config::ConfigDocument& doc) { change(doc); });
  } else {
    std::optional<R> result;
    auto done = update_with(store, [&](config::ConfigDocument& doc) { result.emplace(change(doc)); });
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*result);
  }
}

// Removes the plaintext wsAuthToken when it equals secret, and writes both files with the new bytes.
std::expected<void, ConfigStoreError> update_scrubbed(ConfigStore& store, std::span<const std::uint8_t> secret);

// The callers' changes.
// The device id: the stored one when it is a lower-case UUID text, else a new one (a stored text of another
// form counts as absent). The inner error is the random source's code; the document is written all the same.
std::expected<std::expected<std::string, std::uint32_t>, ConfigStoreError> ensure_device_id(
    ConfigStore& store, const util::ids::RandomSource& random);
// The one-time settings migration, and the removal of updatePolicy and installUpdateOnQuit.
std::expected<void, ConfigStoreError> migrate_settings(ConfigStore& store);
// The secrets store's plaintext fallback: sets wsAuthToken to the protected text, with the proof.
std::expected<void, ConfigStoreError> set_plaintext_ws_token(ConfigStore& store, std::string_view protected_text);

}  // namespace desktop_core::store::config_store

// Opening, recovery, quarantine, seeding and the setup flags of the config store.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/log/log.hpp"
#include "core/store/config_store.hpp"

namespace desktop_core::store::config_store {

namespace {

namespace fs = std::filesystem;
using util::io::ErrorKind;
using util::io::IoError;

constexpr std::string_view kQuarantinePrefix = "config.corrupt-";
constexpr std::string_view kQuarantineSuffix = ".json";

// Leaves the encode source empty; encode_and_write fills the struct directly for the Encode case,
// which needs it.
ConfigStoreError error_of(ConfigStoreError::Case c, std::string_view file = {},
                          std::optional<IoError> io = std::nullopt) {
  return ConfigStoreError{c, std::string(file), std::move(io), std::nullopt};
}

// lstat: the metadata without following a link, or the errno.
std::expected<struct stat, int> link_status(const fs::path& path) {
  struct stat st {};
  // A dangling link still has metadata of its own, so it counts as present here and does not give
  // ENOENT.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

// Looser than parse_quarantine_name: any valid UTF-8 between prefix and suffix counts, so
// "config.corrupt-abc.json" is a sign of an earlier quarantine although pruning never touches it.
// The shortest match is 15 + 5 = 20 bytes, with nothing in the middle.
bool is_quarantine_like(std::string_view name) {
  return json::is_valid_utf8(name) && name.starts_with(kQuarantinePrefix) && name.ends_with(kQuarantineSuffix) &&
         name.size() >= kQuarantinePrefix.size() + kQuarantineSuffix.size();
}

// Accepts only the one usual spelling of a number, so two different names cannot parse to the same
// value: "0" and "17" pass, while "", "017" and "+17" do not.
template <class T>
std::optional<T> canonical_number(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value too large for T is reported through ec, so 4294967296 gives none for a 32-bit T
  // instead of wrapping to 0.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Moves config.json aside under the first free quarantine name.
std::expected<fs::path, IoError> quarantine(const fs::path& directory, const WallClock& clock) {
  return atomic_file::move_aside(directory / kConfigFile, "config.corrupt-", clock.now_ms());
}

// Any config.corrupt-*.json in the directory; a listing that fails finds none.
bool lists_quarantine_copy(const fs::path& directory) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return false;
  // On an error increment(ec) turns the iterator into the end iterator, so the loop stops and the
  // answer is that no copy was found.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (is_quarantine_like(it->path().filename().native())) return true;
  }
  return false;
}

std::expected<void, ConfigStoreError> write_both(const fs::path& directory, const util::secret::SecretBytes& bytes) {
  for (std::string_view file : {kBackupFile, kConfigFile}) {
    auto outcome = atomic_file::replace_quick(directory / file, bytes.bytes());
    if (outcome.kind() == atomic_file::ReplaceOutcome::Kind::Failed) {
      return std::unexpected(error_of(ConfigStoreError::Case::Write, file, *outcome.error()));
    }
    // The new content is in place in this case, so it is logged and counted as success.
    if (outcome.kind() == atomic_file::ReplaceOutcome::Kind::NotDurable) log_not_durable(file, *outcome.error());
  }
  return {};
}

// Encodes, checks the cap and writes the backup then config.json. The encoding is answered for the store.
std::expected<util::secret::SecretBytes, ConfigStoreError> encode_and_write(const fs::path& directory,
                                                                           const config::ConfigDocument& doc) {
  auto bytes = doc.to_json();
  if (!bytes) return std::unexpected(ConfigStoreError{ConfigStoreError::Case::Encode, {}, std::nullopt, bytes.error()});
  // Checked before any write, because read_config_file treats a file above the same cap as
  // unusable and the next open would reject it.
  if (bytes->size() > atomic_file::STATE_FILE_CAP) {
    // The encoded text can contain the plaintext token, so each failing path wipes it before
    // returning.
    bytes->wipe();
    return std::unexpected(error_of(ConfigStoreError::Case::TooLarge, kConfigFile));
  }
  if (auto written = write_both(directory, *bytes); !written) {
    bytes->wipe();
    return std::unexpected(std::move(written.error()));
  }
  return std::move(*bytes);
}

// What stands at a path that is not a regular file, for the log.
std::string_view form_of(const fs::path& path) {
  // This is a fresh look at the path, made only for the log. If the entry has vanished or become a
  // regular file since the read, the answer is "unknown".
  auto st = link_status(path);
  if (!st) return "unknown";
  if (S_ISLNK(st->st_mode)) return "symbolic link";
  if (S_ISDIR(st->st_mode)) return "directory";
  if (S_ISFIFO(st->st_mode)) return "fifo";
  if (S_ISSOCK(st->st_mode)) return "socket";
  if (S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode)) return "device";
  return "unknown";
}

// read_config_file for the open: something other than a regular file under the name (a link, a directory, a FIFO)
// is unusable like content that does not parse, so that the open recovers from it. It is never followed or opened;
// config.json is moved aside by its name and a backup stays where it is.
std::expected<ConfigFile, ConfigStoreError> read_for_open(const fs::path& path, std::string_view file_name) {
  auto read = read_config_file(path, file_name);
  // Unreadable and ChangedWhileRead stay errors that end the open: they do not show that the
  // content is bad, so nothing is quarantined or replaced because of them.
  if (read || read.error().error != ConfigStoreError::Case::NotRegularFile) return read;
  VQ_WARN(kLogTarget, "state path is not a regular file", {"file", file_name}, {"form", form_of(path)});
  return ConfigFile{ConfigUnusable{}};
}

}  // namespace

// Sorts a read into three results and an error. Absent means there is no file, unusable means the
// content is too large or does not parse, and a successful read carries both the document and its
// exact bytes. The error is for cases where the content could not be judged. Nothing on disk is
// changed here; the caller decides what to do with an unusable file.
std::expected<ConfigFile, ConfigStoreError> read_config_file(const fs::path& path, std::string_view file_name) {
  auto read = atomic_file::read_capped(path, atomic_file::STATE_FILE_CAP);
  if (!read) {
    if (const auto* state = atomic_file::state_file_error_of(read.error())) {
      switch (*state) {
        case atomic_file::StateFileError::TooLarge:
          VQ_WARN(kLogTarget, "state file exceeds the size cap", {"file", file_name});
          return ConfigFile{ConfigUnusable{}};
        case atomic_file::StateFileError::NotRegularFile:
          return std::unexpected(error_of(ConfigStoreError::Case::NotRegularFile, file_name));
        case atomic_file::StateFileError::ChangedWhileRead:
          return std::unexpected(error_of(ConfigStoreError::Case::ChangedWhileRead, file_name));
      }
    }
    return std::unexpected(error_of(ConfigStoreError::Case::Unreadable, file_name, std::move(read.error())));
  }
  // The outer result tells whether the read worked, the inner optional whether there was a file at
  // all.
  if (!*read) return ConfigFile{ConfigAbsent{}};
  util::secret::SecretBytes bytes = std::move(**read);
  auto doc = config::ConfigDocument::from_json(bytes.bytes());
  if (!doc) {
    const std::string reason = doc.error().display();
    VQ_WARN(kLogTarget, "state file does not parse", {"file", file_name}, {"reason", reason});
    bytes.wipe();
    return ConfigFile{ConfigUnusable{}};
  }
  return ConfigFile{ConfigRead{std::move(*doc), std::move(bytes)}};
}

// Tries config.json, then the backup, then defaults, and returns at the first that works. A good
// config.json ends the search, so the backup is not even read and its state goes unnoticed. The
// defaults are not written to disk here, so until something is saved the next open goes through
// the same search again.
std::expected<std::shared_ptr<ConfigStore>, ConfigStoreError> open(const fs::path& directory, const WallClock& clock) {
  log::Span span(log::Level::INFO, kLogTarget, "open");
  for (std::string_view stem : {kConfigFile, kBackupFile}) {
    // A failed sweep only leaves stray files behind, so it does not stop the open.
    if (auto swept = atomic_file::sweep_temp_files(directory, stem); !swept) {
      const std::string text = swept.error().display();
      VQ_WARN(kLogTarget, "leftover temp files could not be swept; retried on the next open", {"stem", stem},
              {"error", text});
    }
  }

  auto config = read_for_open(directory / kConfigFile, kConfigFile);
  if (!config) return std::unexpected(std::move(config.error()));
  if (auto* read = std::get_if<ConfigRead>(&*config)) {
    // The bytes as read become last_written, and backup_from_new starts as false.
    StoreState state{std::move(read->document), std::move(read->bytes), false};
    return std::make_shared<ConfigStore>(directory, std::move(state), OpenOutcome{});
  }
  // Unusable and absent part ways here: only an unusable config.json has something to move aside.
  const bool config_unusable = std::holds_alternative<ConfigUnusable>(*config);

  auto backup = read_for_open(directory / kBackupFile, kBackupFile);
  // An error on the backup ends the open before config.json is moved, so a later open finds the
  // same files.
  if (!backup) return std::unexpected(std::move(backup.error()));

  OpenOutcome outcome;
  if (auto* read = std::get_if<ConfigRead>(&*backup)) {
    // The unusable file may hold settings newer than the backup: it is moved aside, never overwritten.
    if (config_unusable) {
      auto moved = quarantine(directory, clock);
      if (!moved) {
        // These bytes may contain the plaintext token and no store will take them over, so they
        // are wiped before the error is returned.
        read->bytes.wipe();
        return std::unexpected(error_of(ConfigStoreError::Case::QuarantineFailed, {}, std::move(moved.error())));
      }
      outcome.quarantined_copy = std::move(*moved);
    }
    // The backup's own bytes are written, not a new encoding, so both files are identical
    // afterwards. The backup itself needs no write.
    auto restored = atomic_file::replace_quick(directory / kConfigFile, read->bytes.bytes());
    if (restored.kind() == atomic_file::ReplaceOutcome::Kind::Failed) {
      read->bytes.wipe();
      return std::unexpected(error_of(ConfigStoreError::Case::Write, kConfigFile, *restored.error()));
    }
    if (restored.kind() == atomic_file::ReplaceOutcome::Kind::NotDurable) {
      log_not_durable(kConfigFile, *restored.error());
    }
    // Also logged when config.json was merely absent; config_was_broken tells the two apart.
    VQ_WARN(kLogTarget, "config.json was unusable; restored from the backup copy",
            {"config_was_broken", config_unusable});
    outcome.restored_from_backup = true;
    StoreState state{std::move(read->document), std::move(read->bytes), false};
    return std::make_shared<ConfigStore>(directory, std::move(state), std::move(outcome));
  }

  const bool backup_unusable = std::holds_alternative<ConfigUnusable>(*backup);
  // From here there is no usable file. started_with_defaults is set when there are signs of
  // earlier settings: an unusable config.json, an unusable backup, or a quarantine copy left by a
  // previous open. With none of these it is an ordinary first start, and every field of the
  // outcome keeps its default.
  if (config_unusable) {
    auto moved = quarantine(directory, clock);
    if (!moved) return std::unexpected(error_of(ConfigStoreError::Case::QuarantineFailed, {}, std::move(moved.error())));
    VQ_WARN(kLogTarget, "config.json and its backup were unusable; started with defaults", {"quarantined", true});
    outcome.quarantined_copy = std::move(*moved);
    outcome.started_with_defaults = true;
  } else if (backup_unusable) {
    VQ_WARN(kLogTarget, "config.json and its backup were unusable; started with defaults", {"quarantined", false});
    outcome.started_with_defaults = true;
  } else if (lists_quarantine_copy(directory)) {
    VQ_WARN(kLogTarget, "config.json and its backup were unusable; started with defaults", {"quarantined", false});
    outcome.started_with_defaults = true;
  }
  return std::make_shared<ConfigStore>(directory, StoreState{}, std::move(outcome));
}

std::optional<QuarantineName> parse_quarantine_name(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().native();
  // 20 is the length of prefix plus suffix, which keeps the subtraction for the middle part from
  // going below zero.
  if (!json::is_valid_utf8(name) || name.size() < 20 || !name.starts_with(kQuarantinePrefix) ||
      !name.ends_with(kQuarantineSuffix)) {
    return std::nullopt;
  }
  const std::string_view middle = std::string_view(name).substr(
      kQuarantinePrefix.size(), name.size() - kQuarantinePrefix.size() - kQuarantineSuffix.size());
  const auto dash = middle.find('-');
  // Without a dash the whole middle is M and N stays 0. "config.corrupt-1700-3.json" gives M 1700
  // and N 3, while a middle of "1700-3-2" fails because "3-2" is not a number.
  auto m = canonical_number<std::uint64_t>(middle.substr(0, dash));
  if (!m) return std::nullopt;
  std::uint32_t n = 0;
  if (dash != std::string_view::npos) {
    auto parsed = canonical_number<std::uint32_t>(middle.substr(dash + 1));
    if (!parsed || *parsed < 1 || *parsed > 15) return std::nullopt;
    n = *parsed;
  }
  std::error_code ec;
  // The status is that of the entry itself, so a link to a directory still qualifies. If the
  // status cannot be read, the name alone decides.
  const auto status = entry.symlink_status(ec);
  if (!ec && status.type() == fs::file_type::directory) return std::nullopt;
  return QuarantineName{*m, n, entry.path()};
}

// Deletes a copy only when it is both outside the three newest and older than the age limit. Age
// comes from the M in the name, not from the file's timestamps, so copying or touching a file does
// not change its turn.
PruneCount prune_quarantine(const fs::path& directory, std::uint64_t now_ms) {
  PruneCount count;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) {
    // A directory that does not exist has nothing to prune, so it is passed over without a
    // warning.
    if (ec != std::errc::no_such_file_or_directory) {
      const auto kind = util::io::kind_name(util::io::kind_from_errno(ec.value()));
      VQ_WARN(kLogTarget, "quarantine copies could not be listed", {"kind", kind});
    }
    return count;
  }
  std::vector<QuarantineName> copies;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto parsed = parse_quarantine_name(*it)) copies.push_back(std::move(*parsed));
  }
  // Newest first, with the higher N first among copies of the same millisecond, so that indexes 0
  // to 2 are the ones to keep.
  std::sort(copies.begin(), copies.end(), [](const QuarantineName& a, const QuarantineName& b) {
    return a.m != b.m ? a.m > b.m : a.n > b.n;
  });
  for (std::size_t i = 3; i < copies.size(); ++i) {
    // A copy dated in the future, for example after the clock was set back, gets age 0 and stays;
    // the plain subtraction would wrap to a huge age. With now_ms 3000000000, M 408000000 is
    // exactly at the limit of 2592000000 and stays, while M 407999999 is deleted.
    const std::uint64_t age = copies[i].m > now_ms ? 0 : now_ms - copies[i].m;
    if (age <= kQuarantineMaxAgeMs) continue;
    if (::unlink(copies[i].path.c_str()) == 0) {
      // A copy that is already gone (ENOENT) counts as neither deleted nor failed.
      ++count.deleted;
    } else if (errno != ENOENT) {
      const auto kind = util::io::kind_name(util::io::kind_from_errno(errno));
      VQ_WARN(kLogTarget, "quarantine copy could not be deleted; retried next time", {"kind", kind});
      ++count.failed;
    }
  }
  return count;
}

// Answers true when in doubt: a listing that cannot start or breaks off counts as having copies.
// lists_quarantine_copy takes the opposite side and answers false.
bool has_quarantine_copies(const fs::path& directory) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (is_quarantine_like(it->path().filename().native())) return true;
  }
  return static_cast<bool>(ec);
}

std::expected<std::shared_ptr<ConfigStore>, ConfigStoreError> seed(const fs::path& directory,
                                                                   config::ConfigDocument document) {
  log::Span span(log::Level::INFO, kLogTarget, "seed");
  // Refused before anything on disk is looked at, so a seed can never bring a plaintext token into
  // a new config.
  if (document.plaintext.ws_auth_token) return std::unexpected(error_of(ConfigStoreError::Case::PlaintextWithoutProof));
  document.plaintext.fallback_proof = false;
  // The proof flag and the wsAuthTokenEnc entry are dropped too, so the new config starts without
  // token state from the seed's source.
  document.other.erase("wsAuthTokenEnc");
  for (std::string_view file : {kConfigFile, kBackupFile}) {
    auto st = link_status(directory / file);
    // Any entry under either name blocks the seed, even a dangling link or a directory, since
    // link_status does not follow links.
    if (st) return std::unexpected(error_of(ConfigStoreError::Case::SeedTargetOccupied));
    // Only ENOENT proves that the name is free; after any other error the target might be
    // occupied, so the seed stops.
    if (st.error() != ENOENT) {
      return std::unexpected(error_of(ConfigStoreError::Case::Unreadable, file, IoError::from_errno(st.error())));
    }
  }
  auto bytes = encode_and_write(directory, document);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  StoreState state{std::move(document), std::move(*bytes), false};
  return std::make_shared<ConfigStore>(directory, std::move(state), OpenOutcome{});
}

// Unlike seed, this accepts an existing config.json as long as it parses and holds_config() is
// false, and it returns no store. It reads through read_config_file, so a link or directory under
// the name is an error and is not moved aside.
std::expected<void, ConfigStoreError> apply_fallback_seed(const fs::path& directory,
                                                          config::ConfigDocument seed_document) {
  log::Span span(log::Level::INFO, kLogTarget, "apply_fallback_seed");
  seed_document.plaintext.fallback_proof = false;
  if (seed_document.plaintext.ws_auth_token) {
    return std::unexpected(error_of(ConfigStoreError::Case::PlaintextWithoutProof));
  }
  seed_document.other.erase("wsAuthTokenEnc");
  auto target = read_config_file(directory / kConfigFile, kConfigFile);
  if (!target) return std::unexpected(std::move(target.error()));
  // An unusable file may still hold settings worth recovering, so it is reported and left for open
  // to quarantine.
  if (std::holds_alternative<ConfigUnusable>(*target)) {
    return std::unexpected(error_of(ConfigStoreError::Case::Unreadable, kConfigFile,
                                    IoError(ErrorKind::InvalidData, "config.json is unusable")));
  }
  if (auto* read = std::get_if<ConfigRead>(&*target)) {
    const bool occupied = read->document.holds_config();
    read->bytes.wipe();
    if (occupied) return std::unexpected(error_of(ConfigStoreError::Case::SeedTargetOccupied));
  }
  auto bytes = encode_and_write(directory, seed_document);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // No store is made to keep these bytes as last_written, so they are wiped once they are on disk.
  bytes->wipe();
  return {};
}

// Reads all flags under one lock, so they belong to the same state of the document. Without a
// setup_progress object every flag is false, the first subtitle included.
SetupFlags setup_flags(const ConfigStore& store) {
  auto guard = store.lock();
  const auto& doc = guard.document();
  SetupFlags flags;
  if (!doc.setup_progress) return flags;
  const json::Value yes(true);
  // A missing key and a value that does not equal JSON true both count as not reached.
  auto is_true = [&](std::string_view key) {
    const json::Value* v = doc.setup_progress->find(key);
    return v != nullptr && *v == yes;
  };
  flags.extension_connected = is_true("extensionConnected");
  // sttConfigured is not enough by itself: setup_progress_stt_readiness_v2 must be true as well,
  // or the step counts as not done.
  flags.stt_configured = is_true("sttConfigured") && doc.setup_progress_stt_readiness_v2 == true;
  flags.meet_joined = is_true("meetJoined");
  flags.first_subtitle = doc.first_subtitle_reached();
  return flags;
}

}  // namespace desktop_core::store::config_store

// The updates of the config store and the changes its callers make through them.

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/store/config_store.hpp"
#include "core/store/generation.hpp"

namespace desktop_core::store::config_store {

namespace {

// Fits each case but Encode, which update_impl builds by hand because it fills the fourth member
// that stays empty here.
ConfigStoreError error_of(ConfigStoreError::Case c, std::string_view file = {},
                          std::optional<util::io::IoError> io = std::nullopt) {
  return ConfigStoreError{c, std::string(file), std::move(io), std::nullopt};
}

// by_rules lets the backup keep the previously written bytes where update_impl's conditions allow
// it; always_new puts the new bytes in both files, so that nothing older stays in the backup.
enum class BackupChoice : std::uint8_t { by_rules, always_new };

// Runs the change on a clone under the store's lock, writes the backup and then config.json, and
// commits the clone to memory last. An error return therefore leaves state.document as it was,
// although the backup file may already have been replaced.
std::expected<void, ConfigStoreError> update_impl(ConfigStore& store,
                                                  const std::function<void(config::ConfigDocument&)>& change,
                                                  BackupChoice choice) {
  auto guard = store.lock();
  StoreState& state = guard.state();
  config::ConfigDocument copy = state.document.clone();
  change(copy);
  // The proof is good for one update: it is read from the clone and cleared before the encoding
  // and the commit, so a later change has to set it again.
  const bool proof = copy.plaintext.fallback_proof;
  copy.plaintext.fallback_proof = false;
  // This refusal comes before the encoding and the writes, so neither file has been touched.
  if (!proof && config::ConfigDocument::plaintext_secrets_differ(copy, state.document)) {
    return std::unexpected(error_of(ConfigStoreError::Case::PlaintextWithoutProof));
  }
  auto encoded = copy.to_json();
  if (!encoded) {
    return std::unexpected(ConfigStoreError{ConfigStoreError::Case::Encode, {}, std::nullopt, encoded.error()});
  }
  util::secret::SecretBytes bytes = std::move(*encoded);

  // The previous bytes go to the backup only if all four conditions are false. On a first update
  // without last_written, for example, both files get the same new content.
  const bool backup_new = choice == BackupChoice::always_new || state.backup_from_new || !state.last_written ||
                          config::ConfigDocument::plaintext_secrets_differ(state.document, copy);
  // A reference, not a copy: bytes must stay unwiped and unmoved until the backup is written.
  const util::secret::SecretBytes& backup = backup_new ? bytes : *state.last_written;
  // Both sizes are checked before the first write, so an oversized document or backup changes no
  // file.
  if (bytes.size() > atomic_file::STATE_FILE_CAP) {
    bytes.wipe();
    return std::unexpected(error_of(ConfigStoreError::Case::TooLarge, kConfigFile));
  }
  if (backup.size() > atomic_file::STATE_FILE_CAP) {
    bytes.wipe();
    return std::unexpected(error_of(ConfigStoreError::Case::TooLarge, kBackupFile));
  }

  // The backup goes first, so that under by_rules the earlier content is already stored there when
  // config.json is replaced.
  auto backup_written = store.write_file(store.backup_path(), backup.bytes());
  if (backup_written.kind() == atomic_file::ReplaceOutcome::Kind::Failed) {
    bytes.wipe();
    return std::unexpected(error_of(ConfigStoreError::Case::Write, kBackupFile, *backup_written.error()));
  }
  // NotDurable does not stop the update; only Failed does. The same holds for config.json below.
  if (backup_written.kind() == atomic_file::ReplaceOutcome::Kind::NotDurable) {
    log_not_durable(kBackupFile, *backup_written.error());
  }

  auto config_written = store.write_file(store.config_path(), bytes.bytes());
  if (config_written.kind() == atomic_file::ReplaceOutcome::Kind::Failed) {
    // The backup now holds newer content than config.json; the next update must not overwrite it with the
    // older last written bytes.
    if (backup_new) state.backup_from_new = true;
    bytes.wipe();
    return std::unexpected(error_of(ConfigStoreError::Case::Write, kConfigFile, *config_written.error()));
  }
  if (config_written.kind() == atomic_file::ReplaceOutcome::Kind::NotDurable) {
    log_not_durable(kConfigFile, *config_written.error());
  }

  // Memory follows the disk only from here on. The old token and the old bytes are wiped by hand
  // before their holders are overwritten.
  if (state.document.plaintext.ws_auth_token) state.document.plaintext.ws_auth_token->wipe();
  state.document = std::move(copy);
  if (state.last_written) state.last_written->wipe();
  state.last_written = std::move(bytes);
  // last_written matches config.json again, so the next update may use it for the backup.
  state.backup_from_new = false;
  return {};
}

// A missing object, a missing key and a value other than JSON true all count as false.
bool member_true(const config::ConfigDocument& doc, std::string_view key) {
  if (!doc.setup_progress) return false;
  const json::Value* v = doc.setup_progress->find(key);
  return v != nullptr && *v == json::Value(true);
}

}  // namespace

std::expected<void, ConfigStoreError> update_with(ConfigStore& store,
                                                  const std::function<void(config::ConfigDocument&)>& change) {
  log::Span span(log::Level::INFO, kLogTarget, "update");
  return update_impl(store, change, BackupChoice::by_rules);
}

// always_new is needed because last_written may still hold the secret, and by_rules could copy it
// into the backup. A token that differs from the secret stays in the document, but both files are
// still written.
std::expected<void, ConfigStoreError> update_scrubbed(ConfigStore& store, std::span<const std::uint8_t> secret) {
  log::Span span(log::Level::INFO, kLogTarget, "update_scrubbed");
  return update_impl(
      store,
      [&](config::ConfigDocument& doc) {
        auto& token = doc.plaintext.ws_auth_token;
        if (token && util::secret::equal_bytes(token->bytes(), secret)) {
          token->wipe();
          token.reset();
        }
      },
      BackupChoice::always_new);
}

// Looks first whether the report adds anything, so that a repeated report costs no file write. The
// lock is released between that look and the update, which is why the update reads the stored
// flags again instead of reusing the answer.
std::expected<SetupChange, ConfigStoreError> record_setup_progress(const SetupRecorder& recorder,
                                                                    const SetupReport& report) {
  bool nothing_changes = false;
  {
    auto guard = recorder.store.lock();
    const auto& doc = guard.document();
    // Each flag must be stored as true already or not be reported as true. A stored true with a
    // reported false thus counts as no change.
    nothing_changes = doc.setup_progress_stt_readiness_v2 == true && doc.setup_progress &&
                      doc.setup_progress->contains("firstSubtitle") &&
                      (member_true(doc, "extensionConnected") || !report.extension_connected) &&
                      (member_true(doc, "sttConfigured") || report.stt_configured != true) &&
                      (member_true(doc, "meetJoined") || report.meet_joined != true) &&
                      (doc.first_subtitle_reached() || report.first_subtitle != true);
  }
  if (nothing_changes) {
    recorder.recorded.store(true);
    return SetupChange{};
  }
  auto change = update(recorder.store, [&](config::ConfigDocument& doc) {
    // Comes before the flags are read, so out.changed compares the report with the migrated
    // document.
    doc.migrate_stt_readiness();
    const bool ext_before = member_true(doc, "extensionConnected");
    const bool stt_before = member_true(doc, "sttConfigured");
    const bool meet_before = member_true(doc, "meetJoined");
    const bool first_before = doc.first_subtitle_reached();
    // Flags are joined by "or" and so only go from false to true: meetJoined stored as true and
    // reported as false stays true and is no change.
    const bool ext = ext_before || report.extension_connected;
    const bool stt = stt_before || report.stt_configured == true;
    const bool meet = meet_before || report.meet_joined == true;
    const bool first = first_before || report.first_subtitle == true;
    SetupChange out;
    out.changed = ext != ext_before || stt != stt_before || meet != meet_before || first != first_before;
    out.extension_newly_connected = !ext_before && ext;
    out.meeting_newly_joined = !meet_before && meet;
    // Also rebuilds the object when no flag changed but it is missing or lacks firstSubtitle;
    // otherwise the early check above could not succeed next time. The new object holds just these
    // four members.
    if (out.changed || !doc.setup_progress || !doc.setup_progress->contains("firstSubtitle")) {
      json::Object progress;
      progress.push_back("extensionConnected", json::Value(ext));
      progress.push_back("firstSubtitle", json::Value(first));
      progress.push_back("meetJoined", json::Value(meet));
      progress.push_back("sttConfigured", json::Value(stt));
      doc.setup_progress = std::move(progress);
    }
    return out;
  });
  // A failed update returns before recorded is set.
  if (!change) return std::unexpected(std::move(change.error()));
  recorder.recorded.store(true);
  return *change;
}

// Two layers of error: the outer one is the store's, the inner one is the code of a random source
// that gave no UUID. In the latter case doc.device_id keeps its old value.
std::expected<std::expected<std::string, std::uint32_t>, ConfigStoreError> ensure_device_id(
    ConfigStore& store, const util::ids::RandomSource& random) {
  return update(store, [&](config::ConfigDocument& doc) -> std::expected<std::string, std::uint32_t> {
    // A stored id that is not a UUID text would pose as this device's identity (and could be any other
    // device's): it counts as absent.
    if (doc.device_id && generation::is_device_id(*doc.device_id)) return *doc.device_id;
    auto made = util::ids::new_uuid_v4(random);
    if (!made) return std::unexpected(made.error());
    doc.device_id = *made;
    return std::move(*made);
  });
}

// The launch setting is forced only while the mark is not true, so a user's later choice of false
// survives further runs. The two old keys are erased on every run.
std::expected<void, ConfigStoreError> migrate_settings(ConfigStore& store) {
  return update(store, [](config::ConfigDocument& doc) {
    if (doc.settings_migrated_v1 != true) {
      doc.start_server_on_launch = true;
      doc.settings_migrated_v1 = true;
    }
    doc.other.erase("updatePolicy");
    doc.other.erase("installUpdateOnQuit");
  });
}

// Stores the text as given. The proof is set in the same change as the token, since update_impl
// answers PlaintextWithoutProof to a changed secret without it.
std::expected<void, ConfigStoreError> set_plaintext_ws_token(ConfigStore& store, std::string_view protected_text) {
  return update(store, [&](config::ConfigDocument& doc) {
    if (doc.plaintext.ws_auth_token) doc.plaintext.ws_auth_token->wipe();
    doc.plaintext.ws_auth_token.emplace(protected_text);
    doc.plaintext.fallback_proof = true;
  });
}

}  // namespace desktop_core::store::config_store

/*
 * Guards one in-memory config document with a mutex and answers questions about it. Readers go
 * through lock(), whose Guard holds the mutex and is counted per thread, and they copy what they
 * need before the Guard ends. The mutex is not recursive, so a reader that needs another reader's
 * answer must get it before taking its own lock. The wall clock, the error texts and the
 * durability warning serve the code that opens and writes the files.
 */
#include "core/store/config_store.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace desktop_core::store::config_store {

namespace {

// A count rather than a flag, because one thread may hold the locks of several stores at once.
thread_local int t_locks_held = 0;

class SystemWallClock final : public WallClock {
 public:
  std::uint64_t now_ms() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before the epoch gives a negative count, which the unsigned cast would turn into
    // a huge time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
};

std::optional<util::secret::SecretBytes> copy_token(const config::ConfigDocument& doc) {
  if (!doc.plaintext.ws_auth_token) return std::nullopt;
  return *doc.plaintext.ws_auth_token;
}

}  // namespace

std::shared_ptr<const WallClock> system_wall_clock() {
  static const auto clock = std::make_shared<const SystemWallClock>();
  return clock;
}

std::string ConfigStoreError::display() const {
  switch (error) {
    case Case::NotRegularFile:
      return file + " is not a regular file; left untouched";
    case Case::ChangedWhileRead:
      return file + " changed while it was read; left untouched";
    case Case::Unreadable:
      return file + " could not be read";
    case Case::QuarantineFailed:
      return "unreadable config.json could not be moved aside";
    case Case::Encode:
      return "config could not be encoded; nothing written";
    case Case::PlaintextWithoutProof:
      return "plaintext secret field set without the fallback proof; nothing written";
    case Case::SeedTargetOccupied:
      return "seed target already holds a config; nothing written";
    case Case::TooLarge:
      return file + " would exceed the size cap; nothing written";
    case Case::Write:
      return "writing " + file + " failed";
  }
  return {};
}

std::string ConfigStoreError::with_source() const {
  std::string text = display();
  // Only an I/O source is appended; an Encode error's own source does not appear in this text.
  if (io) text += ": " + io->display();
  return text;
}

ConfigStore::Guard::Guard(std::mutex& mutex, StoreState& state) : lock_(mutex), state_(&state) { ++t_locks_held; }

ConfigStore::Guard::~Guard() {
  // A moved-from Guard no longer owns the lock, so only the last holder decrements and the count
  // stays balanced.
  if (lock_.owns_lock()) --t_locks_held;
}

bool lock_held_by_this_thread() { return t_locks_held > 0; }

// The two file paths are built from directory_, not from the moved parameter, so directory_ must
// stay declared before them.
ConfigStore::ConfigStore(std::filesystem::path directory, StoreState state, OpenOutcome outcome)
    : directory_(std::move(directory)),
      config_path_(directory_ / kConfigFile),
      backup_path_(directory_ / kBackupFile),
      state_(std::move(state)),
      outcome_(std::move(outcome)) {}

ConfigStore::Guard ConfigStore::lock() const { return Guard(mutex_, state_); }

atomic_file::ReplaceOutcome ConfigStore::write_file(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes) const {
  return atomic_file::replace_quick(path, bytes);
}

std::optional<json::Object> ConfigStore::migrated_from() const {
  auto guard = lock();
  return guard.document().migrated_from;
}

Theme ConfigStore::theme() const {
  auto guard = lock();
  const auto& t = guard.document().theme;
  if (t == "dark") return Theme::Dark;
  if (t == "light") return Theme::Light;
  // An absent theme and any unknown text both fall back to System.
  return Theme::System;
}

std::string ConfigStore::ui_language(
    std::string_view locale,
    const std::function<std::string(std::optional<std::string_view>, std::string_view)>& resolve_language) const {
  // The value is copied out so that the resolver runs without the lock; the view passed to it
  // points into this local copy.
  std::optional<std::string> stored;
  {
    auto guard = lock();
    stored = guard.document().ui_lang;
  }
  return resolve_language(stored ? std::optional<std::string_view>(*stored) : std::nullopt, locale);
}

DashboardSettings ConfigStore::dashboard_settings() const {
  DashboardSettings out;
  // theme() locks for itself, so it has to finish before the guard below is taken, or this thread
  // would deadlock.
  out.theme = theme();
  auto guard = lock();
  out.auto_start = guard.document().auto_start.value_or(false);
  out.start_server_on_launch = guard.document().start_server_on_launch.value_or(true);
  return out;
}

bool ConfigStore::read(const std::function<bool(const config::ConfigDocument&)>& predicate) const {
  auto guard = lock();
  return predicate(guard.document());
}

std::optional<util::secret::SecretBytes> ConfigStore::plaintext_ws_token() const {
  auto guard = lock();
  return copy_token(guard.document());
}

std::optional<util::secret::SecretBytes> ConfigStore::usable_plaintext_ws_token() const {
  auto guard = lock();
  const auto& token = guard.document().plaintext.ws_auth_token;
  if (!token || !is_usable_token(token->view())) return std::nullopt;
  return *token;
}

bool is_usable_token(std::string_view text) {
  if (text.size() < 16) return false;
  for (char c : text) {
    // Space lies just below "!" and DEL just above "~", so both fail, as do bytes above 127
    // whether char is signed or not.
    if (c < '!' || c > '~') return false;
  }
  return true;
}

void log_not_durable(std::string_view file, const util::io::IoError& error) {
  const std::string text = error.display();
  VQ_WARN(kLogTarget, "state file replaced, durability not confirmed (directory sync failed)", {"file", file},
          {"error", text});
}

}  // namespace desktop_core::store::config_store

#pragma once

// The clean-up's three files in the data directory (no sub-directory):
//   electron-cleanup.json          the state document: one CleanupState, compact, its eleven keys in a fixed order
//   electron-cleanup.blocked       the blocked marker: once it exists no later pass offers or runs a removal;
//                                  {"code":"<clean-up code>"} names why
//   electron-cleanup.damaged.json  a state document that could not be read, set aside unchanged
// The state is read strictly and to the byte: no byte-order mark, nothing but white space after the value, no
// key missing, repeated or unknown at any level, numbers only in integer form, then the document rules. Writes
// replace a file atomically; nothing here deletes one of the three.
//
// Only the clean-up's thread uses these files, one pass at a time in the process that holds the app lock, so no
// lock is taken. Every function blocks on the file system.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/electron_cleanup/run/state.hpp"
#include "core/json/value.hpp"
#include "core/store/atomic_file.hpp"
#include "core/util/io.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::app::electron_cleanup::run {

using store::atomic_file::ReplaceOutcome;
using util::io::IoError;

inline constexpr std::string_view kStateFileName = "electron-cleanup.json";
inline constexpr std::string_view kBlockedMarkerName = "electron-cleanup.blocked";
inline constexpr std::string_view kDamagedStateName = "electron-cleanup.damaged.json";
// The state document's cap, for reading and for writing; the marker's read cap.
inline constexpr std::size_t kStateFileCap = 16384;
inline constexpr std::size_t kBlockedMarkerCap = 256;
// Tries of the rename over the target (the first and four more after a refusal for access, sharing or a lock).
inline constexpr std::uint32_t kRenameAttempts = 5;

// What stands at a path, a final link not followed.
enum class EntryKind : std::uint8_t { file, directory, link, other };

struct FileAttributes {
  EntryKind kind = EntryKind::file;
  std::uint64_t size = 0;
};

// The file-system calls these files make. The system's calls are the default; a test overrides one to make a
// failure that permissions cannot make (a run as root reads every file) or a file that changes while it is read.
// Stateless; shared between threads.
class StateFs {
 public:
  virtual ~StateFs() = default;
  // The kind of the entry at `path` (lstat).
  virtual std::expected<EntryKind, IoError> look(const std::filesystem::path& path) const;
  // Opens for reading without following a final link, without blocking on a FIFO, close-on-exec. The caller
  // owns the descriptor and closes it.
  virtual std::expected<int, IoError> open_read(const std::filesystem::path& path) const;
  // The open file's kind and size (fstat).
  virtual std::expected<FileAttributes, IoError> attributes(int fd) const;
  // store::atomic_file::read_exact_bounded.
  virtual std::expected<util::secret::SecretBytes, IoError> read_exact(int fd, std::uint64_t size,
                                                                       std::size_t cap) const;
  // The renames of the atomic replace and of the damaged document's move.
  virtual const store::atomic_file::RenameSystem& renames() const;
};

const StateFs& system_state_fs();

// Why a state was not written. Carried as the payload of an IoError of kind InvalidInput.
enum class StateWriteRefusal : std::uint8_t {
  breaks_rules,  // "the clean-up state breaks a document rule; nothing written"
  over_cap,      // "the clean-up state would exceed 16384 bytes; nothing written"
  not_utf8,      // "a text of the clean-up state is not UTF-8; nothing written"
};
std::string_view display(StateWriteRefusal refusal);

// ---- the state document ----

struct StateLoad {
  enum class Kind : std::uint8_t {
    absent,      // no file of that name
    present,     // `state` holds the document
    damaged,     // a directory or a link of that name, over the cap, or a document that breaks a rule
    unreadable,  // the file could not be opened or read, or changed size while it was read
  };
  Kind kind = Kind::absent;
  std::optional<CleanupState> state;
};

// Reads <dir>/electron-cleanup.json: a look without following a final link, an open that does not follow one,
// the open file's attributes, an exact read of the size they gave (at most 16384 bytes), then parse_state.
StateLoad load_state(const std::filesystem::path& dir, const StateFs& io = system_state_fs());

// The document's bytes as a state: one JSON value with only white space after it, read strictly
// (state_from_raw), then the document rules. None for anything else.
std::optional<CleanupState> parse_state(std::string_view bytes);

// The parsed document as a state: every key required, none unknown, each of its JSON type; "schema" the integer
// 1; names members of their lists; identities and reported entries in their text forms; installs under their
// scope's rule. The document rules are not checked here.
std::optional<CleanupState> state_from_raw(const json::Value& document);
std::optional<CleanupOffer> offer_from_raw(const json::Value& offer);
std::optional<CleanupInstall> install_from_raw(const json::Value& install);

// The state's bytes as write_state writes them; an InvalidInput IoError with a StateWriteRefusal when it breaks
// a document rule, holds a text that is not UTF-8 or would be longer than 16384 bytes.
std::expected<std::string, IoError> encode_state(const CleanupState& state);
// The offers and an install as the document holds them, keys in the document's order.
json::Value offers_view(const std::vector<CleanupOffer>& offers);
json::Value install_view(const CleanupInstall& install);

// Replaces <dir>/electron-cleanup.json with encode_state's bytes (the directory made when missing, five rename
// tries). Refused as encode_state refuses, with nothing written. Durable, not durable (the directory sync
// failed: the file is replaced all the same) or failed (the previous file stays as it was).
ReplaceOutcome write_state(const std::filesystem::path& dir, const CleanupState& state,
                           const StateFs& io = system_state_fs());

// ---- the blocked marker and the damaged copy ----

// A look at <dir>/electron-cleanup.blocked without following a final link: anything of that name (a file, a
// directory, a link) is present; unknown for any failure but not found.
Presence blocked_marker_present(const std::filesystem::path& dir, const StateFs& io = system_state_fs());
// Replaces the marker with {"code":"<name>"} as write_state replaces the state; an existing marker is rewritten.
ReplaceOutcome write_blocked_marker(const std::filesystem::path& dir, CleanupCode code,
                                    const StateFs& io = system_state_fs());
// The marker's code: a regular file of at most 256 bytes holding exactly one object whose only key is "code", a
// clean-up code's name. Any failure on the way (an empty marker, a directory or a link of its name) is none.
std::optional<CleanupCode> read_blocked_code(const std::filesystem::path& dir, const StateFs& io = system_state_fs());
// Renames electron-cleanup.json to electron-cleanup.damaged.json in one step, replacing an older copy.
std::expected<void, IoError> move_damaged_state(const std::filesystem::path& dir,
                                                const StateFs& io = system_state_fs());

}  // namespace desktop_core::app::electron_cleanup::run

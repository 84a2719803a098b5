#pragma once

// Real-directory chains: every path the import builds under the data root is the data root plus plain name
// components, and every level of it must be a real directory, never a file and never a link. The walks go level
// by level from the parent's descriptor (openat and fstatat without following links), so no link is followed
// between a check and the step after it; the removals unlink links as links and never touch their targets.
//
// All of these are blocking file-system calls without locks of their own; callers run them on a blocking task
// and hold the migration lock. Every descriptor they open is close-on-exec.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/import/journal/ids.hpp"
#include "core/util/io.hpp"
#include "core/util/secret.hpp"
#include "core/util/unique_fd.hpp"

namespace desktop_core::import::journal::dir {

inline constexpr std::string_view kMigrationDir = "migration";
inline constexpr std::string_view kStageDir = "stage";
inline constexpr std::string_view kTrashDir = "trash";

// The answer of the chain helpers: real (a directory, not a link), not_real (a file, a link or anything else,
// or a component that is not plain), or the I/O error kind of the failing call.
class DirStatus {
 public:
  enum class Kind : std::uint8_t { real, not_real, io };

  static constexpr DirStatus real() { return DirStatus(Kind::real, util::io::ErrorKind::Other); }
  static constexpr DirStatus not_real() { return DirStatus(Kind::not_real, util::io::ErrorKind::Other); }
  static constexpr DirStatus io(util::io::ErrorKind kind) { return DirStatus(Kind::io, kind); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_real() const { return kind_ == Kind::real; }
  // The I/O error kind; Other unless kind() is io.
  constexpr util::io::ErrorKind io_kind() const { return io_kind_; }
  // "real", "not_real" or the I/O kind's name ("NotFound").
  std::string_view name() const;

  friend constexpr bool operator==(DirStatus, DirStatus) = default;

 private:
  constexpr DirStatus(Kind kind, util::io::ErrorKind io_kind) : kind_(kind), io_kind_(io_kind) {}
  Kind kind_;
  util::io::ErrorKind io_kind_;
};

// An owned descriptor (of a directory reached through a checked chain, or of a file opened in one).
using OwnedFd = util::UniqueFd;

// A walked chain: its joined path and the last level's descriptor (O_PATH, usable as the base of *at calls).
struct OpenedChain {
  std::filesystem::path path;
  OwnedFd dir;
};

using Components = std::span<const std::string_view>;

// One plain name: not empty, not "." or "..", and none of "/", "\", ":" and the NUL byte.
bool is_plain_component(std::string_view text);

// The path's own metadata, a final link not followed: real for a directory, not_real for anything else.
DirStatus real_dir_status(const std::filesystem::path& path);

// base joined with the components when every component is plain (else not_real before touching the disk) and
// every level below base is a real directory; else the first failing level's status. base itself is taken as
// it is. Creates nothing.
std::expected<std::filesystem::path, DirStatus> checked_dir_path(const std::filesystem::path& base,
                                                                 Components components);
std::expected<std::filesystem::path, DirStatus> checked_dir_path(const std::filesystem::path& base,
                                                                 std::initializer_list<std::string_view> components);

// As checked_dir_path, but creates base with its parents and each missing level (mode 0700) on the way; a level
// that another process created meanwhile is accepted, then checked like any other.
std::expected<std::filesystem::path, DirStatus> create_dir_chain(const std::filesystem::path& base,
                                                                 Components components);
std::expected<std::filesystem::path, DirStatus> create_dir_chain(const std::filesystem::path& base,
                                                                 std::initializer_list<std::string_view> components);

// The walk of checked_dir_path (create false) or create_dir_chain (create true), keeping the last level open.
std::expected<OpenedChain, DirStatus> open_dir_chain(const std::filesystem::path& base, Components components,
                                                     bool create);

// Descriptor forms, for callers that go on from a chain's last level: the status of one name in the directory
// (a link not followed), the descriptor of one real directory in it, and every name in it but "." and "..".
DirStatus real_dir_status_at(const OwnedFd& parent, std::string_view name);
std::expected<OwnedFd, DirStatus> open_real_dir_at(const OwnedFd& parent, std::string_view name);
std::expected<std::vector<std::string>, util::io::ErrorKind> list_dir(const OwnedFd& dir);
// The file `name` in the directory, opened without following a link or waiting on a FIFO and read within cap
// bytes: its bytes, none when it does not exist (or vanished), or the failing call's kind; InvalidData for a
// link, a directory or any other file that is not regular, a file over the cap and one that changed while read.
std::expected<std::optional<util::secret::SecretBytes>, util::io::ErrorKind> read_file_at(const OwnedFd& dir,
                                                                                          std::string_view name,
                                                                                          std::size_t cap);

// Removes everything inside a real directory and keeps the directory: a missing path is done; a file or a link
// is not_real; otherwise the first removal's failure (an io status). The entries are listed completely first,
// then removed with remove_entirely's rules in listing order.
std::expected<void, DirStatus> empty_real_dir(const std::filesystem::path& path);

// Removes the path: a link as a link (its target untouched), a file, or a directory with everything below it
// (links inside it are unlinked, never followed). A missing path, or one that vanishes meanwhile, is done.
std::expected<void, util::io::ErrorKind> remove_entirely(const std::filesystem::path& path);

// True unless looking up migration/<migration>/stage/<generation> under the data root answers not found.
bool stage_name_taken(const std::filesystem::path& data_root, const MigrationId& migration,
                      const GenerationId& generation);

}  // namespace desktop_core::import::journal::dir

#pragma once

// The stage refusal mark: "stage-refusal.json" in the updater's staging directory remembers, across processes,
// which version a place refused to stage, at which place and how often, so that a second refusal of the same
// version turns the update into one to install by hand. Also the preparation of the staging directory before a
// download, which keeps the mark and the subdirectories and removes everything else.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/io.hpp"
#include "core/util/version.hpp"

namespace desktop_core::updater::refusal_mark {

inline constexpr std::string_view kLogTarget = "desktop_core::updater::refusal_mark";
inline constexpr std::string_view kMarkFileName = "stage-refusal.json";
// The longest mark read.
inline constexpr std::size_t kMarkCap = 256;

// Where the staging place refused a stage: the installer backend's staging details, in their order.
enum class Place : std::uint8_t {
  candidates_dir_failed = 0,
  candidates_dir_moved = 1,
  candidate_unbound = 2,
  sentinel_failed = 3,
  sentinel_unbound = 4,
};

// The mark's "code": "candidates_dir_failed", ... "sentinel_unbound".
std::string_view display(Place place);
std::optional<Place> place_named(std::string_view name);

struct RefusalMark {
  util::version::Version version;
  std::uint8_t count = 1;  // 1 or 2
  Place code = Place::candidates_dir_failed;
  friend bool operator==(const RefusalMark&, const RefusalMark&) = default;
};

// {"version":"<major.minor.patch>","code":"<place>","count":<count>}, no white space.
std::string encode_mark(const RefusalMark& mark);
// The mark in `bytes`, none unless they are UTF-8 beginning with "{", one object of exactly the three members
// (each once; "count" an integer 0 to 255) with only white space after it, a version, a place name and a count of
// 1 or 2.
std::optional<RefusalMark> parse_mark(std::string_view bytes);

// The staging directory joined with "stage-refusal.json".
std::filesystem::path mark_file_name(const std::filesystem::path& staging_dir);

// The machine's port of the mark. Each operation blocks on the file system and reports no failure: an unreadable
// mark counts as none, a failed write or removal is only logged. Shared by every thread.
class RefusalMarkStore {
 public:
  virtual ~RefusalMarkStore() = default;
  // The mark; none when there is no file (nothing logged) or it is not one (WARN "updater: the stage refusal mark
  // is not one; it counts as none", refusal_mark_unreadable).
  virtual std::optional<RefusalMark> read() = 0;
  // Replaces the file atomically; anything but a durable replace logs WARN "updater: the stage refusal mark was
  // not written" (refusal_mark_write_failed).
  virtual void write(const RefusalMark& mark) = 0;
  // Removes the file; a missing one is success, any other failure logs WARN "updater: the stage refusal mark was
  // not removed" (refusal_mark_clear_failed).
  virtual void clear() = 0;
};

// The store of the mark at `path` (mark_file_name of the staging directory). It holds nothing but the path.
std::shared_ptr<RefusalMarkStore> file_mark_store(std::filesystem::path path);

// Creates `dir` with its missing parents; it must then be a plain directory (else InvalidInput). Every link in it
// and every plain file but "stage-refusal.json" is removed, in listing order; subdirectories stay. The first
// failure ends it and is answered. Nothing is followed through a link.
std::expected<void, util::io::IoError> prepare_updates_dir(const std::filesystem::path& dir);

}  // namespace desktop_core::updater::refusal_mark

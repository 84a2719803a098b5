#pragma once

// The profile generations of a data directory: gen/<id> directories, of which the one that the pointer file
// `current` names is in use. Generations are only ever moved (into gen/ and out of it), never deleted here, and
// paths that are links never count as a generation.
//
// The functions are synchronous file operations without locks of their own; the callers that change the layout
// hold the import lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/atomic_file.hpp"
#include "core/util/io.hpp"

namespace desktop_core::store::generation {

inline constexpr std::string_view kCurrentFile = "current";
inline constexpr std::string_view kGenDir = "gen";
inline constexpr std::size_t kCurrentCap = 64;
inline constexpr std::string_view kFallbackOriginFile = "electron-fallback-origin.json";

// A generation id: a lower-case UUID version 4 text ("4" at 14, one of 8 9 a b at 19).
bool is_generation_id(std::string_view text);
// A device id as the stores keep it: a lower-case UUID text of version 1 to 8 with variant 8, 9, a or b.
bool is_device_id(std::string_view text);

struct CurrentState {
  enum class Kind : std::uint8_t { Current, Absent, Unusable };
  Kind kind = Kind::Absent;
  std::string id;  // for Current

  friend bool operator==(const CurrentState&, const CurrentState&) = default;
};

struct GenerationChoice {
  enum class Kind : std::uint8_t { Use, Fresh, Unresolved };
  Kind kind = Kind::Unresolved;
  std::string id;  // for Use

  friend bool operator==(const GenerationChoice&, const GenerationChoice&) = default;
};

// What the choice asks of the import's journals, in this order.
class GenerationChecks {
 public:
  virtual ~GenerationChecks() = default;
  // 0 to 3 allow the id; 5 means the journals disagree.
  virtual std::uint8_t journal_verdict(std::string_view id) = 0;
  // gen/<id> holds a config.json or config.json.bak that parses.
  virtual bool config_parses(std::string_view id) = 0;
  // Some import journal names the id.
  virtual bool named_by_journal(std::string_view id) = 0;
};

CurrentState read_current(const std::filesystem::path& data_dir);
// The id and a line feed, 37 bytes, by atomic replace with replace_quick's settings; `steps` is the replace's
// step hook.
atomic_file::ReplaceOutcome write_current(const std::filesystem::path& data_dir, std::string_view id,
                                          const atomic_file::StepHook& steps = atomic_file::accept_all_steps);
std::filesystem::path generation_dir(const std::filesystem::path& data_dir, std::string_view id);
// Metadata read without following links shows a directory.
bool is_real_directory(const std::filesystem::path& path);
// gen/ and gen/<id> are both real directories; errors count as false.
bool is_generation_dir(const std::filesystem::path& data_dir, std::string_view id);
// False only when gen/ does not exist.
bool gen_dir_exists(const std::filesystem::path& data_dir);
// The generation holds nothing of the user yet.
bool is_profile_fresh(const std::filesystem::path& data_dir, std::string_view id);

// Never fails: whatever cannot be explained is Unresolved.
GenerationChoice select_generation(const std::filesystem::path& data_dir, std::optional<std::string_view> candidate,
                                   bool scan_forbidden, GenerationChecks& checks);

enum class InstallAnswer : std::uint8_t { installed, taken, not_real_directory };
std::expected<InstallAnswer, util::io::IoError> install_generation_dir(const std::filesystem::path& data_dir,
                                                                       const std::filesystem::path& staged,
                                                                       std::string_view id);
// Moved (true) or nothing to move (false).
std::expected<bool, util::io::IoError> move_generation_out(const std::filesystem::path& data_dir, std::string_view id,
                                                           const std::filesystem::path& destination);
std::expected<bool, util::io::IoError> remove_current_if(const std::filesystem::path& data_dir, std::string_view id);
std::expected<bool, util::io::IoError> remove_unusable_current(const std::filesystem::path& data_dir);
std::expected<bool, util::io::IoError> remove_empty_gen_dir(const std::filesystem::path& data_dir);

// gen/<id>/electron-fallback-origin.json is a plain file of at most 256 bytes holding exactly
// {"schema": 1, "generation": "<id>"}.
bool read_fallback_origin(const std::filesystem::path& data_root, std::string_view id);

}  // namespace desktop_core::store::generation

#pragma once

// The confirmation of the older build's bridge, and the hand-back that starts it. The start-up import decision asks
// whether an executable is the older build's bridge (confirm_bridge); a confirmed one is remembered with its stamp,
// and the hand-back starts it only while it is exactly that file: same path, device, inode, size and modification
// time. One BridgeConfirmations object serves the process.
//
// POSIX holds no sharing modes: a file held open can still be replaced under its name. So the confirmation opens
// the path again after the version read and refuses a path that no longer names the file it began with, and the
// hand-back starts the very file it has just checked, through its open descriptor.
//
// Logs on the target "import": INFO "bridge not confirmed" with the reason's name for every refusal, WARN "bridge
// changed after its confirmation" when the hand-back finds another stamp.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/import/startup/bridge_port.hpp"
#include "core/rt/clock.hpp"
#include "core/util/io.hpp"
#include "shell/import_env/checks.hpp"
#include "shell/import_env/version_info.hpp"

namespace velquarin_desktop_lib::import_env {

inline constexpr std::string_view kBridgeLogTarget = "import";
inline constexpr std::chrono::seconds kBridgeTimeLimit{5};
inline constexpr std::size_t kMaxConfirmations = 8;

// Why a confirmation was refused; the log writes the name. The reserved reasons belong to another platform's rule.
enum class BridgeReason : std::uint8_t {
  no_team_id = 0,             // reserved
  not_bundle_executable = 1,  // reserved
  info_plist = 2,             // reserved
  bundle_id = 3,              // reserved
  version = 4,                // ProductVersion is not 2.minor.patch, or it is below the expected version
  out_of_time = 5,            // the confirmation took longer than its time limit
  signature = 6,              // reserved
  changed = 7,                // the path names another file, or the file changed while it was checked
  not_local = 8,              // not UTF-8, not a plain local path, or not ending in ".exe"
  own_unknown = 9,            // the running executable's path or identity cannot be read
  inside_own_dir = 10,        // it lies inside the running executable's directory
  not_regular = 11,           // it cannot be opened, or is a directory or a link
  own_exe = 12,               // it is the running executable itself
  version_info = 13,          // its version strings cannot be read
  product = 14,               // ProductName is not exactly "Velquarin"
  not_electron = 15,          // InternalName is not exactly "Velquarin"
};
std::string_view reason_name(BridgeReason reason);

// The answer of the hand-back.
enum class HandBack : std::uint8_t {
  no_confirmation = 0,  // nothing is confirmed for this path
  refused = 1,          // the path or the file is no longer the confirmed one, or it cannot be checked
  not_started = 2,      // the confirmed bridge could not be started
  started = 255,
};

// Where the candidate lies against the running executable, as text: the candidate without its verbatim prefix, or
// not_local (no plain local path, or the extension after its last "." is not "exe" in any ASCII case), own_unknown
// (the running executable's path is no plain local path or has no directory) or inside_own_dir (the running
// executable's directory, its components lower-cased, is a proper leading part of the candidate's). Windows text.
std::expected<std::string, BridgeReason> bridge_location(std::string_view candidate, std::string_view own_exe);
namespace posix {
// The same on this machine's paths (posix::strip_verbatim_prefix, "/" separating); case is still ignored in the
// inside test, whose miss would be the unsafe answer.
std::expected<std::string, BridgeReason> bridge_location(std::string_view candidate, std::string_view own_exe);
}  // namespace posix

// Whether the bridge's version (2, minor, patch) is at least the expected text: one to three dot-separated runs of
// ASCII digits (missing parts are 0; an empty or a fourth part fails, as does a run that does not fit 64 bits) whose
// major is 2; a larger minor passes, an equal minor needs a patch at least as large.
bool bridge_version_ok(std::string_view expected, std::uint64_t minor, std::uint64_t patch);

// The volume and index of an open file (st_dev, st_ino), as the judge compares identities.
struct HandleInfo {
  std::uint64_t volume_serial = 0;
  std::uint64_t file_index = 0;
  friend bool operator==(const HandleInfo&, const HandleInfo&) = default;
};
// None when it cannot be read, or for a directory or a link.
std::optional<HandleInfo> handle_file_info(int fd);

// What the confirmation gathers of the candidate, for judge_bridge.
struct BridgeFacts {
  std::optional<FileStamp> a;            // the held candidate, opened first
  std::optional<HandleInfo> b;           // the path as handed in
  std::optional<HandleInfo> c;           // the running executable
  std::optional<VersionStrings> strings;
  std::optional<FileStamp> g;            // the held candidate again, after the version read
  std::optional<FileStamp> reopened;     // the path opened again after the version read
  std::chrono::nanoseconds elapsed{0};
};

// The first failing test, in this order: not_regular, changed (B), own_unknown, own_exe, version_info, product,
// not_electron, version, changed (G, then the path opened again), out_of_time; none when the bridge is confirmed.
std::optional<BridgeReason> judge_bridge(const BridgeFacts& facts, std::string_view expected,
                                         std::chrono::nanoseconds limit);

using VersionReader = std::function<std::expected<VersionStrings, VersionInfoError>(const std::string& path)>;
// The running executable's path as the system tells it.
using ExePathSource = std::function<std::expected<std::filesystem::path, desktop_core::util::io::IoError>()>;
// This process's executable (/proc/self/exe).
std::expected<std::filesystem::path, desktop_core::util::io::IoError> running_exe_path();

// A confirmed bridge: the path exactly as it was handed in, and the stamp of the file then.
struct Confirmation {
  std::string path;
  FileStamp stamp;
};

// Gathers the facts of a candidate (the bridge path, the version read through `reader`, the running executable
// from `own_exe`, the time on `clock`), or the reason it was refused before any file was opened.
std::expected<BridgeFacts, BridgeReason> check_bridge_windows(std::string_view path, const ExePathSource& own_exe,
                                                              const VersionReader& reader,
                                                              const desktop_core::rt::Clock& clock);

// The process's confirmations. Shared (the start-up decision confirms on its thread, the hand-back runs on the
// blocking pool); its list is guarded by a mutex that is never held while a file is opened, read or started.
class BridgeConfirmations final : public desktop_core::import::startup::BridgePort {
 public:
  BridgeConfirmations(std::shared_ptr<const desktop_core::rt::Clock> clock, VersionReader reader,
                      ExePathSource own_exe, std::chrono::nanoseconds limit = kBridgeTimeLimit)
      : clock_(std::move(clock)), reader_(std::move(reader)), own_exe_(std::move(own_exe)), limit_(limit) {}

  std::expected<std::filesystem::path, desktop_core::util::io::IoError> current_exe() const override;
  // Always false: this build follows the Windows rule, which has no bundles.
  bool lies_in_own_place(const std::filesystem::path& exe) const override;
  // Confirmed: every earlier entry of the path is replaced by this one (the oldest entry goes when 8 others remain);
  // refused: the path's entries go, and INFO "bridge not confirmed" names the reason.
  bool confirm_bridge(const std::filesystem::path& exe, std::string_view version) override;

  // The stamp of the first confirmation of `path` (compared as paths), none when there is none.
  std::optional<FileStamp> confirmed_stamp(std::string_view path) const;
  // The confirmed paths, oldest first.
  std::vector<std::string> confirmed_paths() const;

 private:
  std::shared_ptr<const desktop_core::rt::Clock> clock_;
  VersionReader reader_;
  ExePathSource own_exe_;
  std::chrono::nanoseconds limit_;
  mutable std::mutex mutex_;
  std::deque<Confirmation> confirmations_;  // guarded by mutex_; oldest first
};

// Starts a program with no arguments: its path and the open descriptor of the very file to run.
using BridgeLauncher = std::function<std::expected<void, desktop_core::util::io::IoError>(const std::string& program,
                                                                                          int program_fd)>;

// Starts the confirmed bridge at `path`: no_confirmation when none is recorded for it; refused when the path is
// not its own canonical form, no plain local path, does not open, or its stamp is not the confirmed one (WARN
// "bridge changed after its confirmation" for a stamp that differs or cannot be read); not_started when the
// launcher fails; started otherwise. Blocks: run it on the blocking pool.
HandBack launch_confirmed_bridge(const BridgeConfirmations& confirmations, std::string_view path,
                                 const BridgeLauncher& launcher);

// Whether an environment variable goes to the bridge: TEMP, WINDIR, PUBLIC, APPDATA, SYSTEMROOT, PROGRAMDATA,
// SYSTEMDRIVE, USERPROFILE, TMP, LOCALAPPDATA or ALLUSERSPROFILE in any ASCII case; the name must be UTF-8.
bool is_kept_env_name(std::string_view name);
// The entries ("NAME=value") of an environment block whose names are kept, in their order.
std::vector<std::string> copy_kept_env(std::span<const std::string> block);
// This process's environment block.
std::vector<std::string> current_env_block();

// Starts the program detached: no arguments, only the kept variables of this process's environment, a session of
// its own, its parent directory as the working directory, /dev/null as its standard handles and no other
// descriptor of this process. It is not waited for; a detached waiter reaps it when it ends.
std::expected<void, desktop_core::util::io::IoError> launch_detached(const std::string& program, int program_fd);

}  // namespace velquarin_desktop_lib::import_env

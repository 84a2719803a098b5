#pragma once

// The Windows work that the Electron build clean-up needs, behind one interface: the old build's uninstall
// record, the presence and identity of its files, its processes, the removal window, the uninstaller run, the
// settings page of installed apps and the shortcuts. The shell implements it; tests use fakes. Every operation
// blocks its caller (the clean-up's own thread) and turns its failures into answers. The port holds no mutable
// state and is shared between threads.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/app/electron_cleanup/run/state.hpp"

namespace desktop_core::app::electron_cleanup {

// Both texts present and non-empty.
struct UninstallRecord {
  std::string install_location;
  std::string uninstall_string;
};
struct NoRecord {};      // the uninstall key does not exist
struct InvalidRecord {}; // the key exists but a value is missing, empty or of another type
struct UnreadableRecord {};  // a key or value could not be read, or the key name is refused
using RecordAnswer = std::variant<UninstallRecord, NoRecord, InvalidRecord, UnreadableRecord>;

// An open file that the candidate keeps pinned; closed when dropped.
class HeldHandle {
 public:
  virtual ~HeldHandle() = default;
};

struct CleanupCandidate {
  run::CleanupInstall install;
  std::vector<std::unique_ptr<HeldHandle>> held;
  std::array<std::uint64_t, 3> version{};
};
// A refusal of check_candidate: a clean-up code, or 255 to stop quietly.
struct CandidateRefusal {
  std::uint8_t code = 255;
};

// Records an uninstaller attempt, called on the clean-up thread just before the start (pid and created absent)
// and right after it (both set; not timed out). Its answer: 0 stop (nothing is started), 1 or 2 go on; the answer
// to the call after the start is not looked at.
class AttemptRecorder {
 public:
  virtual ~AttemptRecorder() = default;
  virtual std::uint8_t record(const run::RunningAttempt& running) = 0;
};

// How an uninstaller run ended: a kind and its value.
struct UninstallRun {
  std::uint32_t kind = 3;
  std::uint32_t value = 0;
  friend bool operator==(const UninstallRun&, const UninstallRun&) = default;
};
namespace uninstall_run {
inline constexpr std::uint32_t kEndedWithoutCode = 0;  // it ended; its exit code could not be read (value 0)
inline constexpr std::uint32_t kEnded = 1;             // it ended; the value is its exit code
inline constexpr std::uint32_t kStillRunning = 2;      // the limit passed and it runs on (value 0)
inline constexpr std::uint32_t kNotStarted = 3;        // the value is a clean-up code: launch_refused
inline constexpr std::uint32_t kWaitFailed = 4;        // the wait itself failed (value 0)
}  // namespace uninstall_run

// (0, value) answered; (1, -) failed or cannot tell.
struct FlagAnswer {
  std::uint8_t code = 1;
  bool value = false;
};

struct ShortcutCounts {
  std::uint32_t rewritten = 0;
  std::uint32_t removed = 0;
  std::uint32_t failed = 0;
  friend bool operator==(const ShortcutCounts&, const ShortcutCounts&) = default;
};

class CleanupPort {
 public:
  virtual ~CleanupPort() = default;

  // 255 the Start-menu shortcut now opens this build; 1 failed.
  virtual std::uint8_t rewrite_shortcut() const = 0;
  // (0, true) in order; (0, false) missing or pointing elsewhere; (1, -) failed.
  virtual FlagAnswer check_shortcut() const = 0;
  virtual RecordAnswer read_uninstall_record(run::InstallScope scope) const = 0;
  virtual run::Presence probe_old_exe(const std::string& dir) const = 0;
  virtual std::variant<CleanupCandidate, CandidateRefusal> check_candidate(const UninstallRecord& record,
                                                                           run::InstallScope scope) const = 0;
  // 0 not running; 1 running; 2 unknown.
  virtual std::uint8_t probe_running(const std::string& dir_physical) const = 0;
  // 0 remove; 1 not now; 2 the window did not appear.
  virtual std::uint8_t ask_removal(run::InstallScope scope) const = 0;
  // Starts the old build's uninstaller silently and waits for it up to its limit; the candidate's held handles are
  // closed by the time it answers, whatever it answers.
  virtual UninstallRun run_uninstaller(CleanupCandidate candidate, AttemptRecorder& recorder) const = 0;
  // 0 still running; 1 gone; 2 unknown.
  virtual std::uint8_t probe_attempt(const run::RunningAttempt& running) const = 0;
  // 255 opened; 0 the opener failed; 2 the link rule refused.
  virtual std::uint8_t open_apps_settings() const = 0;
  // (0, true) still installed; (0, false) gone; (1, -) cannot tell.
  virtual FlagAnswer still_installed(const run::CleanupInstall& install) const = 0;
  virtual ShortcutCounts migrate_shortcuts(const run::CleanupInstall& install) const = 0;
  // 255 done; 0 refused or failed; 2 not applicable.
  virtual std::uint8_t remove_uninstaller(const run::CleanupInstall& install) const = 0;
};

}  // namespace desktop_core::app::electron_cleanup

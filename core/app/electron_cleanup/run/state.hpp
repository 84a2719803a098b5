#pragma once

// The clean-up state: everything the clean-up has decided about removing the older build, kept across starts in
// electron-cleanup.json (state_files.hpp). One set of document rules, `CleanupState::is_valid`, holds for every
// state that is read or written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/electron_cleanup/run/codes.hpp"

namespace desktop_core::updater::nsis {
class PathForm;
}

namespace desktop_core::app::electron_cleanup::run {

// A file's identity: the 64-bit volume serial number and the 128-bit file id. Equal identities name the same file.
struct FileIdentity {
  std::uint64_t volume_serial = 0;
  std::uint64_t file_id_high = 0;  // the file id's upper 64 bits
  std::uint64_t file_id_low = 0;   // and its lower 64 bits

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity's text: the volume serial as 16 lower-case hexadecimal digits, "-", the file id as 32; 49
// characters, zero-padded.
std::string file_identity_text(const FileIdentity& identity);
// Exactly that form: digits 0-9 and a-f only (no upper case, no sign), the "-" at position 16.
std::optional<FileIdentity> parse_file_identity(std::string_view text);

// The old build's install that a state or an offer is about.
struct CleanupInstall {
  InstallScope scope = InstallScope::user;
  std::string dir_text;      // the install directory as the uninstall record names it (InstallLocation)
  std::string dir_physical;  // its final path as the file system resolves it, without a verbatim prefix
  // The uninstaller as the record's UninstallString names it, and its identity: both in user scope, neither in
  // machine scope.
  std::optional<std::string> uninstaller;
  std::optional<FileIdentity> uninstaller_id;
  FileIdentity exe_id;  // the old executable's identity

  friend bool operator==(const CleanupInstall&, const CleanupInstall&) = default;
};

// One offer of the removal window.
struct CleanupOffer {
  InstallScope scope = InstallScope::user;  // the scope in which it was made
  std::string dir;                          // the offered install's dir_physical
  CleanupOutcome outcome = CleanupOutcome::pending;
  std::optional<CleanupCode> code;
  std::optional<CleanupInstall> install;  // a copy of the install, kept only while handed_off

  friend bool operator==(const CleanupOffer&, const CleanupOffer&) = default;
};

// An uninstaller run that was started and not yet settled. pid and created are both known or both unknown
// (not started yet); a process is probed only when both are.
struct RunningAttempt {
  std::optional<std::uint32_t> pid;
  std::optional<std::int64_t> created;  // the process's creation time, a FILETIME count (100 ns since 1601)
  bool timed_out = false;               // the wait for it ran out of time

  friend bool operator==(const RunningAttempt&, const RunningAttempt&) = default;
};

inline constexpr std::size_t kMaxOffers = 8;
inline constexpr std::size_t kMaxReported = 16;
inline constexpr std::uint8_t kMaxFailures = 3;

struct CleanupState {
  // The import the state is about: both none (only in the fresh state after a damaged file), or both set with
  // source_id a lower-case UUID text.
  std::optional<CleanupRoute> route;
  std::optional<std::string> source_id;
  CleanupOutcome outcome = CleanupOutcome::pending;
  std::optional<CleanupCode> code;
  std::uint8_t failures = 0;  // failed silent removals on the bridge route in user scope, 0 to 3
  bool offered = false;       // an offer was recorded for `install`
  std::vector<CleanupOffer> offers;  // oldest first
  std::optional<CleanupInstall> install;
  std::optional<RunningAttempt> running;
  std::vector<ReportPair> reported;  // the pairs already queued to the analytics for this source, in that order

  // The document rules; the reader refuses a state that breaks one and the writer does not write it:
  //   1. route and source_id both none, or route set and source_id a lower-case UUID text (version 1 to 8,
  //      variant 8, 9, a or b);
  //   2. the outcome goes with the code (state_pair_allowed);
  //   3. failures at most 3;
  //   4. a running attempt only with a user-scope install;
  //   5. at most 8 offers; an offer without an install goes with its code and is not handed_off; one with an
  //      install is handed_off without a code, the install in the offer's scope;
  //   6. at most 16 reported pairs, none twice, each an allowed report pair;
  //   7. every install (the state's and the offers') in machine scope has no uninstaller and no uninstaller_id,
  //      one in user scope has both.
  bool is_valid() const;

  friend bool operator==(const CleanupState&, const CleanupState&) = default;
};

// Whether the scope's rule for the uninstaller holds: both present in user scope, both absent in machine scope.
bool install_scope_rule_holds(const CleanupInstall& install);

// Whether two install directories are the same: the same path by the path rules of this machine's form (Windows
// text: components ignoring ASCII case; POSIX paths: exact), or failing that the same text ignoring case.
bool same_install_dir(std::string_view a, std::string_view b, const updater::nsis::PathForm& form);
// An offer matches an install when the scopes are equal and the offer's dir and the install's dir_physical are
// the same install directory.
bool offer_matches(const CleanupOffer& offer, const CleanupInstall& install, const updater::nsis::PathForm& form);
// The position of the first offer of the state that matches the install; none when no offer does.
std::optional<std::size_t> find_matching_offer(const CleanupState& state, const CleanupInstall& install,
                                               const updater::nsis::PathForm& form);

}  // namespace desktop_core::app::electron_cleanup::run

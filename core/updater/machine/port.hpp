#pragma once

// The updater as the rest of the program holds it: one shared port with twelve operations, implemented by the
// updater machine, and a null port for a build without updater. Also the installer backend's operations that the
// machine itself runs, and the binding the app side hands over once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/rt/cancel.hpp"
#include "core/rt/deadline.hpp"
#include "core/rt/watch.hpp"
#include "core/updater/fetch/manifest.hpp"
#include "core/updater/launch_port.hpp"
#include "core/updater/machine/failure.hpp"
#include "core/updater/machine/status.hpp"
#include "core/updater/nsis/candidate.hpp"
#include "core/updater/os_version.hpp"
#include "core/util/version.hpp"

namespace desktop_core::updater::machine {

namespace asio = boost::asio;

// The installer backend as the machine and the install flow use it. Synchronous: each operation blocks on the file
// system, so callers run it on the blocking pool. Shared between threads; every operation may run on several
// threads at once.
class InstallerBackend {
 public:
  virtual ~InstallerBackend() = default;
  // Whether an install hands the process over to an installer.
  virtual bool available() = 0;
  // Whether this process may install in place now.
  virtual PreflightVerdict preflight() = 0;
  // Turns the downloaded installer at `source`, whose signature the download checked, into a held candidate for
  // the manifest's offer. `running_os` is the system's version, when known. A cancelled `cancel` ends the stage
  // at its next step.
  virtual std::expected<nsis::CandidateToken, FailureStage> stage(const std::filesystem::path& source,
                                                                  const fetch::UpdateManifest& manifest,
                                                                  const std::optional<OsVersion>& running_os,
                                                                  const rt::CancelToken& cancel) = 0;
  // Proves again that the candidate and the installed program are what the stage found.
  virtual std::expected<void, FailureStage> verify(const nsis::CandidateToken& candidate) = 0;
  // Starts the candidate as the installer once `gate` was committed; `no_restart` leaves the program closed
  // after the install.
  virtual std::expected<void, FailureStage> launch(const nsis::CandidateToken& candidate, LaunchGate& gate,
                                                   bool no_restart) = 0;
  // Drops a candidate that is no longer wanted (removing its file where the backend can prove it its own).
  virtual void discard(const nsis::CandidateToken& candidate) = 0;
  // Removes what earlier processes left in the staging and install directories; `candidates_only` limits it to
  // the candidates.
  virtual void sweep(bool candidates_only) = 0;
};

// The app side's notices. Called from the updater's tasks; must return without waiting for the updater.
class NoticeSink {
 public:
  virtual ~NoticeSink() = default;
  virtual void notify(const UpdateNotice& notice, std::string_view language) = 0;
};

// The current UI language, read at each call. The same rules as the notice sink.
class LanguageSource {
 public:
  virtual ~LanguageSource() = default;
  virtual std::string language() = 0;
};

// Handed over once by bind.
struct Binding {
  std::shared_ptr<NoticeSink> notices;
  std::shared_ptr<LanguageSource> language;
  std::uint8_t bucket = 0;  // the rollout bucket, 0 to 9
};

// A copy of the ready candidate with its version. The copy shares the held file with the machine's own.
struct ReadyUpdate {
  nsis::CandidateToken candidate;
  util::version::Version version;
};

// Shared by the tray, the dashboard, the install flow, the assembly and the exit; every operation may be called
// from any task or thread and none blocks for long.
class UpdaterPort {
 public:
  virtual ~UpdaterPort() = default;

  // The tray's update entry was clicked: a user check unless an update is ready or must be installed by hand.
  virtual void tray_click() = 0;
  // A copy of the published status.
  virtual UpdaterStatus status() = 0;
  // A receiver of the published status that has seen the current value.
  virtual rt::WatchReceiver<UpdaterStatus> subscribe() = 0;
  // Hands the binding over; only the first one counts.
  virtual void bind(Binding binding) = 0;
  // A check, a user check when `user` is set; ends when the check has ended.
  virtual asio::awaitable<void> check_detached(bool user) = 0;
  // A user check and its reply.
  virtual asio::awaitable<CheckReply> check() = 0;
  // A copy of the ready candidate; none unless an update is ready.
  virtual std::optional<ReadyUpdate> ready_update() = 0;
  // The ready candidate for an install of `version`: none unless exactly that version is ready and no install
  // has it; from then on the install has it until finish_install.
  virtual std::optional<ReadyUpdate> take_for_install(const util::version::Version& version) = 0;
  // Ends the install that took the candidate.
  virtual void finish_install(InstallEnd end) = 0;
  // The installer backend; none without updater.
  virtual std::shared_ptr<InstallerBackend> installer() = 0;
  // Sweeps the leftovers of earlier processes (`candidates_only` 1: only the candidates).
  virtual asio::awaitable<void> sweep(std::uint8_t candidates_only) = 0;
  // Closes the updater for good and waits at most `limit` for its work in flight: none when it all ended, else
  // the number of units still in flight when the limit passed.
  virtual asio::awaitable<std::optional<std::uint64_t>> drain(rt::Duration limit) = 0;

  // The port of a build without updater: its status is all zero, a check answers unavailable, nothing is ever
  // ready, every wait ends at once.
  static std::shared_ptr<UpdaterPort> null_object();
};

}  // namespace desktop_core::updater::machine

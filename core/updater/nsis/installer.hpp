#pragma once

// The installer backend: the only part of the updater that touches the installed program and the installer file
// on disk. It checks whether this process may install in place, turns a downloaded installer into a held
// candidate (a copy it made itself, holds open and has checked by name, identity, size, signature and version),
// proves the candidate again before an install, starts it, drops it, and sweeps what earlier processes left.
// It removes nothing it cannot prove to be its own: what it cannot remove safely waits for a later sweep.
//
// Synchronous: every operation blocks on the file system, so callers run it on the blocking pool. One per
// process; operations may run on several threads at once.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt/cancel.hpp"
#include "core/updater/fs_port.hpp"
#include "core/updater/launch_port.hpp"
#include "core/updater/machine/port.hpp"
#include "core/updater/nsis/candidate.hpp"
#include "core/updater/nsis/path_form.hpp"
#include "core/updater/signature/signature.hpp"
#include "core/util/ids.hpp"
#include "core/util/version.hpp"

namespace desktop_core::updater::nsis {

inline constexpr std::string_view kLogTarget = "desktop_core::updater::nsis";

// The bytes that must be free on the install directory's and the staging directory's volumes.
inline constexpr std::uint64_t kSpaceNeeded = 1073741824;
// The largest candidate whose bytes are read back, and the block size they are read in.
inline constexpr std::uint64_t kHeldBytesCap = 536870912;
inline constexpr std::size_t kHeldBlock = 65536;

using machine::FailureStage;
using machine::PreflightVerdict;

// One staged candidate, shared by the backend and every copy of its token. Its file lock is always taken before
// its pins lock; a failure that unwinds under either leaves the record usable.
class HeldCandidate {
 public:
  struct File {
    bool open = false;
    HandleBox handle;  // opened for reading, others may only read it
    FileIdentity identity;
  };
  // What a launch moved out of the record: kept open until the process ends.
  struct Launched {
    HandleBox file;
    std::vector<HandleBox> pins;
  };

  HeldCandidate(std::filesystem::path path, std::string install_dir, File file, std::vector<HandleBox> pins,
                std::shared_ptr<FileHandle> sentinel)
      : path_(std::move(path)),
        install_dir_(std::move(install_dir)),
        identity_(file.identity),
        file_(std::move(file)),
        pins_(std::move(pins)),
        sentinel_(std::move(sentinel)) {}
  HeldCandidate(const HeldCandidate&) = delete;
  HeldCandidate& operator=(const HeldCandidate&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& install_dir() const { return install_dir_; }
  // The held file's identity, fixed when the record was made.
  const FileIdentity& identity() const { return identity_; }

  // The open file, with its lock held for as long as the answer lives.
  class LockedFile {
   public:
    LockedFile(std::unique_lock<std::mutex> lock, HeldCandidate& held) : lock_(std::move(lock)), held_(&held) {}
    File* operator->() const { return &held_->file_; }
    File& operator*() const { return held_->file_; }
    HeldCandidate& held() const { return *held_; }

   private:
    std::unique_lock<std::mutex> lock_;
    HeldCandidate* held_;
  };
  LockedFile lock_file() { return LockedFile(std::unique_lock(file_lock_), *this); }

  // Takes the pins, leaving none; the caller holds the file lock.
  std::vector<HandleBox> take_pins(const LockedFile&);
  // Fills the launched slot once with the file and `pins`, marking the file not open; the caller holds the file
  // lock. A second call changes nothing.
  void mark_launched(const LockedFile& file, std::vector<HandleBox> pins);
  bool launched(const LockedFile&) const { return launched_.has_value(); }

 private:
  const std::filesystem::path path_;
  const std::string install_dir_;
  const FileIdentity identity_;
  std::mutex file_lock_;  // guards file_ and launched_
  File file_;
  std::optional<Launched> launched_;
  std::mutex pins_lock_;  // guards pins_; taken inside file_lock_
  std::vector<HandleBox> pins_;
  const std::shared_ptr<FileHandle> sentinel_;  // a share of the backend's sentinel, never used but to keep it open
};

// What stage checks a candidate's bytes and version resource against.
struct HeldBytesCheck {
  const PublicKey* key = nullptr;
  const DecodedSignature* signature = nullptr;
  util::version::Version version;  // the product version the resource must name
  std::string_view product_name;   // the product name it must name
};

// Reads the held file from its start in kHeldBlocks into the signature check (more than kHeldBytesCap bytes is
// changed; a cancelled `cancel` before a read, a read or seek error is io; a signature that does not hold is
// changed), then reads the candidate's version resource: unreadable or another product name is identity, another
// version is version. The candidate's file lock is taken for the read.
// Answers the resource's strings.
std::expected<VersionStrings, FailureStage> verify_held_bytes(const FsPort& fs, HeldCandidate& candidate,
                                                              const HeldBytesCheck& check,
                                                              const rt::CancelToken& cancel);

// The installer file name a stage expects: the product name with its spaces as "-", "_", the version,
// "_x64-setup.exe".
std::string expected_installer_name(std::string_view product_name, const util::version::Version& version);

class NsisInstaller final : public machine::InstallerBackend {
 public:
  struct Ports {
    std::shared_ptr<const FsPort> fs;
    std::shared_ptr<const util::ids::RandomSource> random;
    std::shared_ptr<const Launcher> launcher;
    std::shared_ptr<const ElevationPort> elevation;
  };

  // current_exe: the running program's executable as the shell reports it. staging_dir: the updater's staging
  // directory (the data root's "updates"). form: the path rules of the paths the ports answer; it lives for the
  // whole process.
  NsisInstaller(std::filesystem::path current_exe, std::filesystem::path staging_dir, PublicKey public_key,
                std::string product_name, Ports ports, const PathForm& form);

  bool available() override { return true; }
  PreflightVerdict preflight() override;
  std::expected<CandidateToken, FailureStage> stage(const std::filesystem::path& source,
                                                    const fetch::UpdateManifest& manifest,
                                                    const std::optional<OsVersion>& running_os,
                                                    const rt::CancelToken& cancel) override;
  std::expected<void, FailureStage> verify(const CandidateToken& token) override;
  std::expected<void, FailureStage> launch(const CandidateToken& token, LaunchGate& gate, bool no_restart) override;
  void discard(const CandidateToken& token) override;
  void sweep(bool candidates_only) override;

 private:
  struct Binding {
    std::string candidates_dir;
    std::shared_ptr<FileHandle> sentinel;
  };

  std::expected<std::string, InstallDirClass> locate_install_dir() const;
  // Whether both volumes have kSpaceNeeded: true, false, or the error of asking.
  IoResult<bool> check_free_space(const std::string& install_dir) const;
  std::optional<std::string> run_tag();
  std::expected<std::shared_ptr<FileHandle>, FailureStage> bind_candidates_dir(const std::string& candidates_dir,
                                                                               const std::string& tag);
  std::expected<std::vector<HandleBox>, FailureStage> bind_name_to_held(const std::filesystem::path& path,
                                                                        const FileIdentity& identity,
                                                                        const FileHandle& handle,
                                                                        std::string_view code) const;
  std::expected<std::vector<HandleBox>, FailureStage> bind_name_checks(const std::filesystem::path& path,
                                                                       const FileIdentity& identity,
                                                                       const FileHandle& handle) const;
  std::expected<void, FailureStage> check_install_unchanged(const CandidateToken& token,
                                                            const HeldCandidate& held) const;
  bool matches(const CandidateToken& token) const;
  void remove_or_leave(const std::filesystem::path& path, const FileIdentity& identity) const;
  std::optional<std::vector<std::string>> list_for_sweep(const std::vector<std::filesystem::path>& dirs) const;
  void remove_or_log(const std::filesystem::path& path) const;
  bool sweepable_name(std::string_view name, const std::optional<std::string>& own_tag) const;

  const std::filesystem::path current_exe_;
  const std::filesystem::path staging_dir_;
  const PublicKey public_key_;
  const std::string product_name_;
  const Ports ports_;
  const PathForm& form_;

  std::mutex once_lock_;  // guards run_tag_ and binding_, each set once
  std::optional<std::string> run_tag_;
  std::optional<Binding> binding_;
  std::atomic<std::uint64_t> counter_{0};
  std::mutex launched_lock_;  // guards launched_
  std::vector<std::shared_ptr<HeldCandidate>> launched_;  // kept for the rest of the process
};

}  // namespace desktop_core::updater::nsis

#pragma once

// The installer backend on real files in a temporary directory: an install directory recorded in the registry
// stand-in with a copy of the program as the running one, a data root with its staging directory, this
// machine's file-system port under the fault layer, fakes for the elevation, the random source and the launcher,
// and a signer whose key the backend trusts. Downloads are written where the download would leave them.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/updater/fetch/manifest.hpp"
#include "core/updater/nsis/installer.hpp"
#include "core/updater/nsis/path_form.hpp"
#include "shell/platform/linux/fs_port.hpp"
#include "shell/platform/linux/registry_standin.hpp"
#include "tests/support/fault_fs_port.hpp"
#include "tests/support/setup_standin.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_signer.hpp"

namespace nsis_rig {

namespace fs = std::filesystem;
namespace up = desktop_core::updater;
namespace nsis = desktop_core::updater::nsis;
namespace lp = velquarin_desktop_lib::platform::linux_ports;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;
using desktop_core::util::version::Version;
using Tag = up::machine::FailureStage::Tag;
using Staging = up::machine::FailureStage::Staging;
using up::machine::FailureStage;

class FakeElevation final : public up::ElevationPort {
 public:
  up::IoResult<bool> is_elevated() const override {
    if (!answer) return std::unexpected(IoError(ErrorKind::PermissionDenied));
    return *answer;
  }
  std::optional<bool> answer = false;  // none: the token cannot be read
};

// Records what it was asked to start and answers `refusal`, or passes the start to `real` when one is given.
class FakeLauncher final : public up::Launcher {
 public:
  std::expected<void, up::LaunchRefusal> launch(const fs::path& program, const std::string& arguments) const override {
    {
      std::lock_guard guard(lock_);
      started_.push_back(program.string() + " " + arguments);
    }
    if (refusal) return std::unexpected(*refusal);
    return real ? real->launch(program, arguments) : std::expected<void, up::LaunchRefusal>();
  }
  std::vector<std::string> started() const {
    std::lock_guard guard(lock_);
    return started_;
  }
  std::optional<up::LaunchRefusal> refusal;
  std::shared_ptr<const up::Launcher> real;

 private:
  mutable std::mutex lock_;
  mutable std::vector<std::string> started_;
};

class FakeGate final : public up::LaunchGate {
 public:
  bool commit_gate() override {
    if (state != State::open) return false;
    state = State::committed;
    return true;
  }
  enum class State { open, committed, closed } state = State::open;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Rig {
  vq_test::TempDir temp;
  fs::path root = fs::canonical(temp.path());
  fs::path install = root / "install";
  fs::path exe = install / "VelquarinDesktop.exe";
  fs::path data = root / "data";
  fs::path staging = data / "updates";
  fs::path downloads = staging;  // where the download leaves the installer
  std::shared_ptr<lp::RegistryStandin> registry = std::make_shared<lp::RegistryStandin>(root / "registry.ini");
  std::shared_ptr<vq_test::FaultFsPort> fs_port =
      std::make_shared<vq_test::FaultFsPort>(std::make_shared<lp::LinuxFsPort>(registry));
  std::shared_ptr<vq_test::CountingRandom> random = std::make_shared<vq_test::CountingRandom>();
  std::shared_ptr<FakeElevation> elevation = std::make_shared<FakeElevation>();
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  vq_test::UpdateSigner signer;
  std::unique_ptr<nsis::NsisInstaller> backend;

  Rig() {
    fs::create_directories(install);
    fs::create_directories(downloads);
    fs::copy_file(vq_test::setup_standin_program(), exe);  // any program serves as the running one
    EXPECT_EQ(lp::write_install_record(*registry, "Velquarin", install.string(), "3.0.2"), 0u);
    backend = make_backend();
  }

  std::unique_ptr<nsis::NsisInstaller> make_backend() const {
    return std::make_unique<nsis::NsisInstaller>(
        exe, staging, *up::decode_public_key(signer.public_key_text()), "Velquarin",
        nsis::NsisInstaller::Ports{fs_port, random, launcher, elevation}, nsis::posix_form());
  }

  // The download of `version`'s installer, made of `bytes` (the stand-in installer with its trailer when none
  // are given) and signed for its name, and the manifest that offers it.
  up::fetch::UpdateManifest download(Version version, std::optional<std::string> bytes = std::nullopt,
                                     std::optional<std::string> file_name = std::nullopt) const {
    const std::string name = file_name.value_or(nsis::expected_installer_name("Velquarin", version));
    const std::string body = bytes.value_or(vq_test::setup_standin_bytes(version.fmt()));
    write_file(downloads / name, body);
    up::fetch::UpdateManifest manifest;
    manifest.file_name = name;
    manifest.version = version;
    const auto* data = reinterpret_cast<const std::uint8_t*>(body.data());
    manifest.signature = signer.sign(std::span(data, body.size()), name).base64;
    return manifest;
  }

  std::expected<nsis::CandidateToken, FailureStage> stage(const up::fetch::UpdateManifest& manifest,
                                                          const desktop_core::rt::CancelToken& cancel = {}) {
    return backend->stage(downloads / manifest.file_name, manifest, std::nullopt, cancel);
  }

  fs::path candidates() const { return staging / "candidates"; }
};

inline std::unexpected<FailureStage> failed(Tag tag) { return std::unexpected(FailureStage::of(tag)); }
inline std::unexpected<FailureStage> failed(Staging which) { return std::unexpected(FailureStage::staging(which)); }

}  // namespace nsis_rig

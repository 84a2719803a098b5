#pragma once

// The import checks: before the older build hands its profile over, the preflight and probe stages prove that
// this build can run here and hold the profile. Five checks run one after the other (the vault, the data
// directory, the worker, the OS version and the web view); every failure becomes a failed result, nothing ends
// the run early. Log target "import".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/import/cli/mode_env.hpp"
#include "core/rt/blocking.hpp"
#include "core/store/os_vault.hpp"
#include "core/util/ids.hpp"
#include "core/util/io.hpp"
#include "core/worker/probe.hpp"

namespace desktop_core::import::checks {

enum class CheckId : std::uint8_t { vault = 0, data_dir = 1, worker = 2, os_version = 3, webview = 4 };
// "vault", "data_dir", "worker", "os_version", "webview".
std::string_view name(CheckId id);

enum class CheckCode : std::uint8_t {
  vault_blocked = 0,
  vault_put = 1,
  vault_get = 2,
  vault_mismatch = 3,
  vault_delete = 4,
  data_dir_unwritable = 5,
  worker_spawn = 6,
  worker_spawn_dir_exists = 7,
  worker_handshake = 8,
  worker_no_result = 9,
  worker_bad_exit = 10,
  worker_timeout = 11,
  worker_failed_check = 12,
  os_too_old = 13,
  os_unknown = 14,
  webview_missing = 15,
};
// "vault_blocked", ...
std::string_view name(CheckCode code);

// A passed check has no code, a failed one has its code.
struct CheckResult {
  bool ok = true;
  CheckId id = CheckId::vault;
  std::optional<CheckCode> code;

  static CheckResult pass(CheckId id) { return {true, id, std::nullopt}; }
  static CheckResult fail(CheckId id, CheckCode code) { return {false, id, code}; }

  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// A verdict of the OS probe: none when the check passes, else the failure's code.
using Verdict = std::optional<CheckCode>;

// Runs this build's worker once in its probe mode, in a directory that does not exist yet.
class ProbeLauncher {
 public:
  virtual ~ProbeLauncher() = default;
  virtual boost::asio::awaitable<worker::probe::ProbeOutcome> launch_probe(std::filesystem::path probe_dir) = 0;
};

// The machine's answers for the last two checks. Both block (the version reading runs a program).
class OsProbe {
 public:
  virtual ~OsProbe() = default;
  // none (supported), os_too_old or os_unknown.
  virtual Verdict os_version_verdict() = 0;
  // none, webview_missing, or no verdict at all (the outer none) where this platform has no web view to check.
  virtual std::optional<Verdict> webview_verdict() = 0;
};

// The OS version rule: with the Windows flag, major above 10, or 10 with a build of at least 17763; without it,
// major 13 or more. A version that could not be read is os_unknown.
struct OsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
};
Verdict os_version_rule(const std::optional<OsVersion>& version, bool windows);
// With the Windows flag: webview_missing for no version text or one that is empty or only white space.
// Without it: no verdict.
std::optional<Verdict> webview_rule(const std::optional<std::string>& version, bool windows);

// The five checks in order, then one WARN "import check failed" per failed result and the platform's web view
// rule. No failure of its own.
boost::asio::awaitable<std::vector<CheckResult>> run_checks(const cli::ImportModeEnv& env, bool lock_held,
                                                            rt::BlockingPool& pool);

// Blocking. Writes, reads back and deletes an entry "import-check/<uuid>" of a random value.
// The provider carries the service name.
CheckResult check_vault(const store::os_vault::VaultProvider& vault, const util::ids::RandomSource& random);
// Blocking. A durable write and read-back of a random value in a fresh directory under migration/probes.
CheckResult check_data_dir(const std::filesystem::path& data_root, bool lock_held,
                           const util::ids::RandomSource& random);
// Blocking. Empties migration/probes (made when missing) and names a fresh directory in it, not created.
std::expected<std::filesystem::path, util::io::ErrorKind> probe_dir_path(const std::filesystem::path& data_root,
                                                                         const util::ids::RandomSource& random);
// 32 lower-case hex digits of 16 random bytes.
std::expected<std::string, std::uint32_t> random_name(const util::ids::RandomSource& random);

// The worker check's answer for a probe's outcome.
CheckResult worker_result(const worker::probe::ProbeOutcome& outcome);

}  // namespace desktop_core::import::checks

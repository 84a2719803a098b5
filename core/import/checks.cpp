/*
 * Runs the checks that precede an import, one after another, and turns each outcome into a pass or
 * a failure code. run_checks hands blocking work to the pool and awaits each result before
 * starting the next check. That order matters: the data directory check and the worker check use
 * the same probes directory, and the worker check empties it. Both of them refuse to touch the
 * disk unless the lock is held. Error kinds go to the log, while the caller receives only the
 * codes.
 */
#include "core/import/checks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>
#include <variant>

#include "core/import/journal/dir/chain.hpp"
#include "core/log/log.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::import::checks {
namespace {

namespace io = util::io;
namespace vault = store::os_vault;
namespace dir = journal::dir;
using util::secret::SecretBytes;

inline constexpr std::string_view kLogTarget = "import";
inline constexpr std::string_view kProbesDir = "probes";
inline constexpr std::string_view kWriteCheckFile = "write-check";
inline constexpr std::size_t kValueBytes = 32;
inline constexpr std::size_t kNameBytes = 16;

// io_kind is asked for only when the status is an io one; other refusals are all reported as
// NotADirectory.
io::ErrorKind kind_of(const dir::DirStatus& status) {
  return status.kind() == dir::DirStatus::Kind::io ? status.io_kind() : io::ErrorKind::NotADirectory;
}

// Must run straight after the failed call, before another library call can overwrite errno.
io::ErrorKind last_errno() { return io::kind_from_errno(errno); }

// Writes the whole value to a new file, flushes it to the disk, then reads it back and compares.
std::expected<void, io::ErrorKind> write_and_read_back(const std::filesystem::path& file, const SecretBytes& value) {
  {
    // O_EXCL makes the open fail if the name already exists, so the test cannot overwrite an
    // existing file.
    util::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return std::unexpected(last_errno());
    std::size_t done = 0;
    while (done < value.size()) {
      const ssize_t n = ::write(out.get(), value.data() + done, value.size() - done);
      // An interrupted call wrote nothing and is repeated. A result of zero is an error, since
      // retrying it could loop forever.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(n < 0 ? last_errno() : io::ErrorKind::WriteZero);
      done += static_cast<std::size_t>(n);
    }
    // A write may succeed into the cache only; fsync brings out errors that appear when the data
    // goes to the disk.
    if (::fsync(out.get()) != 0) return std::unexpected(last_errno());
    // Closed by hand so that an error from close is seen; release gives up ownership first, so the
    // descriptor is not closed twice.
    if (::close(out.release()) != 0) return std::unexpected(last_errno());
  }
  util::UniqueFd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(last_errno());
  // One byte more than the value: for n bytes, a longer file fills all n + 1 and fails the size
  // comparison instead of passing as a matching prefix.
  SecretBytes read(value.size() + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == read.size()) break;  // longer than the value: a difference either way
    const ssize_t n = ::read(in.get(), read.data() + got, read.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_errno());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The sizes are compared first, which keeps std::equal within the bytes really read.
  if (got != value.size() || !std::equal(value.begin(), value.end(), read.begin())) {
    return std::unexpected(io::ErrorKind::InvalidData);
  }
  return {};
}

std::expected<void, io::ErrorKind> data_dir_test(const std::filesystem::path& data_root,
                                                 const util::ids::RandomSource& random) {
  // Both random values are drawn before anything is created, so a failing random source leaves
  // nothing on the disk.
  auto name = random_name(random);
  if (!name) return std::unexpected(io::ErrorKind::Other);
  auto value = util::ids::random_hex(random, kValueBytes);
  if (!value) return std::unexpected(io::ErrorKind::Other);
  auto probes = dir::create_dir_chain(data_root, {dir::kMigrationDir, kProbesDir});
  if (!probes) return std::unexpected(kind_of(probes.error()));
  const std::filesystem::path own = *probes / *name;
  // mkdir fails on an existing name, so from here on the directory is this test's own and the
  // clean-up removes nothing that was there before.
  if (::mkdir(own.c_str(), 0700) != 0) return std::unexpected(last_errno());
  const std::filesystem::path file = own / kWriteCheckFile;
  std::expected<void, io::ErrorKind> tested = write_and_read_back(file, *value);
  // The clean-up runs whatever the test answered; its failure fails a test that passed.
  std::expected<void, io::ErrorKind> cleaned;
  // ENOENT is accepted because the test may have failed before the file existed, and the directory
  // must still go. After any other unlink error rmdir is skipped.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    cleaned = std::unexpected(last_errno());
  } else if (::rmdir(own.c_str()) != 0) {
    cleaned = std::unexpected(last_errno());
  }
  // The test's own error outranks one from the clean-up, as it is the earlier cause.
  if (!tested) return tested;
  return cleaned;
}

// Only a VaultError carries a kind; any other alternative of the variant is logged as
// NotSupportedByStore.
std::string_view vault_kind_name(const vault::OpenError& error) {
  if (const auto* e = std::get_if<vault::VaultError>(&error)) return vault::kind_name(e->kind);
  return vault::kind_name(vault::VaultErrorKind::NotSupportedByStore);
}

// A blocking job's result, or the check's default when the job faulted or was cut.
template <class F>
boost::asio::awaitable<CheckResult> blocking_check(rt::BlockingPool& pool, CheckId id, CheckCode fallback, F fn) {
  auto result = co_await rt::spawn_blocking(pool, std::move(fn));
  if (!result) co_return CheckResult::fail(id, fallback);
  co_return *result;
}

// An empty verdict means a pass, and a set one holds the failure code, so the truth test reads the
// opposite way from a success flag.
CheckResult verdict_result(CheckId id, const Verdict& verdict) {
  return verdict ? CheckResult::fail(id, *verdict) : CheckResult::pass(id);
}

boost::asio::awaitable<CheckResult> worker_check(const cli::ImportModeEnv& env, bool lock_held,
                                                 rt::BlockingPool& pool) {
  // Checked before the directory is prepared, because preparing it deletes what the probes
  // directory holds.
  if (!lock_held || !env.probe_launcher) co_return CheckResult::fail(CheckId::worker, CheckCode::worker_spawn);
  const std::filesystem::path data_root = env.import.data_root;
  const auto random = env.import.random;
  // The job captures its own copies, so the pool thread does not reach into `env`.
  auto prepare = [data_root, random]() -> std::expected<std::filesystem::path, io::ErrorKind> {
    if (!random) return std::unexpected(io::ErrorKind::Other);
    return probe_dir_path(data_root, *random);
  };
  auto path = co_await rt::spawn_blocking(pool, std::move(prepare));
  // There are two layers of failure: the outer one means the job itself did not finish, the inner
  // one that it ran and was refused. Only the inner one has an error kind to log.
  if (!path) co_return CheckResult::fail(CheckId::worker, CheckCode::worker_spawn);
  if (!*path) {
    VQ_WARN(kLogTarget, "import probe directory refused", {"error", io::kind_name(path->error())});
    co_return CheckResult::fail(CheckId::worker, CheckCode::worker_spawn);
  }
  // The path is only a name at this point: probe_dir_path does not create the last directory, and
  // an existing one has a spawn failure code of its own.
  const worker::probe::ProbeOutcome outcome = co_await env.probe_launcher->launch_probe(**path);
  co_return worker_result(outcome);
}

}  // namespace

std::string_view name(CheckId id) {
  switch (id) {
    case CheckId::vault: return "vault";
    case CheckId::data_dir: return "data_dir";
    case CheckId::worker: return "worker";
    case CheckId::os_version: return "os_version";
    case CheckId::webview: return "webview";
  }
  return "vault";
}

std::string_view name(CheckCode code) {
  switch (code) {
    case CheckCode::vault_blocked: return "vault_blocked";
    case CheckCode::vault_put: return "vault_put";
    case CheckCode::vault_get: return "vault_get";
    case CheckCode::vault_mismatch: return "vault_mismatch";
    case CheckCode::vault_delete: return "vault_delete";
    case CheckCode::data_dir_unwritable: return "data_dir_unwritable";
    case CheckCode::worker_spawn: return "worker_spawn";
    case CheckCode::worker_spawn_dir_exists: return "worker_spawn_dir_exists";
    case CheckCode::worker_handshake: return "worker_handshake";
    case CheckCode::worker_no_result: return "worker_no_result";
    case CheckCode::worker_bad_exit: return "worker_bad_exit";
    case CheckCode::worker_timeout: return "worker_timeout";
    case CheckCode::worker_failed_check: return "worker_failed_check";
    case CheckCode::os_too_old: return "os_too_old";
    case CheckCode::os_unknown: return "os_unknown";
    case CheckCode::webview_missing: return "webview_missing";
  }
  return "vault_blocked";
}

// An unknown version fails rather than passes. On Windows, major 10 with build 17763 passes and
// build 17762 does not, while major 11 passes with any build; elsewhere only the major number
// counts, from 13 up.
Verdict os_version_rule(const std::optional<OsVersion>& version, bool windows) {
  if (!version) return CheckCode::os_unknown;
  const bool supported = windows ? version->major > 10 || (version->major == 10 && version->build >= 17763)
                                 : version->major >= 13;
  if (supported) return std::nullopt;
  return CheckCode::os_too_old;
}

// The outer optional says whether the check applies, the inner one whether it failed. An empty or
// all-space version counts as missing, because all_of is true for an empty range.
std::optional<Verdict> webview_rule(const std::optional<std::string>& version, bool windows) {
  if (!windows) return std::nullopt;
  const bool blank = !version || std::all_of(version->begin(), version->end(), [](unsigned char c) {
                       return std::isspace(c) != 0;
                     });
  if (blank) return Verdict(CheckCode::webview_missing);
  // The explicit Verdict is needed: a bare nullopt would empty the outer optional and say "not
  // applicable" instead of "passed".
  return Verdict(std::nullopt);
}

std::expected<std::string, std::uint32_t> random_name(const util::ids::RandomSource& random) {
  auto hex = util::ids::random_hex(random, kNameBytes);
  if (!hex) return std::unexpected(hex.error());
  return std::string(hex->view());
}

// Every failure before the first write answers vault_blocked and returns at once, since no record
// exists yet that would need removing.
CheckResult check_vault(const vault::VaultProvider& provider, const util::ids::RandomSource& random) {
  const auto blocked = CheckResult::fail(CheckId::vault, CheckCode::vault_blocked);
  const auto uuid = util::ids::new_uuid_v4(random);
  // The new id must also parse as a GenerationId, otherwise the vault is not opened.
  if (!uuid || !journal::GenerationId::parse(*uuid)) return blocked;
  const auto value = util::ids::random_hex(random, kValueBytes);
  if (!value) return blocked;
  auto opened = provider.open(*uuid);
  if (!opened) {
    VQ_WARN(kLogTarget, "import vault check: vault refused", {"kind", vault_kind_name(opened.error())});
    return blocked;
  }
  const vault::OsVault& store = *opened;
  const auto record = vault::VaultRecord::make(provider.service(), vault::RecordKind::ImportCheck, *uuid);
  // Writes, reads back, compares, deletes and reads again, stopping at the first failure. The
  // lambda gives all those exits a single place behind it where the record is cleaned up.
  auto steps = [&]() -> std::optional<CheckCode> {
    if (!store.set(record, value->bytes())) return CheckCode::vault_put;
    {
      auto read = store.get(record);  // wiped when it goes
      if (!read) return CheckCode::vault_get;
      // No record, another length and other bytes all count as a mismatch; the length test comes
      // first so that std::equal stays in range.
      if (!*read || (*read)->size() != value->size() ||
          !std::equal(value->begin(), value->end(), (*read)->begin())) {
        return CheckCode::vault_mismatch;
      }
    }
    if (!store.delete_record(record)) return CheckCode::vault_delete;
    // A delete that reports success is not taken at its word: a record still found here counts as
    // a failed delete.
    auto again = store.get(record);
    if (!again) return CheckCode::vault_get;
    if (*again) return CheckCode::vault_delete;
    return std::nullopt;
  };
  const std::optional<CheckCode> failed = steps();
  // A pass means the record was already seen to be gone. After a failure it may still exist, even
  // when set reported an error, so one more delete follows and the first failure's code is kept.
  if (!failed) return CheckResult::pass(CheckId::vault);
  (void)store.delete_record(record);  // once more, whatever it answers
  return CheckResult::fail(CheckId::vault, *failed);
}

CheckResult check_data_dir(const std::filesystem::path& data_root, bool lock_held,
                           const util::ids::RandomSource& random) {
  const auto unwritable = CheckResult::fail(CheckId::data_dir, CheckCode::data_dir_unwritable);
  if (!lock_held) return unwritable;
  const auto tested = data_dir_test(data_root, random);
  if (!tested) {
    VQ_WARN(kLogTarget, "import data directory check failed", {"kind", io::kind_name(tested.error())});
    return unwritable;
  }
  return CheckResult::pass(CheckId::data_dir);
}

// Answers a fresh name inside an emptied probes directory without creating it. Emptying comes
// last, on the path checked_dir_path answered, so leftovers of earlier probes are gone before the
// new one starts.
std::expected<std::filesystem::path, io::ErrorKind> probe_dir_path(const std::filesystem::path& data_root,
                                                                   const util::ids::RandomSource& random) {
  auto name = random_name(random);
  if (!name) return std::unexpected(io::ErrorKind::Other);
  auto created = dir::create_dir_chain(data_root, {dir::kMigrationDir, kProbesDir});
  if (!created) return std::unexpected(kind_of(created.error()));
  auto probes = dir::checked_dir_path(data_root, {dir::kMigrationDir, kProbesDir});
  if (!probes) return std::unexpected(kind_of(probes.error()));
  if (auto emptied = dir::empty_real_dir(*probes); !emptied) return std::unexpected(kind_of(emptied.error()));
  return *probes / *name;
}

CheckResult worker_result(const worker::probe::ProbeOutcome& outcome) {
  using Kind = worker::probe::ProbeFailure::Kind;
  if (outcome) {
    // all_of is true for an empty list, so the extra test makes a probe that reported no checks
    // fail with worker_failed_check.
    const bool passed = !outcome->empty() && std::all_of(outcome->begin(), outcome->end(),
                                                         [](const auto& check) { return check.ok; });
    return passed ? CheckResult::pass(CheckId::worker)
                  : CheckResult::fail(CheckId::worker, CheckCode::worker_failed_check);
  }
  const auto& failure = outcome.error();
  switch (failure.kind()) {
    case Kind::spawn:
      // A probe directory that already exists gets its own code, apart from the other reasons a
      // worker could not be started.
      return CheckResult::fail(CheckId::worker, failure.spawn_error() == worker::process::SpawnError::probe_dir_exists
                                                    ? CheckCode::worker_spawn_dir_exists
                                                    : CheckCode::worker_spawn);
    case Kind::handshake: return CheckResult::fail(CheckId::worker, CheckCode::worker_handshake);
    case Kind::no_result: return CheckResult::fail(CheckId::worker, CheckCode::worker_no_result);
    case Kind::bad_exit: return CheckResult::fail(CheckId::worker, CheckCode::worker_bad_exit);
    case Kind::timeout: return CheckResult::fail(CheckId::worker, CheckCode::worker_timeout);
  }
  return CheckResult::fail(CheckId::worker, CheckCode::worker_spawn);
}

boost::asio::awaitable<std::vector<CheckResult>> run_checks(const cli::ImportModeEnv& env, bool lock_held,
                                                            rt::BlockingPool& pool) {
  const bool windows = env.import.platform == journal::Platform::win32;
  std::vector<CheckResult> results;
  results.reserve(5);

  // Each job is a named local: a closure that copies a value must not be a temporary of a co_await.
  const auto random = env.import.random;
  // The provider is copied, and the job below copies it again, so the pool thread works on an
  // object of its own.
  const store::os_vault::VaultProvider vault = env.import.vault;
  auto vault_job = [vault, random] {
    if (!random) return CheckResult::fail(CheckId::vault, CheckCode::vault_blocked);
    return check_vault(vault, *random);
  };
  results.push_back(co_await blocking_check(pool, CheckId::vault, CheckCode::vault_blocked, std::move(vault_job)));
  const std::filesystem::path data_root = env.import.data_root;
  auto data_dir_job = [data_root, lock_held, random] {
    if (!random) return CheckResult::fail(CheckId::data_dir, CheckCode::data_dir_unwritable);
    return check_data_dir(data_root, lock_held, *random);
  };
  results.push_back(
      co_await blocking_check(pool, CheckId::data_dir, CheckCode::data_dir_unwritable, std::move(data_dir_job)));
  results.push_back(co_await worker_check(env, lock_held, pool));

  const std::shared_ptr<OsProbe> os = env.os_probe;
  auto os_job = [os] {
    return verdict_result(CheckId::os_version, os ? os->os_version_verdict() : Verdict(CheckCode::os_unknown));
  };
  results.push_back(co_await blocking_check(pool, CheckId::os_version, CheckCode::os_unknown, std::move(os_job)));
  // Without an OS probe the job gives no verdict, which the step after the logging turns into a
  // failure on Windows and leaves alone elsewhere.
  auto webview_job = [os]() -> std::optional<Verdict> { return os ? os->webview_verdict() : std::nullopt; };
  // blocking_check does not fit here, because this check may have no result at all. Three layers
  // are unpacked: whether the job finished, whether the check applies, and the verdict itself.
  auto webview = co_await rt::spawn_blocking(pool, std::move(webview_job));
  if (!webview) {
    // A job that did not finish counts as a failure only on Windows; on other platforms no webview
    // result is expected.
    if (windows) results.push_back(CheckResult::fail(CheckId::webview, CheckCode::webview_missing));
  } else if (*webview) {
    results.push_back(verdict_result(CheckId::webview, **webview));
  }

  // Logging runs before the webview result is reconciled, so a failure added below is reported by
  // its own warning only. The default code merely fills the log line if a failed result has none.
  for (const CheckResult& result : results) {
    if (result.ok) continue;
    VQ_WARN(kLogTarget, "import check failed", {"check", name(result.id)},
            {"code", name(result.code.value_or(CheckCode::vault_blocked))});
  }
  const auto is_webview = [](const CheckResult& r) { return r.id == CheckId::webview; };
  const bool has_webview = std::any_of(results.begin(), results.end(), is_webview);
  // Brings the list to its final shape whatever the probe answered: five results on Windows, with
  // webview last, and four elsewhere.
  if (windows && !has_webview) {
    VQ_WARN(kLogTarget, "import webview check gave no verdict on Windows");
    results.push_back(CheckResult::fail(CheckId::webview, CheckCode::webview_missing));
  } else if (!windows && has_webview) {
    VQ_WARN(kLogTarget, "import webview verdict dropped on macOS");
    std::erase_if(results, is_webview);
  }
  co_return results;
}

}  // namespace desktop_core::import::checks

/*
 * Gathers what the import checks ask of the running machine: where the worker lies, how to probe
 * it, and how new the system and its web view are. The located worker goes into a probe context
 * that the launcher keeps and uses for each probe directory. The OS probe calls its injected
 * readers on each request and leaves the judgement to the shared rules, so a missing reading is
 * passed on as none.
 */
#include "shell/import_env/probes.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/worker/process_linux.hpp"

namespace velquarin_desktop_lib::import_env {
namespace {

namespace checks = desktop_core::import::checks;

// A field past 32 bits reads as the largest: only "new enough" depends on it.
std::uint32_t clamped(std::uint64_t value) {
  // The minimum is taken in 64 bits before the cast; a plain cast would wrap 4294967296 to 0 and
  // make a new system look old.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::optional<desktop_core::worker::process::WorkerLaunch> packaged_worker() {
  namespace wp = desktop_core::worker::process;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return wp::locate_worker(exe, wp::kWorkerFileName, wp::real_file_system());
}

desktop_core::worker::probe::ProbeContext probe_context(
    std::optional<desktop_core::worker::process::WorkerLaunch> launch, desktop_core::rt::BlockingPool& blocking) {
  namespace wp = desktop_core::worker::process;
  desktop_core::worker::probe::ProbeContext context;
  context.launch = std::move(launch);
  context.settings.app_version = std::string(kProbeAppVersion);
  context.settings.release_build = wp::compiled_release_build();
  context.processes = desktop_core::worker::process_linux::linux_process_port();
  context.clock = desktop_core::rt::steady_clock();
  // Only the address is stored, so the pool must stay alive and in place while the context is
  // used.
  context.blocking = &blocking;
  return context;
}

boost::asio::awaitable<desktop_core::worker::probe::ProbeOutcome> WorkerProbeLauncher::launch_probe(
    std::filesystem::path probe_dir) {
  // The coroutine owns its directory argument but reaches the context through this object, so the
  // launcher must outlive the awaited probe.
  co_return co_await desktop_core::worker::probe::probe_worker(context_, std::move(probe_dir));
}

checks::Verdict MachineOsProbe::os_version_verdict() {
  std::optional<checks::OsVersion> version;
  // An unset reader is treated like one that answers nothing, since calling an empty std::function
  // would throw.
  if (const std::optional<OsVersion> read = os_version_ ? os_version_() : std::nullopt) {
    version = checks::OsVersion{clamped(read->major), clamped(read->minor), clamped(read->build)};
  }
  return checks::os_version_rule(version, windows_);
}

std::optional<checks::Verdict> MachineOsProbe::webview_verdict() {
  // Without the Windows flag there is no web view runtime to check, and nothing is read.
  return checks::webview_rule(windows_ && webview_ ? webview_() : std::nullopt, windows_);
}

}  // namespace velquarin_desktop_lib::import_env

#pragma once

// The import checks' probes of this machine: the worker probe over the packaged worker, and the OS probe over the
// operating system's version and the web view's.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/import/checks.hpp"
#include "core/rt/blocking.hpp"
#include "core/worker/probe.hpp"
#include "core/worker/process.hpp"
#include "shell/import_env/checks.hpp"
#include "shell/startup/webview_version.hpp"

namespace velquarin_desktop_lib::import_env {

inline constexpr std::string_view kProbeAppVersion = "3.0.2";

// The packaged worker beside the running executable, or none.
std::optional<desktop_core::worker::process::WorkerLaunch> packaged_worker();

// The probe's context: `launch` (the packaged worker; none when it is missing, which the probe answers as a spawn
// failure), the settings of a release run with the application version "3.0.2", this machine's processes, the
// steady clock and `blocking`, which outlives every probe.
desktop_core::worker::probe::ProbeContext probe_context(
    std::optional<desktop_core::worker::process::WorkerLaunch> launch, desktop_core::rt::BlockingPool& blocking);

// Runs the worker probe of its context for each directory it is given.
class WorkerProbeLauncher final : public desktop_core::import::checks::ProbeLauncher {
 public:
  explicit WorkerProbeLauncher(desktop_core::worker::probe::ProbeContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<desktop_core::worker::probe::ProbeOutcome> launch_probe(
      std::filesystem::path probe_dir) override;

 private:
  desktop_core::worker::probe::ProbeContext context_;
};

// The OS probe over two readers, both of which may block, and the platform flag the rules are taken for.
class MachineOsProbe final : public desktop_core::import::checks::OsProbe {
 public:
  using OsVersionReader = std::function<std::optional<OsVersion>()>;
  MachineOsProbe(OsVersionReader os_version, startup::WebviewVersionReader webview, bool windows)
      : os_version_(std::move(os_version)), webview_(std::move(webview)), windows_(windows) {}

  desktop_core::import::checks::Verdict os_version_verdict() override;
  std::optional<desktop_core::import::checks::Verdict> webview_verdict() override;

 private:
  OsVersionReader os_version_;
  startup::WebviewVersionReader webview_;
  bool windows_;
};

}  // namespace velquarin_desktop_lib::import_env

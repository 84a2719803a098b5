#pragma once

// What the import mode's runner, its transactions and its checks share, read-only, for one run: the import
// environment that every transaction context copies, the worker probe's launcher and the OS probe.

#include <memory>

#include "core/import/txn/context.hpp"

namespace desktop_core::import::checks {
class ProbeLauncher;
class OsProbe;
}  // namespace desktop_core::import::checks

namespace desktop_core::import::cli {

struct ImportModeEnv {
  txn::context::ImportEnv import;
  std::shared_ptr<checks::ProbeLauncher> probe_launcher;
  std::shared_ptr<checks::OsProbe> os_probe;
};

}  // namespace desktop_core::import::cli

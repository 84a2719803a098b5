#pragma once

// The start of a normal start as the loop's setup hook hands it to the start task: the start sequence over this
// build's ports, safe mode over its context, and the shell wiring awaited as the sequence's last step.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/import/txn/context.hpp"
#include "shell/import_env/bridge_confirm.hpp"
#include "shell/safe_mode/safe_mode.hpp"
#include "shell/startup/sequence.hpp"
#include "shell/wiring/wire_core.hpp"

namespace velquarin_desktop_lib::startup {

struct NormalStartInputs {
  std::shared_ptr<const wiring::WiringContext> wiring;  // its runtime, clock and data directory serve the sequence
  wiring::ClientBuilder client_builder;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle;
  std::shared_ptr<const safe_mode::SafeModeContext> safe_mode;
  WebviewVersionReader webview_version;
  std::string zelmo_version;
  std::function<void()> mark_normal_start;
  std::function<void()> on_second_launch;
  // The import's environment, the same as the gate's decision used; without it the import's ports stay empty.
  std::optional<desktop_core::import::txn::context::ImportEnv> import;
  // The process's bridge confirmations: the first install's scan confirms through it, the hand-back starts what
  // it confirmed.
  std::shared_ptr<import_env::BridgeConfirmations> bridges;
};

// The sequence with its neighbours: the import's ports (import_ports.hpp), the wiring and safe mode. Shared read-only by the start's run.
std::shared_ptr<const StartSequence> normal_start_sequence(NormalStartInputs inputs);

// What StartTaskInput::start takes: run_start over the sequence and the gate's plan.
std::function<asio::awaitable<StartAnswer>()> normal_start(std::shared_ptr<const StartSequence> sequence,
                                                           StartPlan plan);

}  // namespace velquarin_desktop_lib::startup

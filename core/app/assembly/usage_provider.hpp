#pragma once

// The speech usage provider the assembly hands the window state: the bridge set's usage read, keyed by the
// device, each read bounded by the window state's 5 s deadline counted from its start.

#include <memory>
#include <string>

#include "core/app/assembly/ports.hpp"
#include "core/app/windows/window_state.hpp"
#include "core/bridge/bridges/bridge_set.hpp"
#include "core/rt/clock.hpp"

namespace desktop_core::app::assembly {

// Usage can be read when the set can read it (the speech service is configured); the identity key is the device
// id with both counters 0, none for an empty id. Keeps the set alive. Thread-safe.
std::shared_ptr<windows::UsageProvider> bridge_usage_provider(std::shared_ptr<bridge::bridges::BridgeSet> set,
                                                              std::string device_id, std::shared_ptr<rt::Clock> clock);

}  // namespace desktop_core::app::assembly

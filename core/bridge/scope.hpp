#pragma once

// The bridges' names of the one in-flight gate (core/rt/gate.hpp): the bridge scope counts its tasks and services
// in it so that the exit can drain them, as the updater and the launch tracker count theirs.

#include "core/rt/gate.hpp"

namespace desktop_core::bridge::scope {

using rt::GateEntry;
using rt::GateValue;
using rt::InFlightGate;
using rt::release_inflight;
using rt::TaskCount;

}  // namespace desktop_core::bridge::scope

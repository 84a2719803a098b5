#pragma once

// The bridge set as the app's assembly, its transport hook and the exit reach it, and what it is built from.
// Declared with the bridges (Bridges implements it); the assembly builds one through the factory it is handed.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/identity/fingerprint_reader.hpp"
#include "core/bridge/scope/port.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http/port.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "core/store/config_store.hpp"
#include "core/ui/dashboard_state.hpp"
#include "core/util/service.hpp"

namespace desktop_core::ipc::transport {
class Transport;
}

namespace desktop_core::bridge::bridges {

// The bridge set: attaches to every new worker transport and drains its services at the exit.
class BridgeSet : public scope::BridgeScopePort {
 public:
  virtual void attach(std::shared_ptr<ipc::transport::Transport> transport) = 0;
  // Whether the speech usage can be read: the speech service is configured. The null set never can.
  virtual bool can_read_usage() const { return false; }
  // One read of the speech usage, answered by `deadline` at the latest; the null set answers unavailable.
  virtual boost::asio::awaitable<ui::UsageAnswer> read_usage(rt::Instant deadline);
  // No bridges in this build: attaches nothing, drained at once, reads no usage.
  static std::shared_ptr<BridgeSet> null_object();
};

// What the bridge set is built from.
struct BridgeInputs {
  rt::Executor runtime;
  std::string device_id;
  std::shared_ptr<identity::FingerprintSource> fingerprint;
  std::shared_ptr<const store::config_store::WallClock> clock;
  // The hosts, secrets and trust of every cloud request; never null when built by the assembly.
  std::shared_ptr<const net::CloudEndpoints> endpoints;
  // The HTTP port of every cloud request, connecting to and trusting what the endpoints say.
  util::service::Service<net::http::HttpPort> http;
  // The monotonic clock of the bridges' limits, throttles and drain.
  std::shared_ptr<rt::Clock> monotonic = rt::steady_clock();
  // The runtime's blocking pool, where the machine fingerprint is read; outlives the bridge set. Without one no
  // fingerprint is read.
  rt::BlockingPool* blocking = nullptr;
};

}  // namespace desktop_core::bridge::bridges

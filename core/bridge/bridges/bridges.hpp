#pragma once

// The bridge set: the one object through which the extension's bridge messages reach the desktop. Built once by
// the shell wiring's bridge factory from the assembly's inputs and kept for the life of the process; the assembly
// attaches it to every new worker transport and the exit drains its services.
//
//   auto set = Bridges::make(std::move(inputs));
//   set->attach(transport);     // routes every bridge message type, then the ready messages
//
// Attaching runs the bridges in a fixed order: entitlement, translate, tts, voice, relay. The cloud bridges join
// the set as they are built; one that is not there is skipped, and translate-fetch-bridge-ready goes out only
// when the translate bridge is in the set. The set builds its own voice bridge unless one is handed in.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/bridges/attached_transports.hpp"
#include "core/bridge/bridges/bridge_set.hpp"
#include "core/bridge/bridges/transport_link.hpp"
#include "core/bridge/entitlement/service.hpp"
#include "core/bridge/identity/identity.hpp"
#include "core/bridge/relay/relay_bridge.hpp"
#include "core/bridge/relay/session/run.hpp"
#include "core/bridge/scope/bridge_scope.hpp"
#include "core/bridge/tts/tts_bridge.hpp"
#include "core/ipc/transport.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http/port.hpp"
#include "core/rt/clock.hpp"

namespace desktop_core::bridge::bridges {

namespace asio = boost::asio;

// A bridge of the set beside the relay, attached to each new transport whose link is not over.
class TransportBridge {
 public:
  virtual ~TransportBridge() = default;
  virtual void attach(const std::shared_ptr<TransportLink>& link,
                      const std::shared_ptr<ipc::transport::Transport>& transport) = 0;
};

// The cloud bridges in their attach order; each may be absent. A tts bridge given here stands in for the set's own.
struct CloudBridges {
  std::shared_ptr<TransportBridge> entitlement;
  std::shared_ptr<TransportBridge> translate;
  std::shared_ptr<TransportBridge> tts;
  std::shared_ptr<TransportBridge> voice;
};

// Shared by the assembly, its transport hook and the exit; thread-safe.
class Bridges final : public BridgeSet {
 public:
  // Never fails. `steps` are the relay open and the session its relay tasks run; without an open of their own
  // the relay opens over the set's endpoints and identity.
  // With a relay dial, a granted relay runs the relay session over it (unless the steps bring a session of
  // their own), its refused upgrades calling the set's rejection hook.
  static std::shared_ptr<Bridges> make(BridgeInputs inputs, CloudBridges cloud = {},
                                       relay::RelaySteps steps = {}, relay::session::Dial relay_dial = {});

  struct Made;  // lets make() alone build the set
  Bridges(const Made&, BridgeInputs inputs, CloudBridges cloud, relay::RelaySteps steps,
          relay::session::Dial relay_dial);
  Bridges(const Bridges&) = delete;
  Bridges& operator=(const Bridges&) = delete;

  // Attaches every bridge to the transport, then queues translate-fetch-bridge-ready (when the translate bridge
  // is in the set) and relay-bridge-ready. A transport attached before, one already over (which still counts as
  // attached) and a ready message that cannot be queued are each a throttled WARN; nothing is answered.
  void attach(std::shared_ptr<ipc::transport::Transport> transport) override;

  // The speech usage can be read when the speech service is configured.
  bool can_read_usage() const override;
  // Runs one usage fetch as a bridge service that the drain stops, bounded by `deadline`, and answers what it
  // answered. A service the gate refuses (the bridges drain), one stopped by the drain or the cut, and one that
  // timed out answer unavailable.
  asio::awaitable<ui::UsageAnswer> read_usage(rt::Instant deadline) override;

  // The exit's drain of the bridge services (the scope's).
  asio::awaitable<bridge::scope::ServicesDrain> drain_bridge_services(rt::Duration services) override;

  const std::shared_ptr<scope::BridgeScope>& scope() const { return scope_; }
  const relay::RelayBridge& relay() const { return relay_; }
  const net::CloudEndpoints& endpoints() const { return *endpoints_; }
  // The device identity of every cloud request: the device id and the fingerprint reader the inputs carry (a
  // source that is no fingerprint reader reads nothing).
  const std::shared_ptr<const identity::Identity>& identity() const { return identity_; }
  // The one grant service of the set, attached to each transport before every other bridge.
  const std::shared_ptr<entitlement::EntitlementService>& entitlement() const { return entitlement_; }
  // The one text-to-speech bridge of the set, attached after translate and before voice.
  const std::shared_ptr<tts::TtsBridge>& tts() const { return tts_; }

 private:
  const rt::Executor runtime_;
  const std::shared_ptr<rt::Clock> clock_;
  const std::shared_ptr<const net::CloudEndpoints> endpoints_;
  const util::service::Service<net::http::HttpPort> http_;
  const std::shared_ptr<scope::BridgeScope> scope_;
  const std::shared_ptr<const identity::Identity> identity_;
  const std::shared_ptr<entitlement::EntitlementService> entitlement_;
  const std::shared_ptr<tts::TtsBridge> tts_;
  const CloudBridges cloud_;
  const std::shared_ptr<relay::RelayLimits> relay_limits_;
  relay::RelayBridge relay_;
  AttachedTransports attached_;
};

}  // namespace desktop_core::bridge::bridges

#pragma once

// The relay open: the first step of an admitted relay's task. Within the grant budget (4 s from the request's
// admission) it looks up the device identity, builds the upgrade request from the extension's request, opens an
// IPC relay channel on the transport and answers relay-open-grant with its number. Every failure is answered
// with one relay-open-error instead; once a stop signal of the task has fired nothing is answered. The relay asks
// for no cloud access grant: the identity's device id and the speech secret are all its headers carry.
//
//   RelayBridge relay(clock, {open_step(std::make_shared<const RelayOpenServices>(services))});

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/identity/identity.hpp"
#include "core/bridge/relay/relay_bridge.hpp"
#include "core/ipc/channels.hpp"
#include "core/net/endpoints.hpp"

namespace desktop_core::bridge::relay {

inline constexpr rt::Duration kGrantBudget = std::chrono::seconds(4);

// Why the identity lookup answered no identity.
enum class LookupFailure : std::uint8_t {
  stt_not_configured,       // the build has no speech host or no speech secret
  fingerprint_unavailable,  // the machine fingerprint could not be read
};

struct RelayIdentity {
  std::string device_id;
};

// The identity lookup the open races against its budget; it need not keep a time limit of its own.
using IdentityLookup = std::function<asio::awaitable<std::expected<RelayIdentity, LookupFailure>>()>;

// What the opens of one relay bridge share: the speech host with its secret, and the identity lookup.
struct RelayOpenServices {
  std::shared_ptr<const net::CloudEndpoints> endpoints;
  IdentityLookup identity;
};

// The bridge set's lookup: stt_not_configured when the endpoints have no speech host or no speech secret
// (without a read), else the identity's fingerprint read, whose every failure is fingerprint_unavailable; the
// device id is the identity's.
IdentityLookup speech_identity(std::shared_ptr<const net::CloudEndpoints> endpoints,
                               std::shared_ptr<const identity::Identity> identity);

// The relay open of one admitted request (see above): the opened relay, or none after an answered failure.
asio::awaitable<std::optional<OpenedRelay>> open_relay(std::shared_ptr<const RelayOpenServices> services,
                                                       RelayTask& task, std::string req_id,
                                                       std::optional<ipc::channels::Notifier> close_notifier);

// The relay task's open step over `services`: open_relay with the task's reqId and no close notifier.
RelayOpen open_step(std::shared_ptr<const RelayOpenServices> services);

}  // namespace desktop_core::bridge::relay

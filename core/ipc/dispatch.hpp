#pragma once

// What happens to each control message of a running worker: setup-progress and desktop-presence are read into
// typed values for the supervisor, the bridge request kinds go to the handler a bridge registered for them on
// the transport's Dispatcher, everything else is logged or counted and dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/ipc/messages.hpp"
#include "core/json/value.hpp"

namespace desktop_core::ipc::dispatch {

inline constexpr std::string_view kLogTarget = "desktop_core::ipc::dispatch";

using messages::MultiSession;
using messages::PairSession;
using messages::Presence;
using messages::PresenceSession;
using messages::SessionVoice;
using messages::SessionVoices;
using messages::SetupProgress;

// A bridge's handler: takes one whole control message (the JSON object) by value. Shared, so that dispatch can
// call it after releasing the table lock while a retirement takes the route out.
using BridgeHandler = std::shared_ptr<const std::function<void(json::Value)>>;

struct Route {
  BridgeHandler handler;
  // Set for "tts-usage", whose messages must still reach the bridge after the orderly retire at the worker's exit.
  bool keep_on_retire = false;

  static Route of(std::function<void(json::Value)> fn, bool keep_on_retire = false) {
    return Route{std::make_shared<const std::function<void(json::Value)>>(std::move(fn)), keep_on_retire};
  }
};

// The message went to a bridge handler (also when that handler panicked).
struct Routed {
  friend bool operator==(Routed, Routed) = default;
};
// Invalid, unknown, untyped or unrouted.
struct Dropped {
  friend bool operator==(Dropped, Dropped) = default;
};

using Dispatched = std::variant<SetupProgress, Presence, Routed, Dropped>;

// The route table of one transport, shared by the transport and the bridges attached to it. Thread-safe: the
// table is guarded by a read-write lock, and no handler is called or destroyed while it is held.
class Dispatcher {
 public:
  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Routes one bridge request kind; a second registration for a kind replaces the first. Refused (the handler
  // is dropped, with a log line) for a kind that is not a bridge request and after a retirement.
  void register_route(std::string_view kind, Route route);
  // The orderly retirement at a worker's end: only routes with keep_on_retire stay. One-way; a repeat only
  // empties what is left of the others.
  void retire();
  // The retirement of a hard close: every route goes.
  void retire_in_place();

  bool retired() const;
  bool has_route(std::string_view kind) const;
  // Bridge requests that found no route.
  std::uint64_t unrouted() const { return unrouted_.load(std::memory_order_relaxed); }

 private:
  friend Dispatched dispatch_message(json::Value message, Dispatcher& dispatcher);
  BridgeHandler find(std::string_view kind) const;

  // Looked up by the message's own text, without a copy of it.
  struct KindHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view kind) const { return std::hash<std::string_view>{}(kind); }
  };
  using Routes = std::unordered_map<std::string, Route, KindHash, std::equal_to<>>;

  mutable std::shared_mutex lock_;
  Routes routes_;  // guarded by lock_
  bool retired_ = false;                           // guarded by lock_
  std::atomic<std::uint64_t> unrouted_{0};
};

// Consumes one control message. Runs on the supervisor's generation task, one message at a time; a routed
// handler runs on the caller's thread under a panic guard.
Dispatched dispatch_message(json::Value message, Dispatcher& dispatcher);

}  // namespace desktop_core::ipc::dispatch

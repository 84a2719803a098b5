/*
 * Keeps a table of bridge handlers by message type and sorts incoming messages: two types are
 * parsed into values for the caller, bridge requests go to their handler, and the rest is dropped.
 * The table is guarded by a shared lock; removed routes are destroyed, and handlers called, after
 * that lock is released. Once a retire call has set the flag, register_route() adds nothing more.
 */
#include "core/ipc/dispatch.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "core/log/log.hpp"
#include "core/rt/panic_guard.hpp"

namespace desktop_core::ipc::dispatch {

namespace {

// How much of an unknown kind's name a log line shows.
constexpr std::size_t kKindLogChars = 64;

}  // namespace

void Dispatcher::register_route(std::string_view kind, Route route) {
  if (!messages::is_bridge_request(kind)) {
    VQ_WARN(kLogTarget, "bridge route refused: not a bridge message type", {"ty", kind});
    return;  // the handler goes with `route`
  }
  Route replaced;
  bool refused = false;
  {
    std::unique_lock guard(lock_);
    if (retired_) {
      refused = true;
    } else {
      auto [it, inserted] = routes_.try_emplace(std::string(kind));
      // The old route is moved out instead of overwritten, because destroying a handler can run
      // code of whatever it holds, which must not happen under the lock.
      if (!inserted) replaced = std::move(it->second);
      it->second = std::move(route);
    }
  }
  if (refused) VQ_DEBUG(kLogTarget, "bridge route refused: the transport is retired", {"ty", kind});
  // `replaced` (and a refused `route`) are dropped here, outside the lock.
}

void Dispatcher::retire() {
  std::vector<Route> dropped;
  {
    std::unique_lock guard(lock_);
    retired_ = true;
    for (auto it = routes_.begin(); it != routes_.end();) {
      // Kept routes stay in the table, so dispatch_message() still finds them after retirement.
      if (it->second.keep_on_retire) {
        ++it;
      } else {
        dropped.push_back(std::move(it->second));
        it = routes_.erase(it);
      }
    }
  }
}

// Unlike retire(), this takes out every route, whatever its keep_on_retire says; the swap with an
// empty table does it in one step.
void Dispatcher::retire_in_place() {
  Routes dropped;
  {
    std::unique_lock guard(lock_);
    retired_ = true;
    dropped.swap(routes_);
  }
}

bool Dispatcher::retired() const {
  std::shared_lock guard(lock_);
  return retired_;
}

bool Dispatcher::has_route(std::string_view kind) const { return find(kind) != nullptr; }

// Returns the handler by value, so the shared lock is gone before dispatch_message() calls it. A
// handler can therefore register routes or retire the dispatcher without blocking on a lock held
// by its own thread.
BridgeHandler Dispatcher::find(std::string_view kind) const {
  std::shared_lock guard(lock_);
  auto it = routes_.find(kind);
  return it == routes_.end() ? nullptr : it->second.handler;
}

Dispatched dispatch_message(json::Value message, Dispatcher& dispatcher) {
  const std::optional<std::string_view> type = messages::message_type(message);
  if (!type) return Dropped{};
  const std::string_view kind = *type;  // lives inside `message`

  if (kind == messages::kSetupProgress) {
    auto progress = messages::read_setup_progress(message);
    if (progress) return *progress;
    VQ_WARN(kLogTarget, "invalid IPC message dropped", {"ty", kind}, {"path", progress.error().path});
    return Dropped{};
  }
  if (kind == messages::kDesktopPresence) {
    auto presence = messages::read_presence(message);
    if (presence) return std::move(*presence);
    VQ_WARN(kLogTarget, "invalid IPC message dropped", {"ty", kind}, {"path", presence.error().path});
    return Dropped{};
  }
  // A routed handler takes `message`, and with it the text of `kind`: the table's entry stands in for it.
  if (const std::optional<std::string_view> routed = messages::bridge_request_kind(kind)) {
    BridgeHandler handler = dispatcher.find(*routed);
    if (!handler) {
      dispatcher.unrouted_.fetch_add(1, std::memory_order_relaxed);
      return Dropped{};
    }
    try {
      (*handler)(std::move(message));
    } catch (...) {
      // An exception ends here, and the message still counts as Routed. The report uses `*routed`
      // because the text behind `kind` left with the message.
      rt::report_panic(rt::PanicNote{kLogTarget, "IPC bridge handler panicked", {{"ty", std::string(*routed)}}});
    }
    return Routed{};
  }
  VQ_WARN(kLogTarget, "unknown IPC message type", {"ty", messages::cut_chars(kind, kKindLogChars)});
  return Dropped{};
}

}  // namespace desktop_core::ipc::dispatch

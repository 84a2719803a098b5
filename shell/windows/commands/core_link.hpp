#pragma once

// The core link: how the shell's windows reach the core. Three handler slots: the core host that the wiring built
// before the core starts (pending), the core host while the core serves, and the dashboard refresher. "The core
// serves" means the core host slot is filled. Shared (std::shared_ptr) by WindowCommands, the dashboard surface,
// the shell's UI port and the wiring.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "shell/wiring/core_host.hpp"

namespace velquarin_desktop_lib::windows::commands {

// A mutex around an optional shared handle, held only to store, take or clone it. What a store or a clear replaces
// is released after the lock. Thread-safe.
template <class T>
class HandlerSlot {
 public:
  // Stores the handle, releasing the one it replaces.
  void set(std::shared_ptr<T> handle) {
    std::shared_ptr<T> replaced;
    {
      std::lock_guard guard(mutex_);
      replaced = std::exchange(handle_, std::move(handle));
    }
  }
  // Takes the handle out and releases it.
  void clear() { take().reset(); }
  // Takes the handle out; null when empty.
  std::shared_ptr<T> take() {
    std::lock_guard guard(mutex_);
    return std::exchange(handle_, nullptr);
  }
  // A clone of the handle; null when empty.
  std::shared_ptr<T> get() const {
    std::lock_guard guard(mutex_);
    return handle_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> handle_;  // guarded by mutex_
};

using CoreHost = wiring::CoreHost;
using Refresher = std::function<void()>;

class CoreLink {
 public:
  HandlerSlot<CoreHost> pending;
  HandlerSlot<CoreHost> host;
  HandlerSlot<Refresher> refresher;

  // Moves the pending core host into the core host slot (releasing one that was there), then calls the dashboard
  // refresher, when one is set, outside every lock. Answers whether a pending host was attached; false, changing
  // nothing, when the pending slot was empty.
  bool attach() {
    std::shared_ptr<CoreHost> attached = pending.take();
    if (!attached) return false;
    host.set(std::move(attached));
    if (std::shared_ptr<Refresher> refresh = refresher.get(); refresh && *refresh) (*refresh)();
    return true;
  }

  // The core host while the core serves; null before.
  std::shared_ptr<CoreHost> core_host() const { return host.get(); }
};

}  // namespace velquarin_desktop_lib::windows::commands

#pragma once

// A registry of the worker transports a bridge is attached to, so that a second attach of the same transport is
// refused. It holds them weakly: it never keeps a transport alive, and entries of transports that are gone are
// dropped by the next insert.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace desktop_core::ipc::transport {
class Transport;
}

namespace desktop_core::bridge::bridges {

// Thread-safe; its lock is held for one insert.
class AttachedTransports {
 public:
  // True when the transport was added, false when it was attached before (compared by its shared allocation).
  bool insert(const std::shared_ptr<ipc::transport::Transport>& transport) {
    std::lock_guard guard(lock_);
    std::erase_if(entries_, [](const std::weak_ptr<ipc::transport::Transport>& entry) { return entry.expired(); });
    const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) {
      return !entry.owner_before(transport) && !transport.owner_before(entry);
    });
    if (known) return false;
    entries_.push_back(transport);
    return true;
  }

  std::size_t size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::weak_ptr<ipc::transport::Transport>> entries_;  // guarded by lock_
};

}  // namespace desktop_core::bridge::bridges

#pragma once

// The app's managed state: one shared object per type, put in before the event loop runs and found by type from
// page commands and window event hooks. A type that was never put in is absent, which its users must allow for.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace velquarin_desktop_lib::platform {

// Thread-safe; its lock is held only for one lookup or insert.
class ManagedState {
 public:
  // Keeps the first object of a type; answers whether this one was kept.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard guard(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The object of type T, or null when none was put in.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard guard(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;  // guarded by mutex_
};

}  // namespace velquarin_desktop_lib::platform

/*
 * Ties each running fetch's cancel token to its request id. add stamps the mapping with a fresh
 * generation and returns a registration carrying the same id and number; abort looks the token up,
 * and the registration's destructor comes back through remove.
 */
#include "core/bridge/translate/stream/abort_registry.hpp"

namespace desktop_core::bridge::translate::stream {

AbortRegistration::~AbortRegistration() {
  if (registry_) registry_->remove(id_, generation_);
}

AbortRegistration AbortRegistry::add(std::string id, rt::CancelToken token) {
  const std::uint64_t generation = next_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard guard(lock_);
    entries_.insert_or_assign(id, Entry{generation, std::move(token)});
  }
  return AbortRegistration(std::move(id), shared_from_this(), generation);
}

void AbortRegistry::abort(std::string_view id) {
  rt::CancelToken token;
  {
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    token = it->second.token;
  }
  // Cancelled through a copy once the lock is free, so work set off by the cancel can reach remove
  // without blocking on this mutex.
  token.cancel();
}

std::size_t AbortRegistry::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

void AbortRegistry::remove(std::string_view id, std::uint64_t generation) {
  rt::CancelToken dropped;  // released after the lock
  std::lock_guard guard(lock_);
  auto it = entries_.find(id);
  // With id "a" added as generation 0 and again as 1, the end of the first finds 1 here and leaves
  // the newer token mapped.
  if (it == entries_.end() || it->second.generation != generation) return;
  dropped = std::move(it->second.token);
  entries_.erase(it);
}

}  // namespace desktop_core::bridge::translate::stream

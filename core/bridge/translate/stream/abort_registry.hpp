#pragma once

// How an abort of the extension reaches a running fetch: the fetch's token under its request id. An entry is
// removed only by the registration that made it, so a later fetch with the same id keeps its own entry when an
// earlier one ends.
//
//   AbortRegistration registration = registry->add(id, token);   // removed when registration goes
//   registry->abort(id);                                          // cancels that fetch's token

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/rt/cancel.hpp"

namespace desktop_core::bridge::translate::stream {

class AbortRegistry;

// Move-only; dropping it removes its id's entry when the entry is still its own (the token is not cancelled).
class AbortRegistration {
 public:
  AbortRegistration(std::string id, std::shared_ptr<AbortRegistry> registry, std::uint64_t generation)
      : id_(std::move(id)), registry_(std::move(registry)), generation_(generation) {}
  AbortRegistration(AbortRegistration&& other) noexcept = default;
  AbortRegistration& operator=(AbortRegistration&&) = delete;
  AbortRegistration(const AbortRegistration&) = delete;
  ~AbortRegistration();

  std::uint64_t generation() const { return generation_; }

 private:
  std::string id_;
  std::shared_ptr<AbortRegistry> registry_;  // null once moved from
  std::uint64_t generation_;
};

// Shared by a transport's translate bridge and its fetches; thread-safe. The lock is held for one entry only.
class AbortRegistry : public std::enable_shared_from_this<AbortRegistry> {
 public:
  static std::shared_ptr<AbortRegistry> make() { return std::make_shared<AbortRegistry>(); }

  // Takes the next generation and maps `id` to it and `token`, replacing (not cancelling) an earlier entry.
  AbortRegistration add(std::string id, rt::CancelToken token);
  // Cancels the token mapped to `id`; an unknown id changes nothing. The entry stays.
  void abort(std::string_view id);
  std::size_t size() const;

 private:
  friend class AbortRegistration;
  void remove(std::string_view id, std::uint64_t generation);

  struct Entry {
    std::uint64_t generation;
    rt::CancelToken token;
  };
  std::atomic<std::uint64_t> next_{0};
  mutable std::mutex lock_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by lock_; at most one per fetch in flight
};

}  // namespace desktop_core::bridge::translate::stream

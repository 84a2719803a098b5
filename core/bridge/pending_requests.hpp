#pragma once

// The pending request ids of one bridge on one transport: a second request with an id that is still pending is
// a duplicate and is turned away. An id is given back when its holder's PendingId goes (or is released early);
// the next insert forgets it.
//
//   PendingRequests pending;
//   std::optional<PendingId> id = pending.insert(request.id);   // none: a duplicate
//
// The set's hash is keyed by a seed drawn when the set is made, so ids chosen by the extension cannot be made to
// collide on purpose.

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace desktop_core::bridge {

namespace detail {

// SipHash-1-3 of `bytes` under the key (k0, k1).
inline std::uint64_t sip_hash_13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  // Inlined: the hash runs on every request taken in, and a flood of duplicates is mostly this.
  auto round = [&]() __attribute__((always_inline)) {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < 8; ++i) m |= std::uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = std::uint64_t(bytes.size() & 0xff) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i)
    last |= std::uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * (i - whole));
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace detail

// One pending request: its kind (voice requests only), its id and its live mark. Thread-safe.
class PendingEntry {
 public:
  static constexpr std::uint16_t kNoKind = 0x100;  // outside the byte range of voice kinds

  PendingEntry(std::uint16_t kind, std::string id) : kind_(kind), id_(std::move(id)) {}
  std::uint16_t kind() const { return kind_; }
  const std::string& id() const { return id_; }
  bool live() const { return live_.load(std::memory_order_acquire); }
  void clear() { live_.store(false, std::memory_order_release); }

 private:
  const std::uint16_t kind_;
  const std::string id_;
  std::atomic<bool> live_{true};
};

namespace detail {

// A kind and an id as the set looks them up, so that a duplicate is found without an entry made for it.
struct PendingKey {
  std::uint16_t kind;
  std::string_view id;
};
inline PendingKey key_of(const std::shared_ptr<PendingEntry>& entry) { return {entry->kind(), entry->id()}; }
inline PendingKey key_of(const PendingKey& key) { return key; }

struct PendingHash {
  using is_transparent = void;
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  template <class K>
  std::size_t operator()(const K& k) const {
    const PendingKey key = key_of(k);
    return sip_hash_13(k0 ^ key.kind, k1, key.id);
  }
};
struct SamePending {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const PendingKey x = key_of(a);
    const PendingKey y = key_of(b);
    return x.kind == y.kind && x.id == y.id;
  }
};

}  // namespace detail

// The holder's share of a pending entry: clears its live mark when released or destroyed. Move-only.
class PendingId {
 public:
  explicit PendingId(std::shared_ptr<PendingEntry> entry) : entry_(std::move(entry)) {}
  PendingId(PendingId&&) noexcept = default;
  PendingId& operator=(PendingId&& other) noexcept {
    if (this != &other) {
      release();
      entry_ = std::move(other.entry_);
    }
    return *this;
  }
  PendingId(const PendingId&) = delete;
  PendingId& operator=(const PendingId&) = delete;
  ~PendingId() { release(); }

  // Gives the id back now; later calls do nothing.
  void release() {
    if (entry_) entry_->clear();
    entry_.reset();
  }
  // The id; empty once released.
  std::string_view id() const { return entry_ ? std::string_view(entry_->id()) : std::string_view(); }

 private:
  std::shared_ptr<PendingEntry> entry_;
};

// Thread-safe; its lock is held for one insert and never while anything else is locked.
class PendingRequests {
 public:
  PendingRequests() : set_(0, seeded_hash()) {}
  PendingRequests(const PendingRequests&) = delete;
  PendingRequests& operator=(const PendingRequests&) = delete;

  // Forgets every given-back entry, then takes `id` in as pending, or answers none when it is pending already.
  std::optional<PendingId> insert(std::string_view id) { return insert_keyed(PendingEntry::kNoKind, id); }
  // The same keyed by request kind and id: one id may be pending once per kind.
  std::optional<PendingId> insert_voice(std::uint8_t kind, std::string_view id) { return insert_keyed(kind, id); }

  // Entries kept now, given-back ones not yet forgotten included.
  std::size_t size() const {
    std::lock_guard guard(lock_);
    return set_.size();
  }

 private:
  using Set = std::unordered_set<std::shared_ptr<PendingEntry>, detail::PendingHash, detail::SamePending>;

  static detail::PendingHash seeded_hash() {
    std::random_device random;
    const auto draw = [&random] { return (std::uint64_t(random()) << 32) | random(); };
    detail::PendingHash hash;
    hash.k0 = draw();
    hash.k1 = draw();
    return hash;
  }

  std::optional<PendingId> insert_keyed(std::uint16_t kind, std::string_view id) {
    std::lock_guard guard(lock_);
    // A flood of duplicates costs a lookup each: no entry, no copy of the id, no sweep.
    if (const auto kept = set_.find(detail::PendingKey{kind, id}); kept != set_.end() && (*kept)->live()) {
      return std::nullopt;
    }
    std::erase_if(set_, [](const std::shared_ptr<PendingEntry>& kept) { return !kept->live(); });
    auto entry = std::make_shared<PendingEntry>(kind, std::string(id));
    // Cannot fail: a same key left after the lookup was given back, and the sweep took it out.
    if (!set_.insert(entry).second) return std::nullopt;
    return PendingId(std::move(entry));
  }

  mutable std::mutex lock_;
  Set set_;  // guarded by lock_
};

}  // namespace desktop_core::bridge

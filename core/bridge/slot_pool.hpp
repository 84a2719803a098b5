#pragma once

// Counted slots for concurrent work: a pool of a fixed number of slots, taken before the work starts and given
// back when the slot guard goes, on every way out (end, cancellation, panic). No lock: taking is a compare and
// swap that raises the count only while it is below the maximum.
//
//   auto pool = SlotPool::make(4);
//   std::optional<PoolSlot> slot = pool->try_take();   // none: all 4 in use

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace desktop_core::bridge {

class SlotPool;

// One taken slot; given back when destroyed. Holds its pool. Move-only.
class PoolSlot {
 public:
  PoolSlot(PoolSlot&& other) noexcept = default;
  PoolSlot& operator=(PoolSlot&& other) noexcept {
    if (this != &other) {
      give_back();
      pool_ = std::move(other.pool_);
    }
    return *this;
  }
  PoolSlot(const PoolSlot&) = delete;
  PoolSlot& operator=(const PoolSlot&) = delete;
  ~PoolSlot() { give_back(); }

 private:
  friend class SlotPool;
  explicit PoolSlot(std::shared_ptr<SlotPool> pool) : pool_(std::move(pool)) {}
  inline void give_back();
  std::shared_ptr<SlotPool> pool_;  // null once given back or moved from
};

// Shared by its users and its slots, so always owned by a std::shared_ptr (make); thread-safe.
class SlotPool : public std::enable_shared_from_this<SlotPool> {
 public:
  static std::shared_ptr<SlotPool> make(std::uint64_t maximum) { return std::make_shared<SlotPool>(maximum); }

  explicit SlotPool(std::uint64_t maximum) : maximum_(maximum) {}
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // A slot while fewer than the maximum are in use, else none.
  std::optional<PoolSlot> try_take() {
    std::uint64_t seen = in_use_.load(std::memory_order_relaxed);
    while (seen < maximum_) {
      if (in_use_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        return PoolSlot(shared_from_this());
      }
    }
    return std::nullopt;
  }

  std::uint64_t in_use() const { return in_use_.load(std::memory_order_acquire); }
  std::uint64_t maximum() const { return maximum_; }

 private:
  friend class PoolSlot;
  const std::uint64_t maximum_;
  std::atomic<std::uint64_t> in_use_{0};
};

void PoolSlot::give_back() {
  if (!pool_) return;
  pool_->in_use_.fetch_sub(1, std::memory_order_acq_rel);
  pool_.reset();
}

}  // namespace desktop_core::bridge

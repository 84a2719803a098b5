#include "core/ipc/read_pool.hpp"

#include <utility>

namespace desktop_core::ipc::read_pool {

// The deleter of a handed-out block: back into the pool while it has room, else freed (outside the lock).
struct ReadPool::GiveBack {
  std::weak_ptr<State> state;
  void operator()(char* bytes) const {
    std::unique_ptr<char[]> block(bytes);
    if (auto held = state.lock()) {
      std::lock_guard guard(held->lock);
      if (held->free.size() < held->most_kept) held->free.push_back(std::move(block));
    }
  }
};

ReadPool::ReadPool(std::size_t block_size, std::size_t kept) : state_(std::make_shared<State>(block_size, kept)) {}

std::shared_ptr<char[]> ReadPool::acquire() {
  std::unique_ptr<char[]> block;
  {
    std::lock_guard guard(state_->lock);
    if (!state_->free.empty()) {
      block = std::move(state_->free.back());
      state_->free.pop_back();
    }
  }
  // Left unfilled: only the bytes a read wrote are ever looked at.
  if (!block) block = std::make_unique_for_overwrite<char[]>(state_->block_size);
  return std::shared_ptr<char[]>(block.release(), GiveBack{state_});
}

std::size_t ReadPool::kept() const {
  std::lock_guard guard(state_->lock);
  return state_->free.size();
}

}  // namespace desktop_core::ipc::read_pool

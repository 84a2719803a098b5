#pragma once

// The reader's read buffers. The messages of a read are checked where they lie in its buffer, also on another
// thread while the reader reads on, so a buffer is shared by the reader and the checks of what was read into it:
// it goes back to the pool only when its last holder lets it go, and is never read into while a check still
// looks at it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace desktop_core::ipc::read_pool {

// Thread-safe: blocks may be let go on any thread, also after the pool is gone.
class ReadPool {
 public:
  // Blocks of `block_size` bytes; at most `kept` let-go blocks are kept for reuse, the others are freed.
  ReadPool(std::size_t block_size, std::size_t kept);

  // A block that nobody else holds: a kept one, else a new one.
  std::shared_ptr<char[]> acquire();

  std::size_t block_size() const { return state_->block_size; }
  // Blocks kept for reuse.
  std::size_t kept() const;

 private:
  struct State {
    State(std::size_t size, std::size_t most) : block_size(size), most_kept(most) { free.reserve(most); }
    const std::size_t block_size;
    const std::size_t most_kept;
    mutable std::mutex lock;
    std::vector<std::unique_ptr<char[]>> free;  // guarded by lock
  };
  struct GiveBack;

  std::shared_ptr<State> state_;
};

}  // namespace desktop_core::ipc::read_pool

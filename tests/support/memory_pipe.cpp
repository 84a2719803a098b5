/*
 * Carries bytes in memory between a test and the asynchronous port at the other end. The ports and
 * the pipe share one state object, which lives until the last of them goes, so a port may outlive
 * its pipe. A port takes the lock, tries to make progress, and if it can't, releases the lock and
 * waits on a notification before looking again. Control calls that can unblock a port change the
 * state under the lock first and notify after releasing it.
 */
#include "memory_pipe.hpp"

#include <algorithm>
#include <mutex>

#include "core/rt/notify.hpp"

namespace vq_test {

namespace asio = boost::asio;
using desktop_core::ipc::port::IoResult;
using desktop_core::rt::Notify;
using desktop_core::rt::WaitStatus;

struct MemoryPipe::State {
  mutable std::mutex lock;
  std::string bytes;                      // written, not yet read or taken
  bool write_closed = false;              // the far end of a source ended the stream
  std::optional<std::size_t> allowance;   // sink: bytes still accepted, none = unlimited
  std::error_code write_error;
  std::error_code read_error;
  bool shutdown_hangs = false;
  bool shut_down = false;
  bool reads_ready = false;  // try_read_some answers what is buffered
  std::size_t writes = 0;
  Notify readable;  // bytes or the end arrived
  Notify writable;  // allowance grew or bytes were taken
  Notify never;     // nobody fires it
};

namespace {

std::error_code cancelled() { return std::make_error_code(std::errc::operation_canceled); }

class Source final : public desktop_core::ipc::port::ByteSource {
 public:
  explicit Source(std::shared_ptr<MemoryPipe::State> s) : s_(std::move(s)) {}
  // Answers in a fixed order: buffered bytes, then the read error, then the end of the stream as 0
  // bytes without an error. Data written before a failure or a close is therefore still delivered.
  asio::awaitable<IoResult> read_some(std::span<char> into) override {
    for (;;) {
      {
        std::lock_guard guard(s_->lock);
        if (!s_->bytes.empty()) {
          const std::size_t n = std::min(into.size(), s_->bytes.size());
          std::copy_n(s_->bytes.data(), n, into.data());
          s_->bytes.erase(0, n);
          co_return IoResult{n, {}};
        }
        if (s_->read_error) co_return IoResult{0, s_->read_error};
        if (s_->write_closed) co_return IoResult{0, {}};
      }
      // The guard's scope has ended here; holding the mutex across the suspension would block the
      // control call that is to wake this reader. A wake-up is only a hint, so the loop checks the
      // state again.
      if (co_await s_->readable.notified() == WaitStatus::cancelled) co_return IoResult{0, cancelled()};
    }
  }

  // An empty buffer answers "would block" even after the stream has ended or failed; those
  // outcomes are reported by read_some alone.
  IoResult try_read_some(std::span<char> into) override {
    std::lock_guard guard(s_->lock);
    if (!s_->reads_ready || s_->bytes.empty()) return IoResult{0, would_block()};
    const std::size_t n = std::min(into.size(), s_->bytes.size());
    std::copy_n(s_->bytes.data(), n, into.data());
    s_->bytes.erase(0, n);
    return IoResult{n, {}};
  }

 private:
  std::shared_ptr<MemoryPipe::State> s_;
};

class Sink final : public desktop_core::ipc::port::ByteSink {
 public:
  explicit Sink(std::shared_ptr<MemoryPipe::State> s) : s_(std::move(s)) {}
  asio::awaitable<IoResult> write_some(std::span<const char> bytes) override {
    for (;;) {
      {
        std::lock_guard guard(s_->lock);
        if (s_->write_error) co_return IoResult{0, s_->write_error};
        // A write may be accepted in part. With an allowance of 5, a write of 8 bytes stores 5 and
        // answers 5; the next write, for the other 3, finds 0 left and waits.
        const std::size_t n = std::min(bytes.size(), s_->allowance.value_or(bytes.size()));
        if (n > 0) {
          s_->bytes.append(bytes.data(), n);
          if (s_->allowance) *s_->allowance -= n;
          // Counts accepted pieces, not bytes, and not attempts that are still waiting.
          ++s_->writes;
          co_return IoResult{n, {}};
        }
      }
      if (co_await s_->writable.notified() == WaitStatus::cancelled) co_return IoResult{0, cancelled()};
    }
  }
  asio::awaitable<std::error_code> flush() override {
    std::lock_guard guard(s_->lock);
    co_return s_->write_error;
  }
  asio::awaitable<std::error_code> shutdown() override {
    bool hangs = false;
    {
      std::lock_guard guard(s_->lock);
      hangs = s_->shutdown_hangs;
    }
    // The flag was copied out so that the lock is free during this wait. It ends only by
    // cancellation, and shut_down then stays false.
    if (hangs) {
      co_await s_->never.notified();
      co_return cancelled();
    }
    std::lock_guard guard(s_->lock);
    s_->shut_down = true;
    co_return std::error_code{};
  }

 private:
  std::shared_ptr<MemoryPipe::State> s_;
};

}  // namespace

MemoryPipe::MemoryPipe() : state_(std::make_shared<State>()) {}
MemoryPipe::~MemoryPipe() = default;

// The constructor is private, so std::make_shared could not call it.
std::shared_ptr<MemoryPipe> MemoryPipe::make() { return std::shared_ptr<MemoryPipe>(new MemoryPipe()); }

std::unique_ptr<desktop_core::ipc::port::ByteSource> MemoryPipe::source() { return std::make_unique<Source>(state_); }
std::unique_ptr<desktop_core::ipc::port::ByteSink> MemoryPipe::sink() { return std::make_unique<Sink>(state_); }

// Taking bytes does not raise the allowance: a writer woken while it is 0 waits again until grant
// or set_allowance raises it.
std::string MemoryPipe::take() {
  std::string out;
  {
    std::lock_guard guard(state_->lock);
    out.swap(state_->bytes);
  }
  state_->writable.notify_one();
  return out;
}

std::size_t MemoryPipe::buffered() const {
  std::lock_guard guard(state_->lock);
  return state_->bytes.size();
}

// Replaces what is left rather than adding to it, and bytes already buffered don't count against
// the new limit.
void MemoryPipe::set_allowance(std::optional<std::size_t> bytes) {
  {
    std::lock_guard guard(state_->lock);
    state_->allowance = bytes;
  }
  state_->writable.notify_one();
}

// Adds to what is left, so 2 left and a grant of 3 allow 5 more bytes. An unlimited sink stays
// unlimited.
void MemoryPipe::grant(std::size_t bytes) {
  {
    std::lock_guard guard(state_->lock);
    if (state_->allowance) *state_->allowance += bytes;
  }
  state_->writable.notify_one();
}

// Wakes a writer that is waiting for allowance, so that it answers the error instead of staying
// suspended.
void MemoryPipe::fail_writes(std::error_code error) {
  {
    std::lock_guard guard(state_->lock);
    state_->write_error = error;
  }
  state_->writable.notify_one();
}

void MemoryPipe::set_shutdown_hangs(bool hangs) {
  std::lock_guard guard(state_->lock);
  state_->shutdown_hangs = hangs;
}

bool MemoryPipe::shut_down() const {
  std::lock_guard guard(state_->lock);
  return state_->shut_down;
}

std::size_t MemoryPipe::writes() const {
  std::lock_guard guard(state_->lock);
  return state_->writes;
}

void MemoryPipe::write(std::string_view bytes) {
  {
    std::lock_guard guard(state_->lock);
    state_->bytes.append(bytes);
  }
  state_->readable.notify_one();
}

void MemoryPipe::close_write() {
  {
    std::lock_guard guard(state_->lock);
    state_->write_closed = true;
  }
  state_->readable.notify_one();
}

void MemoryPipe::fail_reads(std::error_code error) {
  {
    std::lock_guard guard(state_->lock);
    state_->read_error = error;
  }
  state_->readable.notify_one();
}

void MemoryPipe::set_reads_ready(bool ready) {
  std::lock_guard guard(state_->lock);
  state_->reads_ready = ready;
}

}  // namespace vq_test

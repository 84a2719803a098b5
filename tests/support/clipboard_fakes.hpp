#pragma once

// A clipboard behind the clipboard port, for tests: it records each text, fails while `fails` is set, and holds a
// call at `hold` (a gate the test opens) while one is set. Called on the blocking pool. Thread-safe.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/clipboard_port.hpp"
#include "tests/support/io_drive.hpp"

namespace vq_test {

class FakeClipboard final : public velquarin_desktop_lib::clipboard::ClipboardAccess {
 public:
  std::optional<std::string> read_text() override { return std::nullopt; }
  bool write_text(const std::string& text) override {
    {
      std::lock_guard guard(mutex_);
      texts_.push_back(text);
    }
    if (Gate* gate = hold.load()) gate->wait();
    return !fails;
  }
  std::vector<std::string> texts() const {
    std::lock_guard guard(mutex_);
    return texts_;
  }
  std::atomic<bool> fails = false;
  std::atomic<Gate*> hold = nullptr;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;  // guarded by mutex_
};

// A clipboard port over `board` that runs each call on the caller's thread.
inline std::shared_ptr<const velquarin_desktop_lib::clipboard::ClipboardPort> inline_port(
    std::shared_ptr<FakeClipboard> board) {
  return std::make_shared<const velquarin_desktop_lib::clipboard::ClipboardPort>(
      [](std::function<void()> fn) {
        fn();
        return true;
      },
      std::move(board));
}

}  // namespace vq_test

#pragma once

// A page channel that records what reached the page, in the double's form: {"message":<text>,"index":n} per
// accepted text and {"end":true,"index":n} once dropped. A refusing channel takes nothing.

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/platform/shell.hpp"

namespace vq_test {

struct ChannelRecord {
  std::mutex mutex;
  std::vector<std::string> delivered;
  bool refuse = false;

  std::vector<std::string> texts() {
    std::lock_guard guard(mutex);
    return delivered;
  }
};

class RecordingChannel final : public velquarin_desktop_lib::platform::Channel {
 public:
  explicit RecordingChannel(std::shared_ptr<ChannelRecord> record) : record_(std::move(record)) {}
  ~RecordingChannel() override {
    std::lock_guard guard(record_->mutex);
    record_->delivered.push_back(fmt::format("{{\"end\":true,\"index\":{}}}", next_));
  }
  bool send(std::string_view text) override {
    std::lock_guard guard(record_->mutex);
    if (record_->refuse) return false;
    record_->delivered.push_back(fmt::format("{{\"message\":{},\"index\":{}}}", text, next_++));
    return true;
  }

 private:
  std::shared_ptr<ChannelRecord> record_;
  std::uint64_t next_ = 0;
};

// A channel and the record of what it delivered.
inline std::pair<std::unique_ptr<RecordingChannel>, std::shared_ptr<ChannelRecord>> recording_channel() {
  auto record = std::make_shared<ChannelRecord>();
  return {std::make_unique<RecordingChannel>(record), record};
}

// What the page received for a notification text with this index.
inline std::string message(std::string_view kind, std::uint64_t seq, std::uint64_t index) {
  return fmt::format("{{\"message\":{{\"kind\":\"{}\",\"seq\":{}}},\"index\":{}}}", kind, seq, index);
}
inline std::string end(std::uint64_t index) { return fmt::format("{{\"end\":true,\"index\":{}}}", index); }

}  // namespace vq_test

#pragma once

// A notice click sink that records the sections it was asked to open (from any thread) and can be told to throw.

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/notify/retention.hpp"

namespace vq_test {

class RecordedClicks final : public desktop_core::notify::retention::ClickSink {
 public:
  void open_dashboard(std::uint8_t reveal) override {
    std::lock_guard lock(mutex_);
    if (panics_) throw std::runtime_error("click");
    opened_.push_back(reveal);
  }
  // The reveals asked for so far, in order.
  std::vector<int> seen() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  void panic() {
    std::lock_guard lock(mutex_);
    panics_ = true;
  }

 private:
  std::mutex mutex_;
  std::vector<int> opened_;
  bool panics_ = false;
};

}  // namespace vq_test

#pragma once

// A single-threaded io_context with a virtual clock, for the link's tasks.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/ipc/frame.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"

namespace ipc_test {

class LinkFixture : public testing::Test {
 protected:
  // Runs every handler that is ready, until none is.
  void run() {
    ctx_.restart();
    while (ctx_.poll() > 0) {
    }
  }
  void advance(desktop_core::rt::Duration d) {
    clock_->advance(d);
    run();
  }
  template <class T>
  desktop_core::rt::JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
    return desktop_core::rt::spawn(ctx_.get_executor(), std::move(task),
                                   desktop_core::rt::PanicNote{"ipc_test", "test task panicked"});
  }

  boost::asio::io_context ctx_;
  std::shared_ptr<desktop_core::rt::VirtualClock> clock_ = std::make_shared<desktop_core::rt::VirtualClock>();
};

// The payloads (or "close N") of the frames in a byte stream the host wrote.
inline std::vector<std::string> frames_of(const std::string& stream) {
  desktop_core::ipc::frame::FrameDecoder decoder;
  auto pushed = decoder.push(stream);
  EXPECT_FALSE(pushed.error);
  EXPECT_EQ(decoder.pending(), 0u);
  std::vector<std::string> out;
  for (auto& f : pushed.frames) out.push_back(f.kind == 3 ? "close " + std::to_string(f.channel) : f.payload);
  return out;
}

}  // namespace ipc_test

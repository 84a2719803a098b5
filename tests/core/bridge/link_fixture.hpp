#pragma once

// A worker transport over in-memory pipes on a hand-driven io_context and the virtual clock, for the bridges'
// tests: messages go in through the transport's dispatcher as the worker link hands them over, and what the
// host queued for the worker comes back as message texts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/ipc/dispatch.hpp"
#include "core/ipc/reader.hpp"
#include "core/ipc/transport.hpp"
#include "core/rt/clock.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/memory_pipe.hpp"

namespace vq_bridge_test {

// A virtual clock that starts a day after the one made before it. A throttled log statement keeps one throttle
// for the whole process; clocks that only move on keep one case's lines from holding back the next case's.
inline std::shared_ptr<desktop_core::rt::VirtualClock> later_clock() {
  static std::atomic<int> made{0};
  const int n = made.fetch_add(1) + 1;
  return std::make_shared<desktop_core::rt::VirtualClock>(desktop_core::rt::Instant(std::chrono::hours(24) * n));
}

struct Frame {
  std::uint32_t channel = 0;
  std::uint8_t kind = 0;
  std::string payload;
};

// Splits the link's bytes into frames (9-byte header: u32 big-endian 5 + payload size, u32 channel, kind).
inline std::vector<Frame> split_frames(std::string_view bytes) {
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at + 9 <= bytes.size()) {
    const std::uint32_t length = u32(at);
    Frame frame{u32(at + 4), static_cast<std::uint8_t>(bytes[at + 8]), std::string(bytes.substr(at + 9, length - 5))};
    frames.push_back(std::move(frame));
    at += 4 + length;
  }
  return frames;
}

struct Link {
  explicit Link(boost::asio::io_context& io, std::shared_ptr<desktop_core::rt::Clock> clock)
      : out(vq_test::MemoryPipe::make()), in(vq_test::MemoryPipe::make()) {
    transport = desktop_core::ipc::transport::Transport::start(io.get_executor(), out->source(), in->sink(),
                                                               std::move(clock))
                    .transport;
  }
  ~Link() {
    if (transport) transport->hard_close();
  }

  // Hands one message text to the transport's dispatcher, as the worker link does with a control message.
  void deliver(std::string_view text) const {
    auto parsed = desktop_core::ipc::reader::parse_control(text);
    desktop_core::ipc::dispatch::dispatch_message(std::move(parsed->value), *transport->dispatcher());
  }
  // The control messages the host wrote to the worker since the last call (run the io_context first).
  std::vector<std::string> sent() const {
    std::vector<std::string> texts;
    for (Frame& frame : split_frames(in->take())) {
      if (frame.channel == 0 && frame.kind == 1) texts.push_back(std::move(frame.payload));
    }
    return texts;
  }

  std::shared_ptr<vq_test::MemoryPipe> out;  // the worker's output
  std::shared_ptr<vq_test::MemoryPipe> in;   // the worker's input
  std::shared_ptr<desktop_core::ipc::transport::Transport> transport;
};

}  // namespace vq_bridge_test

#pragma once

// Driving an io_context by hand in tests: run what is ready, without blocking and without real time.
//
//   asio::io_context io;
//   auto handle = rt::spawn(io.get_executor(), task(), note);
//   vq_test::drain(io);          // runs until every coroutine waits for something outside
//   clock.advance(60s);
//   vq_test::drain(io);

#include <cstddef>

#include <boost/asio/io_context.hpp>

namespace vq_test {

// Runs ready handlers until none is left; answers how many ran.
inline std::size_t drain(boost::asio::io_context& io) {
  std::size_t total = 0;
  for (;;) {
    io.restart();
    const std::size_t ran = io.poll();
    if (ran == 0) return total;
    total += ran;
  }
}

}  // namespace vq_test

#pragma once

// Shared by the worker suites: an io_context driven until a condition holds, and a task's result.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/rt/spawn.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/patience.hpp"

namespace vq_worker_test {

namespace asio = boost::asio;

// Runs `io` until `done()` holds, looking at it at least every 5 ms while handlers run, and then runs what is
// ready at that moment, so that the test looks at a state where nothing more is ready rather than one cut off by
// the 5 ms slice. The limit only keeps a broken test from hanging; no test depends on it.
template <class Pred>
bool run_until(asio::io_context& io, Pred done, std::chrono::milliseconds limit = vq_test::kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  if (!done()) return false;
  vq_test::drain(io);
  return done();
}

// Runs `task` on `io` to its end and answers its value.
template <class T>
std::optional<T> run_task(asio::io_context& io, asio::awaitable<T> task,
                          std::chrono::milliseconds limit = vq_test::kPatience) {
  auto handle = desktop_core::rt::spawn(io.get_executor(), std::move(task), {"test", "test task panicked"});
  if (!run_until(io, [&] { return handle.finished(); }, limit)) {
    handle.abort();
    return std::nullopt;
  }
  auto outcome = handle.take();
  if (!outcome || !*outcome) return std::nullopt;
  return std::move(**outcome);
}

}  // namespace vq_worker_test

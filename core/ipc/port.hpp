#pragma once

// The byte ports of a worker link: the worker's standard output as an asynchronous byte source and its standard
// input as an asynchronous byte sink. The real ports sit on pipe descriptors (core/ipc/pipe.hpp); tests plug in
// in-memory ones. Each port is used by one task at a time (the link's only reader, or its only writer).
//
// Every operation is cancellable through the awaiting coroutine's cancellation slot and then answers
// std::errc::operation_canceled; none throws.

#include <cstddef>
#include <span>
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace desktop_core::ipc::port {

namespace asio = boost::asio;

struct IoResult {
  std::size_t bytes = 0;
  std::error_code error;  // empty on success
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte, or answers 0 bytes at the end of the stream (an error with 0 bytes otherwise).
  // Interrupted reads are repeated inside.
  virtual asio::awaitable<IoResult> read_some(std::span<char> into) = 0;
  // Reads what is there without waiting: as read_some, or operation_would_block when nothing is there yet (or
  // the port cannot tell). The reader tries it first, so a busy stream costs no wake-up per read.
  virtual IoResult try_read_some(std::span<char>) { return IoResult{0, would_block()}; }

  static std::error_code would_block() { return std::make_error_code(std::errc::operation_would_block); }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes some of `bytes` (at least one byte unless it fails).
  virtual asio::awaitable<IoResult> write_some(std::span<const char> bytes) = 0;
  // Writes what fits without waiting: as write_some, or operation_would_block when nothing fits now (or the
  // port cannot tell). The writer tries it first, so a sink with room costs no wake-up per write.
  virtual IoResult try_write_some(std::span<const char>) { return IoResult{0, ByteSource::would_block()}; }
  // As try_write_some over the buffers one after the other, in one step where the port can (a gathered write):
  // the bytes written are the first ones of their concatenation. By default only the first buffer is tried.
  virtual IoResult try_write_gather(std::span<const std::span<const char>> buffers) {
    return buffers.empty() ? IoResult{} : try_write_some(buffers.front());
  }
  // Whether flush() has nothing to do, so that the writer need not await it.
  virtual bool flush_is_noop() const { return false; }
  // Pushes what was written on to the peer; a no-op for pipes.
  virtual asio::awaitable<std::error_code> flush() = 0;
  // Ends the stream: the peer reads the end after what was written.
  virtual asio::awaitable<std::error_code> shutdown() = 0;
};

}  // namespace desktop_core::ipc::port

/*
 * Wraps the two ends of a pipe as a byte source and a byte sink on Asio stream descriptors. The
 * awaitable calls suspend until the pipe is ready, while the try_ calls return at once and report
 * would_block when there is no data or no room. Failures come back as error codes in the result
 * and are not thrown.
 */
#include "core/ipc/pipe.hpp"

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <csignal>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace desktop_core::ipc::pipe {

namespace {

namespace asio = boost::asio;

// Best effort: the kernel may refuse the size, for example above its limit for unprivileged
// processes, and the pipe then works on with its old capacity.
void widen(int fd) { (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBuffer); }

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

class PipeSource final : public port::ByteSource {
 public:
  // The stream takes ownership of `fd` and closes it when destroyed, so the caller must not close
  // it as well.
  PipeSource(const asio::any_io_executor& executor, int fd) : stream_(executor, fd) {
    // Without this the synchronous read_some in try_read_some would wait for data and never report
    // would_block.
    stream_.non_blocking(true);
    widen(fd);
  }

  asio::awaitable<port::IoResult> read_some(std::span<char> into) override {
    auto [error, n] = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()), kNoThrow);
    // Asio reports the end of the stream as an error; here it becomes zero bytes without an error.
    // An empty `into` would give the same result, so pass room for at least one byte.
    if (error == asio::error::eof) co_return port::IoResult{0, {}};
    co_return port::IoResult{n, error};
  }

  port::IoResult try_read_some(std::span<char> into) override {
    boost::system::error_code error;
    const std::size_t n = stream_.read_some(asio::buffer(into.data(), into.size()), error);
    if (error == asio::error::eof) return port::IoResult{0, {}};
    if (error == asio::error::would_block || error == asio::error::try_again) return port::IoResult{0, would_block()};
    return port::IoResult{n, error};
  }

 private:
  asio::posix::stream_descriptor stream_;
};

class PipeSink final : public port::ByteSink {
 public:
  // Buffers beyond this many go in a later write.
  static constexpr std::size_t kMaxBuffers = 64;

  PipeSink(const asio::any_io_executor& executor, int fd) : stream_(executor, fd) {
    stream_.non_blocking(true);
    widen(fd);
  }

  asio::awaitable<port::IoResult> write_some(std::span<const char> bytes) override {
    auto [error, n] = co_await stream_.async_write_some(asio::buffer(bytes.data(), bytes.size()), kNoThrow);
    co_return port::IoResult{n, error};
  }

  port::IoResult try_write_some(std::span<const char> bytes) override {
    boost::system::error_code error;
    const std::size_t n = stream_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      return port::IoResult{0, port::ByteSource::would_block()};
    }
    return port::IoResult{n, error};
  }

  // May write less than it was given: of 100 buffers only the first 64 are offered, and the kernel
  // may stop in the middle of one. The caller has to go on from the byte count, not from a buffer
  // count.
  port::IoResult try_write_gather(std::span<const std::span<const char>> buffers) override {
    std::array<iovec, kMaxBuffers> vec;
    const std::size_t n = std::min(buffers.size(), vec.size());
    for (std::size_t i = 0; i < n; ++i) {
      vec[i] = iovec{const_cast<char*>(buffers[i].data()), buffers[i].size()};
    }
    for (;;) {
      const ssize_t written = ::writev(stream_.native_handle(), vec.data(), static_cast<int>(n));
      if (written >= 0) return port::IoResult{static_cast<std::size_t>(written), {}};
      // A signal interrupted the call before it wrote anything, so trying again cannot send bytes
      // twice.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return port::IoResult{0, port::ByteSource::would_block()};
      return port::IoResult{0, std::error_code(errno, std::system_category())};
    }
  }

  // Nothing is buffered in the sink: bytes counted as written are already in the pipe.
  asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }
  bool flush_is_noop() const override { return true; }

  asio::awaitable<std::error_code> shutdown() override {
    boost::system::error_code error;
    // Closing is how the reader learns of the end: it sees end of file after the bytes still in
    // the pipe, once no other copy of the write end is open.
    stream_.close(error);
    co_return error;
  }

 private:
  asio::posix::stream_descriptor stream_;
};

}  // namespace

std::unique_ptr<port::ByteSource> make_pipe_source(const asio::any_io_executor& executor, int fd) {
  return std::make_unique<PipeSource>(executor, fd);
}

std::unique_ptr<port::ByteSink> make_pipe_sink(const asio::any_io_executor& executor, int fd) {
  static std::once_flag sigpipe_ignored;
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Ignored,
  // the write fails with EPIPE and reaches the caller as an ordinary error. The setting holds for
  // the whole process.
  std::call_once(sigpipe_ignored, [] { std::signal(SIGPIPE, SIG_IGN); });
  return std::make_unique<PipeSink>(executor, fd);
}

}  // namespace desktop_core::ipc::pipe

#pragma once

// The real byte ports over pipe descriptors (the worker's standard output and input), on Asio's
// posix::stream_descriptor. Asio stays in pipe.cpp.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/ipc/port.hpp"

namespace desktop_core::ipc::pipe {

// The pipe buffer both ports ask for. Everything written and not yet read lies ahead of a later small frame, and
// bulk at the link's full speed keeps the pipe full: with 1 MiB a voice frame behind bulk on other channels waited
// 1.2 to 1.5 ms at p99, with 128 KiB 0.3 to 0.45 ms, while messages of 64 KiB and 1 MiB pass at the same share of a
// raw pipe's speed (one through the same pipe). The system may refuse; the default then stays.
inline constexpr int kPipeBuffer = 128 << 10;

// Both take ownership of their descriptor, switch it to non-blocking mode and ask for a `kPipeBuffer` pipe buffer.
//
// Takes ownership of `fd` (the read end of a pipe) and switches it to non-blocking mode.
std::unique_ptr<port::ByteSource> make_pipe_source(const boost::asio::any_io_executor& executor, int fd);

// Takes ownership of `fd` (the write end of a pipe) and switches it to non-blocking mode. Also makes the process
// ignore SIGPIPE (once), so that writing to a worker that went away answers an error instead of ending the host.
std::unique_ptr<port::ByteSink> make_pipe_sink(const boost::asio::any_io_executor& executor, int fd);

}  // namespace desktop_core::ipc::pipe

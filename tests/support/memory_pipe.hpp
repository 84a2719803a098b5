#pragma once

// In-memory byte ports for worker-link tests: one pipe direction whose writing end is a port::ByteSink and whose
// reading end is a port::ByteSource, with test controls on both sides.
//
//   auto out = vq_test::MemoryPipe::make();       // the worker's standard output
//   auto reader = reader_loop(out->source(), ...);
//   out->write(frame_bytes);  out->close_write();  // the worker writes, then ends its output
//
//   auto in = vq_test::MemoryPipe::make();        // the worker's standard input
//   writer_task(..., in->sink(), ...);
//   in->set_allowance(0);                         // the worker stops reading: writes make no progress
//   in->take();                                   // what the host wrote so far
//
// Waits of the ports resume through the io_context (never inside a control call) and are cancellable.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/ipc/port.hpp"

namespace vq_test {

class MemoryPipe : public std::enable_shared_from_this<MemoryPipe> {
 public:
  static std::shared_ptr<MemoryPipe> make();
  ~MemoryPipe();

  // The ports; each may be taken any number of times but is meant for one user.
  std::unique_ptr<desktop_core::ipc::port::ByteSource> source();
  std::unique_ptr<desktop_core::ipc::port::ByteSink> sink();

  // The far end of a sink: bytes written by the host, taken out (which makes room again).
  std::string take();
  std::size_t buffered() const;
  // Limits how many bytes the sink accepts from now on (none: unlimited); writes beyond it wait.
  void set_allowance(std::optional<std::size_t> bytes);
  void grant(std::size_t bytes);
  // From now on every write (and flush) answers this error.
  void fail_writes(std::error_code error);
  // Makes shutdown() never finish (until cut).
  void set_shutdown_hangs(bool hangs);
  bool shut_down() const;
  std::size_t writes() const;

  // The far end of a source: bytes the reader will read, and the end of the stream.
  void write(std::string_view bytes);
  void close_write();
  // From now on reads answer this error (after the bytes already written).
  void fail_reads(std::error_code error);
  // Whether a read that need not wait takes what is buffered at once, as from a pipe that holds bytes (by
  // default it answers that it would wait, and every read goes through the wait).
  void set_reads_ready(bool ready);

  struct State;

 private:
  MemoryPipe();
  std::shared_ptr<State> state_;
};

}  // namespace vq_test

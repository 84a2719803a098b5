#pragma once

// An in-process worker for fast link tests: the far ends of two memory pipes, driven by hand or by the named
// scenarios of the stand-in program (worker/main.cpp), without a process. It frames with its own codec, not the
// core's, and reads the host's messages with the stand-in's JSON reader.
//
// It also plays the stand-in's relay options (the same names without "--", the same meanings): on a
// relay-open-grant seen by pump() it sends the relay data, messages, numbered frames (worker/relay_frames.hpp) and
// close. Pacing is by calls, not time: each pump() sends at most relay_frames_per_pump numbered frames per channel
// (the stand-in's --relay-interval-ms), so a test on the virtual clock decides when the next frame is due.
//
//   vq_test::FakeWorker worker;
//   auto started = Transport::start(io.get_executor(), worker.output_port(), worker.input_port(), clock);
//   worker.play("wrong-protocol");
//   vq_test::drain(io);
//   worker.pump();                      // reads what the host wrote and answers as the scenario says
//   EXPECT_EQ(worker.received().at(0).payload, R"({"mode":"run","protocol":1,"type":"host-hello"})");
//
// Not thread-safe: use it from the test's thread, between runs of the io_context.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/port.hpp"
#include "memory_pipe.hpp"
#include "worker_pipe.hpp"

namespace vq_test {

struct FakeWorkerOptions {
  // The fault of a frame-* or json-* scenario replaces the hello instead of following the run messages.
  bool fault_first = false;
  // flood: this many control messages with `size` pad bytes each.
  std::size_t count = 20000;
  std::size_t size = 1024;
  // pump(): data frames from the host are sent back on their channel, and a close answered with a close.
  bool echo = false;

  // Relay play, per granted channel N: relay_data as data frames, relay_messages as message frames, then
  // relay_frames numbered data frames of relay_frame_size bytes, then a close frame with relay_close.
  std::vector<std::string> relay_data = {};
  std::vector<std::string> relay_messages = {};
  bool relay_close = false;
  // Nothing goes out on N before the host's message {"t":"ready"} on it.
  bool relay_wait_ready = false;
  std::uint32_t relay_frames = 0;
  std::size_t relay_frame_size = 640;
  std::uint32_t relay_frames_per_pump = 1;
  // No numbered frame while the host's last {"t":"backpressure"} on N said "pause":true.
  bool relay_honour_pause = false;
  // Once this many numbered frames are out (or the last, if fewer), {"t":"close"} as a message on N, and no more.
  std::optional<std::uint32_t> relay_close_after = {};
};

class FakeWorker {
 public:
  explicit FakeWorker(FakeWorkerOptions options = {});
  // The worker of pipes made elsewhere (a fake process's standard output and input, tests/support/fake_process.hpp).
  FakeWorker(std::shared_ptr<MemoryPipe> output, std::shared_ptr<MemoryPipe> input, FakeWorkerOptions options = {});
  ~FakeWorker();
  FakeWorker(const FakeWorker&) = delete;
  FakeWorker& operator=(const FakeWorker&) = delete;

  // For Transport::start: the worker's standard output (the host reads it) and standard input (the host writes).
  std::unique_ptr<desktop_core::ipc::port::ByteSource> output_port() { return output_->source(); }
  std::unique_ptr<desktop_core::ipc::port::ByteSink> input_port() { return input_->sink(); }
  MemoryPipe& output() { return *output_; }
  MemoryPipe& input() { return *input_; }

  // Writes what the named scenario writes on its own (the names of worker/main.cpp): "normal" (hello,
  // setup-progress, presence), "silent", "exit-before-hello" (output closed at once), "wrong-protocol",
  // "crash" (hello, run messages, output closed), "no-read" (hello; stdin never read), "flood", and the faults
  // "frame-length-4", "frame-length-over", "frame-kind-0", "frame-kind-4", "frame-data-on-control",
  // "frame-close-on-control", "frame-close-with-payload", "frame-truncated", "json-invalid-utf8", "json-syntax",
  // "json-lone-surrogate", "json-huge-number", "json-proto-key", "json-too-deep". An unknown name throws.
  void play(std::string_view scenario);

  // Building blocks.
  void say_hello(std::uint32_t protocol = 1, std::string_view runtime = "standin/1.0.0",
                 std::string_view version = "1.0.0");
  void send_run_messages();
  void send_message(std::string_view json) { send_frame(0, 1, json); }
  void send_frame(std::uint32_t channel, std::uint8_t kind, std::string_view payload);
  void write_raw(std::string_view bytes) { output_->write(bytes); }
  // The worker's output ends (it closed stdout, or exited).
  void close_output();
  bool output_closed() const { return output_closed_; }

  // Reads what the host wrote so far and answers as the scenario says: shutdown or the end of stdin end the
  // output of a normal worker; with echo, data comes back on its channel; a grant starts the relay play, and the
  // numbered frames that are due go out. Does nothing for "no-read".
  void pump();
  // The numbered frames sent so far on relay channel `channel`.
  std::uint32_t relay_frames_sent(std::uint32_t channel) const;
  // Every frame received so far (pump() included), in order. Takes the bytes that the host wrote since the last
  // call. Fails the test on a malformed stream.
  const std::vector<WireFrame>& received();
  // The raw bytes the host wrote, in order, since the worker was made.
  const std::string& received_bytes();
  // True once the host shut its side of the worker's standard input down.
  bool input_ended() const { return input_->shut_down(); }

 private:
  void collect();
  void on_relay_grant(std::string_view payload);
  void on_relay_message(std::uint32_t channel, std::string_view payload);
  void start_relay(std::uint32_t channel);
  void send_due_relay_frames();

  // A granted relay channel's play.
  struct Relay {
    bool waiting_ready = false;
    bool paused = false;
    bool pacing = false;  // numbered frames still to go out
    std::uint32_t sent = 0;
  };

  FakeWorkerOptions options_;
  std::shared_ptr<MemoryPipe> output_ = MemoryPipe::make();
  std::shared_ptr<MemoryPipe> input_ = MemoryPipe::make();
  std::string scenario_ = "normal";
  bool output_closed_ = false;
  std::string raw_;
  std::string pending_;  // bytes of a frame not yet complete
  std::vector<WireFrame> frames_;
  std::size_t answered_ = 0;  // frames that pump() has looked at
  std::map<std::uint32_t, Relay> relays_;
};

}  // namespace vq_test

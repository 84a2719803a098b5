#pragma once

// A loopback WebSocket-over-TLS server for the tests of the relay's dial and socket, and of the relay session over
// them: 127.0.0.1 on an ephemeral port, a thread per connection, the leaves of the test authority. It records
// each upgrade head as the bytes it came as and plays one script per connection: the answer (any status, a head
// grown to a size after leading line ends, or none at all), then steps: texts, binaries, pings, a close with code
// and reason or without status, raw bytes, an end without close frame, a reset, a hold, stopping to read,
// echoing. After the steps it reads the client's frames to the end (answering a close), so the client's writes
// can be checked.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_server.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/test_ca.hpp"

namespace vq_test {

struct WsStep {
  enum class Kind : std::uint8_t {
    text,             // payload as one text message
    binary,           // payload as one binary message
    ping,             // payload as the ping's
    close,            // code and payload as the reason
    close_no_status,  // a close frame without payload
    end,              // TLS close and TCP end, no close frame
    tls_end,          // TLS close, no close frame; the TCP end waits for the client's, so its writes still land
    reset,            // SO_LINGER 0: the connection is reset
    hold,             // waits at `hold`
    stop_reading,     // neither reads nor writes again until the server stops
    echo,             // sends back every data message until the client's close
    echo_some,        // sends back the next `count` data messages, then goes on with the steps
    raw,              // payload as bytes, as it is (frames of any form)
  };
  Kind kind = Kind::text;
  std::string payload;
  std::uint16_t code = 1000;
  std::shared_ptr<Hold> hold;
  std::size_t count = 0;
};

struct WsScript {
  bool handshake_tls = true;  // false: accept TCP, then stay silent
  bool answer = true;         // false: read the upgrade and stay silent
  std::size_t answer_cut = 0;  // 0: the whole answer; else only its first this-many bytes, then silence
  std::uint16_t status = 101;
  std::size_t leading_crlf = 0;  // CR LF pairs before the status line, counted in head_size
  std::size_t head_size = 0;     // 0: the head as short as it comes; else padded to exactly this many bytes
  std::shared_ptr<Hold> hold_answer;
  std::size_t receive_buffer = 0;  // 0: the system's; else SO_RCVBUF of the connection, so a hold soon stalls the client
  std::vector<WsStep> steps;
};

// What a client sent on one connection.
struct WsFrame {
  std::uint8_t opcode = 0;
  std::string payload;  // unmasked
  bool masked = false;
};

class WssServer {
 public:
  explicit WssServer(const TlsLeaf& leaf = TestCa::get().loopback());
  ~WssServer();
  WssServer(const WssServer&) = delete;
  WssServer& operator=(const WssServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The script of every later connection.
  void play(WsScript script);

  std::size_t connections() const;
  // The upgrade heads, one per connection that sent one, as bytes.
  std::vector<std::string> heads() const;
  // The frames the client sent on connection `index` (from 0) so far.
  std::vector<WsFrame> frames(std::size_t index = 0) const;
  // Waits until `count` connections were accepted / have ended; false after the bound.
  bool wait_connections(std::size_t count, std::chrono::milliseconds bound = kPatience) const;
  bool wait_ended(std::size_t count, std::chrono::milliseconds bound = kPatience) const;
  // Waits until `count` connections have gone silent as their scripts say (no TLS, no answer, a cut answer,
  // stop_reading); false after the bound.
  bool wait_silent(std::size_t count, std::chrono::milliseconds bound = kPatience) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace vq_test

#pragma once

// A loopback HTTPS server for the tests of the cloud HTTP exchange and the bridges over it: 127.0.0.1 on an
// ephemeral port, a thread per connection, answers scripted per method and path, every request recorded. An
// answer can come whole or chunked with trailers, after informational heads, cut short, or held at a point until
// the test releases it; so no test sleeps, and deadlines run on the tests' virtual clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/patience.hpp"
#include "tests/support/test_ca.hpp"

namespace vq_test {

// A point where the server waits for the test. Thread-safe; reusable by several answers (each waits).
class Hold {
 public:
  // Lets every waiter (and every later one) go on.
  void release();
  // Waits until `count` waits have reached the hold; false after `bound`.
  bool wait_reached(std::size_t count = 1, std::chrono::milliseconds bound = kPatience) const;
  std::size_t reached() const;

  // The server's side: counts the arrival, then waits for release() or `stop`.
  void arrive(const std::atomic<bool>& stop);
  // Wakes the waiters to look at their stop flag.
  void wake_all();

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool released_ = false;
  std::size_t reached_ = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  enum class Framing : std::uint8_t { length, chunked, close };

  std::vector<std::uint16_t> informational;  // heads sent before the final one, e.g. {103}
  std::uint16_t status = 200;
  HeaderList headers;
  std::string body;
  Framing framing = Framing::length;
  // The body's writes in turn, the rest of the body in a last one: the chunk sizes of a chunked body, each its own
  // TLS record otherwise.
  std::vector<std::size_t> pieces;
  HeaderList trailers;              // chunked
  std::optional<std::size_t> announced_length;  // the Content-Length sent, when not the body's
  std::optional<std::size_t> cut_after;         // close the connection after this many body bytes
  // Waits before the head, and after `hold_at` body bytes.
  std::shared_ptr<Hold> hold_head;
  std::shared_ptr<Hold> hold_body;
  std::size_t hold_at = 0;
  // A WebSocket upgrade is accepted (101 with its Sec-WebSocket-Accept), then every data message is sent back as
  // it came until the client closes; the rest of this reply is not used. A request without an upgrade ends the
  // connection unanswered.
  bool websocket_echo = false;
};

// A reply of `status` with a JSON body.
Reply json_reply(std::uint16_t status, std::string body);

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;  // names lower-cased, in order
  std::string body;
  std::string server_name;  // the SNI the client sent; empty without one

  std::vector<std::string> values(std::string_view name) const;
};

class HttpsServer {
 public:
  explicit HttpsServer(const TlsLeaf& leaf = TestCa::get().loopback());
  // Serves on sockets that already listen (made elsewhere, as in another network namespace), which it takes and
  // closes at its end; port() is the first one's. At least one, none of them -1.
  explicit HttpsServer(std::vector<int> listening, const TlsLeaf& leaf = TestCa::get().loopback());
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Answers `method` on `path` (the target up to "?") with `reply`, each time; unscripted requests get 404.
  void on(std::string method, std::string path, Reply reply);
  // Answers the next request of `method` on `path` with `reply`, ahead of what on() set; queued replies are used
  // once each, in the order queued.
  void queue(std::string method, std::string path, Reply reply);

  std::vector<RecordedRequest> requests() const;
  // TCP connections accepted, handshaken or not.
  std::size_t connections() const;
  // Answers written to the end (or to their cut).
  std::size_t replies() const;
  // Waits until `count` answers were written; false after the bound.
  bool wait_replies(std::size_t count, std::chrono::milliseconds bound = kPatience) const;
  // Waits until no more than `count` connections are still open (a connection ends when its peer closes it, or
  // after a cut); false after the bound.
  bool wait_open_at_most(std::size_t count, std::chrono::milliseconds bound = kPatience) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace vq_test

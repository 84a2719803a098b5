/*
 * Accepts TCP connections on one thread and serves each on a thread of its own, where a script
 * drives the TLS handshake, the upgrade reply and the frames after it. The accept thread copies
 * the current script under the lock, so a later play() changes only connections not yet accepted.
 * What the client sent goes into lists under that same lock, and the waiting methods sleep on one
 * condition variable until a counter reaches their number. The destructor raises the stop flag,
 * wakes the sleepers and then hands the state to stop_serving.
 */
#include "tests/support/wss_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <openssl/sha.h>

#include "tests/support/loopback_listener.hpp"

namespace vq_test {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Stream = ssl::stream<tcp::socket>;

// Derives the accept value of RFC 6455: the key's text, not decoded, is joined with the protocol's
// fixed GUID, hashed with SHA-1 and written as base64. The 20-byte digest becomes 28 characters.
std::string accept_of(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  std::string out(boost::beast::detail::base64::encoded_size(digest.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), digest.data(), digest.size()));
  return out;
}

// The leading line end in the name makes it match only at the start of a header line. A head
// without this exact spelling gives an empty key.
std::string key_of(const std::string& head) {
  const std::string name = "\r\nSec-WebSocket-Key: ";
  const auto at = head.find(name);
  if (at == std::string::npos) return {};
  const auto from = at + name.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

// Builds an unmasked frame, as a server must send it. `first` carries the FIN bit and the opcode,
// so 0x81 is a whole text message. The length takes the shortest form: 125 fits the second byte,
// 300 becomes 126, 0x01, 0x2C, and 70000 becomes 127 with eight bytes after it.
std::string server_frame(std::uint8_t first, const std::string& payload) {
  std::string out(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    // Network order: the highest byte goes out first.
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  return out + payload;
}

std::string answer_head(const WsScript& script, const std::string& key) {
  std::string head;
  for (std::size_t i = 0; i < script.leading_crlf; ++i) head += "\r\n";
  if (script.status == 101) {
    head += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: " +
            accept_of(key) + "\r\n";
  } else {
    head += "HTTP/1.1 " + std::to_string(script.status) + " Refused\r\nContent-Length: 0\r\n";
  }
  if (script.head_size > 0) {
    const std::string start = "X-Pad: ";
    // Counts everything but the padding; the 4 is the line end of the pad header plus the blank
    // line. With status 403 the head is 41 bytes so far, so fixed is 52 and a head_size of 100
    // gets 48 letters. A head_size below fixed gets an empty pad and a head longer than asked.
    const std::size_t fixed = head.size() + start.size() + 4;
    head += start + std::string(script.head_size > fixed ? script.head_size - fixed : 0, 'p') + "\r\n";
  }
  return head + "\r\n";
}

}  // namespace

// Held by shared_ptr in both the server object and the accept thread. Connection threads use a
// bare `this`, so the state has to outlive them.
struct WssServer::State {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  // Atomic because the serving loops test it without taking the lock.
  std::atomic<bool> stop{false};
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  WsScript script;                          // guarded by lock
  std::vector<std::string> heads;           // guarded by lock
  std::vector<std::vector<WsFrame>> frames;  // guarded by lock, one list per connection
  std::size_t connections = 0;              // guarded by lock
  std::size_t ended = 0;                    // guarded by lock
  std::size_t silent = 0;                   // guarded by lock
  // Descriptors of the connections now being served, entered on accept and removed just before the
  // close.
  std::set<int> live;                       // guarded by lock
  std::vector<std::shared_ptr<Hold>> holds;  // guarded by lock
  std::vector<std::thread> threads;         // guarded by lock
  std::thread acceptor_thread;

  void accept_loop() {
    for (;;) {
      error_code error;
      tcp::socket socket(io);
      acceptor.accept(socket, error);
      // Stop is tested first, so a connection that arrives during shutdown is dropped unserved and
      // not counted.
      if (stop.load() || error) return;
      socket.set_option(tcp::no_delay(true), error);
      // Held to the end of the pass, so whoever sees the new count also finds the frame list, the
      // descriptor and the thread that belong to it.
      std::lock_guard guard(lock);
      const std::size_t index = connections++;
      frames.emplace_back();
      live.insert(socket.native_handle());
      WsScript copy = script;
      if (copy.receive_buffer > 0) {
        const int size = static_cast<int>(copy.receive_buffer);
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      }
      // Holds are listed before the thread starts, so none can be reached by a connection while
      // still missing here.
      if (copy.hold_answer) holds.push_back(copy.hold_answer);
      for (const auto& step : copy.steps)
        if (step.hold) holds.push_back(step.hold);
      // The thread owns its socket and its own copy of the script. `mutable` is needed because the
      // socket is moved out of the capture.
      threads.emplace_back([this, s = std::move(socket), copy, index]() mutable {
        serve(std::move(s), copy, index);
      });
      changed.notify_all();
    }
  }

  // Parks a connection with its socket open until the server stops. The silent count rises first,
  // so a test can wait for this state; on return, serve closes the connection.
  void wait_stop() {
    std::unique_lock guard(lock);
    ++silent;
    changed.notify_all();
    changed.wait(guard, [&] { return stop.load(); });
  }

  // Reads one client frame; none at the end or on an error.
  std::optional<WsFrame> read_frame(Stream& stream) {
    error_code error;
    std::array<std::uint8_t, 2> start{};
    asio::read(stream, asio::buffer(start), error);
    if (error) return std::nullopt;
    WsFrame frame;
    // Only the opcode is kept. The FIN bit is dropped and fragments are not joined: each comes
    // back as a frame of its own.
    frame.opcode = start[0] & 0x0F;
    frame.masked = (start[1] & 0x80) != 0;
    std::uint64_t n = start[1] & 0x7F;
    if (n >= 126) {
      std::array<std::uint8_t, 8> extra{};
      // 126 announces a two-byte length and 127 an eight-byte one, both big-endian: 0x01, 0x2C
      // gives 1 * 256 + 44 = 300.
      const std::size_t size = n == 126 ? 2 : 8;
      asio::read(stream, asio::buffer(extra.data(), size), error);
      if (error) return std::nullopt;
      n = 0;
      for (std::size_t i = 0; i < size; ++i) n = n << 8 | extra[i];
    }
    std::array<std::uint8_t, 4> mask{};
    // A failure here stays in `error` and skips the payload read, so the one check below covers
    // both reads.
    if (frame.masked) asio::read(stream, asio::buffer(mask), error);
    frame.payload.resize(n);
    if (!error && n > 0) asio::read(stream, asio::buffer(frame.payload), error);
    if (error) return std::nullopt;
    // The four mask bytes repeat over the payload. An unmasked frame leaves the loop at once and
    // keeps its bytes.
    for (std::size_t i = 0; i < n && frame.masked; ++i) frame.payload[i] ^= static_cast<char>(mask[i % 4]);
    return frame;
  }

  // accept_loop made the list for this index before the thread began. The lock is still needed,
  // since a new connection may move the outer vector's storage.
  void record(std::size_t index, const WsFrame& frame) {
    std::lock_guard guard(lock);
    frames[index].push_back(frame);
  }

  // Reads the client's frames to the end; answers a close and echoes data frames when asked.
  void read_to_end(Stream& stream, std::size_t index, bool echo) {
    bool close_sent = false;
    while (!stop.load()) {
      auto frame = read_frame(stream);
      if (!frame) return;
      record(index, *frame);
      error_code error;
      // The reply carries the client's own payload back, and with it the client's status code.
      if (frame->opcode == 0x8) {
        if (!close_sent) asio::write(stream, asio::buffer(server_frame(0x88, frame->payload)), error);
        stream.shutdown(error);
        return;
      }
      if (echo && (frame->opcode == 0x1 || frame->opcode == 0x2))
        asio::write(stream, asio::buffer(server_frame(0x80 | frame->opcode, frame->payload)), error);
    }
  }

  // Echoes the next `count` data messages; false when the client closed or the connection ended first.
  bool echo_some(Stream& stream, std::size_t index, std::size_t count) {
    for (std::size_t echoed = 0; echoed < count && !stop.load();) {
      auto frame = read_frame(stream);
      if (!frame) return false;
      record(index, *frame);
      error_code error;
      if (frame->opcode == 0x8) {
        asio::write(stream, asio::buffer(server_frame(0x88, frame->payload)), error);
        stream.shutdown(error);
        return false;
      }
      // Control and continuation frames are recorded but neither sent back nor counted towards
      // `count`.
      if (frame->opcode != 0x1 && frame->opcode != 0x2) continue;
      asio::write(stream, asio::buffer(server_frame(0x80 | frame->opcode, frame->payload)), error);
      if (error) return false;
      ++echoed;
    }
    return !stop.load();
  }

  void serve(tcp::socket socket, const WsScript& script, std::size_t index) {
    // Taken before the move, because a moved-from socket no longer knows its descriptor.
    const int fd = socket.native_handle();
    Stream stream(std::move(socket), tls);
    play(stream, script, index);
    {
      // Removing and closing under one lock keeps `live` from naming a number the system has
      // already given to another socket. `ended` rises after the close, so wait_ended implies a
      // closed socket.
      std::lock_guard guard(lock);
      live.erase(fd);
      error_code ignored;
      stream.next_layer().close(ignored);
      ++ended;
    }
    changed.notify_all();
  }

  // Runs the script from handshake to last step. Any return ends the connection, since serve
  // closes the socket right after.
  void play(Stream& stream, const WsScript& script, std::size_t index) {
    if (!script.handshake_tls) return wait_stop();
    error_code error;
    stream.handshake(ssl::stream_base::server, error);
    if (error) return;
    std::string head;
    std::array<char, 1> byte{};
    // Reads byte by byte so as to stop exactly at the blank line; frames sent straight after the
    // head stay in the stream for read_frame.
    while (!head.ends_with("\r\n\r\n")) {
      asio::read(stream, asio::buffer(byte), error);
      if (error) return;
      head += byte[0];
    }
    {
      std::lock_guard guard(lock);
      heads.push_back(head);
    }
    changed.notify_all();
    if (!script.answer) return wait_stop();
    if (script.hold_answer) script.hold_answer->arrive(stop);
    std::string answer = answer_head(script, key_of(head));
    if (script.answer_cut > 0) {
      // A cut beyond the end sends the whole answer, and the connection still falls silent
      // afterwards.
      answer.resize(std::min(script.answer_cut, answer.size()));
      asio::write(stream, asio::buffer(answer), error);
      return wait_stop();
    }
    asio::write(stream, asio::buffer(answer), error);
    if (error || script.status != 101) return;
    for (const WsStep& step : script.steps) {
      using Kind = WsStep::Kind;
      std::string frame;
      switch (step.kind) {
        case Kind::text: frame = server_frame(0x81, step.payload); break;
        case Kind::binary: frame = server_frame(0x82, step.payload); break;
        case Kind::ping: frame = server_frame(0x89, step.payload); break;
        case Kind::close: {
          // The status code goes first, big-endian: 1000 becomes 0x03, 0xE8. The braces make a
          // string of these two characters.
          std::string payload{static_cast<char>(step.code >> 8), static_cast<char>(step.code & 0xFF)};
          frame = server_frame(0x88, payload + step.payload);
          break;
        }
        case Kind::close_no_status: frame = server_frame(0x88, ""); break;
        case Kind::raw: frame = step.payload; break;
        case Kind::end:
          stream.shutdown(error);
          return;
        case Kind::tls_end: {
          stream.shutdown(error);
          // Swallows raw TCP bytes from beneath the TLS layer, without decrypting them.
          std::array<char, 4096> ignored{};
          while (!stop.load() && !error) stream.next_layer().read_some(asio::buffer(ignored), error);
          return;
        }
        case Kind::reset: {
          // Lingering for zero seconds makes close send RST in place of the usual FIN.
          const linger hard{1, 0};
          ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          return;  // the close that follows resets the connection
        }
        case Kind::hold:
          step.hold->arrive(stop);
          // Nothing to send for this step, so the write below is skipped.
          continue;
        case Kind::stop_reading: return wait_stop();
        case Kind::echo: return read_to_end(stream, index, true);
        case Kind::echo_some:
          if (!echo_some(stream, index, step.count)) return;
          continue;
      }
      asio::write(stream, asio::buffer(frame), error);
      if (error) return;
    }
    read_to_end(stream, index, false);
  }
};

// The leaf and the listening socket are ready before the thread starts, so port() is valid once
// the constructor returns.
WssServer::WssServer(const TlsLeaf& leaf) : state_(std::make_shared<State>()) {
  State& s = *state_;
  present_leaf(s.tls, leaf);
  port_ = listen_on_loopback(s.acceptor);
  s.acceptor_thread = std::thread([state = state_] { state->accept_loop(); });
}

WssServer::~WssServer() {
  State& s = *state_;
  {
    std::lock_guard guard(s.lock);
    // Set under the lock so that a thread between testing the flag and falling asleep cannot miss
    // the notification.
    s.stop.store(true);
  }
  s.changed.notify_all();
  stop_serving(s);
}

void WssServer::play(WsScript script) {
  std::lock_guard guard(state_->lock);
  state_->script = std::move(script);
}

std::size_t WssServer::connections() const {
  std::lock_guard guard(state_->lock);
  return state_->connections;
}

std::vector<std::string> WssServer::heads() const {
  std::lock_guard guard(state_->lock);
  return state_->heads;
}

// Returns a copy, as serving threads may still append. An index not yet accepted gives an empty
// list.
std::vector<WsFrame> WssServer::frames(std::size_t index) const {
  std::lock_guard guard(state_->lock);
  return index < state_->frames.size() ? state_->frames[index] : std::vector<WsFrame>{};
}

bool WssServer::wait_connections(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, bound, [&] { return state_->connections >= count; });
}

bool WssServer::wait_ended(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, bound, [&] { return state_->ended >= count; });
}

// The count never falls, so a connection that went silent earlier still satisfies the wait.
bool WssServer::wait_silent(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, bound, [&] { return state_->silent >= count; });
}

}  // namespace vq_test

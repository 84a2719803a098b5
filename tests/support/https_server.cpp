/*
 * Serves scripted HTTPS answers with blocking calls: an accept loop per listening socket gives
 * every connection its own thread, which handshakes, then reads, records and answers requests in
 * turn. Heads and bodies are written by hand, not by an HTTP serializer, so that a reply can
 * announce a wrong length, stop short or pause midway. Connection threads and the test share one
 * state under a single mutex, whose condition variable reports finished answers and ended
 * connections. Stopping sets a flag, which a blocked thread sees once something wakes it.
 */
#include "tests/support/https_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "tests/support/loopback_listener.hpp"

namespace vq_test {

Reply json_reply(std::uint16_t status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"content-type", "application/json"}};
  return r;
}

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

void Hold::release() {
  {
    std::lock_guard guard(lock_);
    released_ = true;
  }
  // One condition variable serves both sides, the test in wait_reached() and the server threads in
  // arrive(), so all must be woken: a single wake-up could go to a waiter whose condition is still
  // false.
  changed_.notify_all();
}

bool Hold::wait_reached(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, bound, [&] { return reached_ >= count; });
}

std::size_t Hold::reached() const {
  std::lock_guard guard(lock_);
  return reached_;
}

void Hold::arrive(const std::atomic<bool>& stop) {
  std::unique_lock guard(lock_);
  ++reached_;
  changed_.notify_all();
  changed_.wait(guard, [&] { return released_ || stop.load(); });
}

void Hold::wake_all() {
  { std::lock_guard guard(lock_); }
  // The stop flag is set without this lock. Taking the lock once before notifying means that a
  // thread in arrive() has either not yet tested the flag or is already asleep; otherwise the
  // notification could fall between the two and be lost.
  changed_.notify_all();
}

std::vector<std::string> RecordedRequest::values(std::string_view name) const {
  std::vector<std::string> found;
  // Exact comparison: serve() stores the names in lower case, so ask for "content-type", not
  // "Content-Type". A repeated header gives one entry per occurrence, in the order received.
  for (const auto& [n, v] : headers)
    if (n == name) found.push_back(v);
  return found;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// Accepts the upgrade, then sends back each data message as it came until the client's close (which the stream
// answers) or the connection's end.
void echo_websocket(ssl::stream<tcp::socket>& stream, const http::request<http::string_body>& request) {
  boost::beast::websocket::stream<ssl::stream<tcp::socket>&> ws(stream);
  error_code error;
  ws.accept(request, error);
  boost::beast::flat_buffer message;
  while (!error) {
    ws.read(message, error);
    if (error) break;
    ws.text(ws.got_text());
    ws.write(message.data(), error);
    // read() appends to the buffer, so without this the next echo would repeat the earlier
    // messages.
    message.consume(message.size());
  }
}

std::shared_ptr<const Reply> not_found() {
  Reply reply;
  reply.status = 404;
  return std::make_shared<const Reply>(std::move(reply));
}

}  // namespace

struct HttpsServer::State {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::atomic<bool> stop{false};

  mutable std::mutex lock;  // guards everything below
  mutable std::condition_variable replied;  // an answer written, or a connection ended
  // Shared with the connections that answer them, so that a large body is never copied per request.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const Reply>> scripts;
  std::map<std::pair<std::string, std::string>, std::deque<std::shared_ptr<const Reply>>> queued;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  std::size_t replies = 0;
  std::set<int> live;  // the sockets of connections still served
  // Every hold an answer was given, scripts since replaced included: the stop wakes each one.
  std::vector<std::shared_ptr<Hold>> holds;
  std::vector<std::thread> threads;
  std::thread acceptor_thread;
  // The listening sockets after the first, each with its own accept loop.
  std::vector<std::unique_ptr<tcp::acceptor>> more_acceptors;
  std::vector<std::thread> more_threads;

  void accept_loop(tcp::acceptor& from);
  void serve(tcp::socket socket);
  // Writes the answer; false when the connection must end after it (a cut, a close-delimited body, an error).
  bool answer(ssl::stream<tcp::socket>& stream, const Reply& reply);
};

void HttpsServer::State::accept_loop(tcp::acceptor& from) {
  for (;;) {
    error_code error;
    tcp::socket socket(io);
    error = accept_next(from, socket);
    if (stop.load() || error) return;
    // Heads and bodies go out in separate writes: no wait for the peer's delayed acknowledgement between them.
    socket.set_option(tcp::no_delay(true), error);
    std::lock_guard guard(lock);
    ++connections;
    live.insert(socket.native_handle());
    threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
  }
}

void HttpsServer::State::serve(tcp::socket socket) {
  // Taken before the socket is moved away: the closing block needs the number to find its entry in
  // live.
  const int fd = socket.native_handle();
  ssl::stream<tcp::socket> stream(std::move(socket), tls);
  error_code error;
  stream.handshake(ssl::stream_base::server, error);
  const char* sni = error ? nullptr : SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  const std::string server_name = sni != nullptr ? sni : "";
  // Outlives the parser of each message, because a read may take in bytes of the next request,
  // which the next turn must find here.
  boost::beast::flat_buffer buffer;
  while (!error && !stop.load()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(64u << 20);
    http::read(stream, buffer, parser, error);
    if (error) break;
    const auto& request = parser.get();
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) recorded.headers.emplace_back(lower(field.name_string()), field.value());
    recorded.body = request.body();
    recorded.server_name = server_name;
    std::shared_ptr<const Reply> reply = not_found();
    {
      // Recording and choosing share one lock hold, so concurrent requests for the same key take
      // queued replies in the order in which requests() lists them.
      std::lock_guard guard(lock);
      requests.push_back(recorded);
      const std::pair<std::string, std::string> key{recorded.method, path_of(recorded.target)};
      // A used-up queue stays in the map as an empty deque, hence the empty() test. With A queued
      // and B set by on(), three requests get A, B, B.
      if (auto next = queued.find(key); next != queued.end() && !next->second.empty()) {
        reply = std::move(next->second.front());
        next->second.pop_front();
      } else if (const auto it = scripts.find(key); it != scripts.end()) {
        reply = it->second;
      }
      // Registered before the answer starts to wait, so that a stop can find the hold; if the stop
      // comes first, arrive() sees the flag and does not wait.
      for (const auto& hold : {reply->hold_head, reply->hold_body})
        if (hold) holds.push_back(hold);
    }
    if (reply->websocket_echo && boost::beast::websocket::is_upgrade(request)) {
      echo_websocket(stream, request);
      {
        std::lock_guard guard(lock);
        ++replies;
      }
      replied.notify_all();
      break;
    }
    const bool go_on = !reply->websocket_echo && answer(stream, *reply);
    {
      std::lock_guard guard(lock);
      ++replies;
    }
    replied.notify_all();
    if (!go_on || !parser.keep_alive()) break;
  }
  {
    // Erase and close share one lock hold. The system may give a closed number to a new connection
    // at once, and an erase that came later could then remove that connection's entry. No TLS
    // close_notify is sent here, so after a cut the client sees a truncated stream.
    std::lock_guard guard(lock);
    live.erase(fd);
    error_code ignored;
    stream.next_layer().close(ignored);
  }
  replied.notify_all();
}

bool HttpsServer::State::answer(ssl::stream<tcp::socket>& stream, const Reply& reply) {
  error_code error;
  const auto put = [&](std::string_view bytes) {
    if (!error && !bytes.empty()) asio::write(stream, asio::buffer(bytes.data(), bytes.size()), error);
    return !error;
  };
  if (reply.hold_head) reply.hold_head->arrive(stop);
  for (const std::uint16_t status : reply.informational) {
    put(fmt::format("HTTP/1.1 {} {}\r\n\r\n", status, std::string_view(http::obsolete_reason(http::int_to_status(status)))));
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                 std::string_view(http::obsolete_reason(http::int_to_status(reply.status))));
  for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
  switch (reply.framing) {
    case Reply::Framing::length:
      // With a 40-byte body and announced_length 100 the head promises 100, and the final return
      // of this method ends the connection 60 bytes short.
      head += fmt::format("Content-Length: {}\r\n", reply.announced_length.value_or(reply.body.size()));
      break;
    case Reply::Framing::chunked: head += "Transfer-Encoding: chunked\r\n"; break;
    case Reply::Framing::close: head += "Connection: close\r\n"; break;
  }
  head += "\r\n";
  if (!put(head)) return false;

  // Body bytes, held and cut where the reply says.
  std::size_t sent = 0;
  bool held = false;
  const auto hold_here = [&] {
    if (reply.hold_body && !held && sent == reply.hold_at) {
      held = true;
      reply.hold_body->arrive(stop);
    }
  };
  const auto cut_here = [&] { return reply.cut_after && sent >= *reply.cut_after; };
  // Writes in steps that end exactly on the hold and cut points, counted in body bytes over all
  // pieces, without chunk framing. For 10 bytes with hold_at 4 and cut_after 7 it writes 4, waits,
  // writes 3 and returns false. The cut test precedes the subtraction from cut_after, which
  // therefore cannot wrap below zero.
  const auto data = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      hold_here();
      if (cut_here()) return false;
      std::size_t n = bytes.size();
      if (reply.hold_body && !held && reply.hold_at > sent) n = std::min(n, reply.hold_at - sent);
      if (reply.cut_after) n = std::min(n, *reply.cut_after - sent);
      if (!put(bytes.substr(0, n))) return false;
      sent += n;
      bytes.remove_prefix(n);
    }
    // Tested again for points on the end of the piece: a hold_at equal to the body size waits
    // here, and a cut_after equal to it still ends the connection, so that a chunked body goes
    // without its last chunk.
    hold_here();
    return !cut_here();
  };

  std::string_view body = reply.body;
  std::vector<std::size_t> pieces = reply.pieces;
  std::size_t listed = 0;
  for (const std::size_t size : pieces) listed += size;
  // Unlisted bytes form one last piece: {3, 4} for a 10-byte body becomes {3, 4, 3}. If the list
  // exceeds the body, substr() shortens the pieces and the empty ones are skipped.
  if (listed < body.size()) pieces.push_back(body.size() - listed);
  if (reply.framing == Reply::Framing::chunked) {
    for (const std::size_t size : pieces) {
      const std::string_view piece = body.substr(0, size);
      body.remove_prefix(piece.size());
      // A chunk of size 0 would end the body early.
      if (piece.empty()) continue;
      if (!put(fmt::format("{:x}\r\n", piece.size())) || !data(piece) || !put("\r\n")) return false;
    }
    std::string last = "0\r\n";
    for (const auto& [name, value] : reply.trailers) last += fmt::format("{}: {}\r\n", name, value);
    last += "\r\n";
    return put(last);
  }
  for (const std::size_t size : pieces) {
    const std::string_view piece = body.substr(0, size);
    body.remove_prefix(piece.size());
    if (!piece.empty() && !data(piece)) return false;
  }
  if (reply.framing == Reply::Framing::close) {
    // Without a length, the end of the connection marks the end of the body, and the close_notify
    // sent here tells the client that it is the real end and not a cut.
    stream.shutdown(error);
    return false;
  }
  // A length announced past the body: the connection ends short of it.
  return !error && reply.announced_length.value_or(reply.body.size()) <= reply.body.size();
}

HttpsServer::HttpsServer(const TlsLeaf& leaf) : state_(std::make_shared<State>()) {
  State& s = *state_;
  present_leaf(s.tls, leaf);
  port_ = listen_on_loopback(s.acceptor);
  s.acceptor_thread = std::thread([state = state_] { state->accept_loop(state->acceptor); });
}

HttpsServer::HttpsServer(std::vector<int> listening, const TlsLeaf& leaf) : state_(std::make_shared<State>()) {
  State& s = *state_;
  present_leaf(s.tls, leaf);
  // Asio needs the protocol to adopt a descriptor, so the address family is read from the socket
  // itself. From then on the acceptor owns the descriptor.
  const auto adopt = [&](tcp::acceptor& acceptor, int fd) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
  };
  for (std::size_t i = 0; i < listening.size(); ++i) {
    if (i == 0) {
      adopt(s.acceptor, listening[0]);
      port_ = s.acceptor.local_endpoint().port();
      s.acceptor_thread = std::thread([state = state_] { state->accept_loop(state->acceptor); });
      continue;
    }
    // Held by pointer, so that the address given to the thread stays valid when the vector grows
    // for the next socket.
    auto& acceptor = *s.more_acceptors.emplace_back(std::make_unique<tcp::acceptor>(s.io));
    adopt(acceptor, listening[i]);
    s.more_threads.emplace_back([state = state_, from = &acceptor] { state->accept_loop(*from); });
  }
}

HttpsServer::~HttpsServer() {
  State& s = *state_;
  // The flag goes first, so that a loop woken by the shutdown finds it set. The joins come before
  // stop_serving() so that these loops can add no more connection threads while it runs.
  s.stop.store(true);
  for (const auto& acceptor : s.more_acceptors) ::shutdown(acceptor->native_handle(), SHUT_RDWR);
  for (auto& thread : s.more_threads) thread.join();
  stop_serving(s);
}

void HttpsServer::on(std::string method, std::string path, Reply reply) {
  std::lock_guard guard(state_->lock);
  state_->scripts.insert_or_assign({std::move(method), std::move(path)},
                                   std::make_shared<const Reply>(std::move(reply)));
}

void HttpsServer::queue(std::string method, std::string path, Reply reply) {
  std::lock_guard guard(state_->lock);
  state_->queued[{std::move(method), std::move(path)}].push_back(std::make_shared<const Reply>(std::move(reply)));
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->requests;
}

std::size_t HttpsServer::connections() const {
  std::lock_guard guard(state_->lock);
  return state_->connections;
}

std::size_t HttpsServer::replies() const {
  std::lock_guard guard(state_->lock);
  return state_->replies;
}

bool HttpsServer::wait_replies(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock guard(state_->lock);
  return state_->replied.wait_for(guard, bound, [&] { return state_->replies >= count; });
}

bool HttpsServer::wait_open_at_most(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock guard(state_->lock);
  // live shrinks in serve(), which notifies after each close; a new connection does not notify, as
  // it can only raise the number.
  return state_->replied.wait_for(guard, bound, [&] { return state_->live.size() <= count; });
}

}  // namespace vq_test

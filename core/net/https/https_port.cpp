#include "core/net/https/https_port.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/net/cloexec.hpp"
#include "core/net/https/answer_parser.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::net::https {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using http::HttpFailure;
using util::secret::WipingAllocator;

using Request = bhttp::request<bhttp::span_body<const char>, bhttp::basic_fields<WipingAllocator<char>>>;

// An operation awaited with this token sees no cancellation of its own: a cut closes the connection instead (see
// CutCloses), which ends any operation at once whether or not it reacts to cancellation itself.
// Made as a named local before the co_await (see core/rt/wait.hpp).
auto uncut() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)); }

// One exchange's connection. Lives on the executor of the coroutine that sent the request; its owners (the
// sending frame, then the answer's body) and its watchdog all run there, so none of them runs in parallel.
struct Connection {
  Connection(const asio::any_io_executor& executor, std::shared_ptr<const tls::TlsContext> context,
             asio::ssl::context& native, http::RequestBounds call_bounds)
      : tls(std::move(context)), resolver(executor), stream(executor, native), bounds(std::move(call_bounds)) {
    // Reads take what the buffer has room for: without room reserved they would stay at 512 bytes.
    buffer.reserve(kChunkSize);
  }
  ~Connection() {
    done.cancel();
    close();
  }

  // Idempotent. Pending operations end with an error.
  void close() {
    if (closed) return;
    closed = true;
    resolver.cancel();
    error_code ignored;
    stream.next_layer().close(ignored);
  }

  // The failure of a step that ended in an error: the bounds first (the watchdog may have closed the
  // connection), else network.
  HttpFailure failed_step() const {
    if (const auto bounded = http::check_bounds(bounds)) return *bounded;
    return HttpFailure::network;
  }

  std::shared_ptr<const tls::TlsContext> tls;
  tcp::resolver resolver;
  asio::ssl::stream<tcp::socket> stream;
  http::RequestBounds bounds;
  rt::CancelToken done;  // ends the watchdog
  ReadBuffer buffer{kReadBufferLimit};
  std::optional<AnswerParser> parser;
  util::secret::SecretBytes chunk;
  bool closed = false;
};

// While alive, a cut of the awaiting coroutine closes the connection.
class CutCloses {
 public:
  CutCloses(asio::cancellation_slot slot, Connection& connection) : slot_(slot) {
    if (slot_.is_connected()) slot_.assign(Closer{&connection});
  }
  ~CutCloses() {
    if (slot_.is_connected()) slot_.clear();
  }
  CutCloses(const CutCloses&) = delete;
  CutCloses& operator=(const CutCloses&) = delete;

 private:
  struct Closer {
    Connection* connection;
    void operator()(asio::cancellation_type) const { connection->close(); }
  };
  asio::cancellation_slot slot_;
};

asio::awaitable<asio::cancellation_slot> own_slot() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.slot();
}

// Closes the connection when the token fires or the deadline passes before the exchange is over.
asio::awaitable<void> watch(std::weak_ptr<Connection> weak, http::RequestBounds bounds, rt::CancelToken done) {
  auto cancelled = bounds.cancel.cancelled();
  auto deadline = bounds.clock->sleep_until(bounds.deadline);
  auto over = done.cancelled();
  const auto won = co_await rt::select_biased(std::move(cancelled), std::move(deadline), std::move(over));
  if (won.index() == 2) co_return;
  if (auto connection = weak.lock()) connection->close();
}

// Field values and the target: no byte that would end the line or the field early.
bool is_line_safe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The headers the port writes itself: its Host, its User-Agent and the body's framing.
bool written_by_port(std::string_view name) {
  return name == "host" || name == "user-agent" || name == "content-length" || name == "transfer-encoding";
}

// The request as it goes on the wire; none when a part of it could not be written as one request.
std::optional<Request> build_request(const http::CloudRequest& request) {
  const http::RequestUrl& url = request.url;
  if (!http::is_token(request.method) || url.host.empty() || url.target.empty() || url.target.front() != '/' ||
      !is_line_safe(url.target) || url.target.find(' ') != std::string::npos || !is_line_safe(url.host)) {
    return std::nullopt;
  }
  Request out;
  out.method_string(request.method);
  out.target(url.target);
  out.version(11);
  out.set(bhttp::field::host, http::host_text(url.host, url.port));
  out.set(bhttp::field::user_agent, "node");
  for (const http::Header& header : request.headers.entries()) {
    if (!http::is_token(header.name) || !is_line_safe(header.value.view())) return std::nullopt;
    if (written_by_port(header.name)) continue;
    out.insert(header.name, header.value.view());
  }
  if (request.body) {
    const std::string_view bytes = request.body->view();
    out.body() = bhttp::span_body<const char>::value_type(bytes.data(), bytes.size());
  }
  out.prepare_payload();
  return out;
}

// The addresses of the host in the resolver's order (or as `hosts` gives them); an address literal is its own.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, HttpFailure>> addresses(Connection& c,
                                                                                   const http::RequestUrl& url,
                                                                                   const FixedHosts& hosts) {
  error_code literal_error;
  const asio::ip::address literal = asio::ip::make_address(url.host, literal_error);
  if (!literal_error) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, url.port)};
  if (const auto fixed = hosts.find(url.host); fixed != hosts.end()) {
    std::vector<tcp::endpoint> found;
    for (const std::string& address : fixed->second) {
      error_code bad;
      const asio::ip::address parsed = asio::ip::make_address(address, bad);
      if (!bad) found.emplace_back(parsed, url.port);
    }
    if (found.empty()) co_return std::unexpected(HttpFailure::network);
    co_return found;
  }
  const asio::cancellation_slot slot = co_await own_slot();
  CutCloses cut(slot, c);
  const std::string service = std::to_string(url.port);
  auto token = uncut();
  auto [error, results] = co_await c.resolver.async_resolve(url.host, service, std::move(token));
  if (error || results.empty()) co_return std::unexpected(c.failed_step());
  if (const auto bounded = http::check_bounds(c.bounds)) co_return std::unexpected(*bounded);
  std::vector<tcp::endpoint> found;
  for (const auto& entry : results) found.push_back(entry.endpoint());
  co_return found;
}

// Connects to each address in turn until one answers, then shakes hands with the peer named by the URL.
asio::awaitable<std::expected<void, HttpFailure>> connect(Connection& c, const http::RequestUrl& url,
                                                          const FixedHosts& hosts) {
  auto found = co_await addresses(c, url, hosts);
  if (!found) co_return std::unexpected(found.error());
  const asio::cancellation_slot slot = co_await own_slot();
  CutCloses cut(slot, c);
  bool connected = false;
  for (const tcp::endpoint& endpoint : *found) {
    if (c.closed) co_return std::unexpected(HttpFailure::network);
    if (cloexec::open(c.stream.next_layer(), endpoint.protocol())) continue;
    auto token = uncut();
    auto [error] = co_await c.stream.next_layer().async_connect(endpoint, std::move(token));
    if (const auto bounded = http::check_bounds(c.bounds)) co_return std::unexpected(*bounded);
    if (c.closed) co_return std::unexpected(HttpFailure::network);
    if (!error) {
      connected = true;
      break;
    }
    error_code ignored;
    c.stream.next_layer().close(ignored);
  }
  if (!connected) co_return std::unexpected(HttpFailure::network);
  error_code ignored;
  c.stream.next_layer().set_option(tcp::no_delay(true), ignored);
  if (!tls::TlsContext::bind_peer(c.stream.native_handle(), url.host)) co_return std::unexpected(HttpFailure::network);
  auto token = uncut();
  auto [handshake_error] = co_await c.stream.async_handshake(asio::ssl::stream_base::client, std::move(token));
  if (handshake_error) co_return std::unexpected(c.failed_step());
  if (const auto bounded = http::check_bounds(c.bounds)) co_return std::unexpected(*bounded);
  co_return std::expected<void, HttpFailure>();
}

// Writes the request and reads heads until the final one: an informational head (1xx but 101) is read past.
asio::awaitable<std::expected<void, HttpFailure>> exchange_head(Connection& c, Request& request) {
  const asio::cancellation_slot slot = co_await own_slot();
  CutCloses cut(slot, c);
  auto token = uncut();
  auto [write_error, written] = co_await bhttp::async_write(c.stream, request, std::move(token));
  (void)written;
  if (write_error) co_return std::unexpected(c.failed_step());
  if (const auto bounded = http::check_bounds(c.bounds)) co_return std::unexpected(*bounded);
  for (;;) {
    c.parser.emplace();
    auto token = uncut();
    auto [read_error, read] = co_await bhttp::async_read_header(c.stream, c.buffer, *c.parser, std::move(token));
    (void)read;
    if (read_error) co_return std::unexpected(c.failed_step());
    if (const auto bounded = http::check_bounds(c.bounds)) co_return std::unexpected(*bounded);
    const unsigned status = c.parser->status();
    if (is_informational(status)) continue;
    co_return std::expected<void, HttpFailure>();
  }
}

class HttpsBody final : public http::BodyStream {
 public:
  explicit HttpsBody(std::shared_ptr<Connection> connection) : c_(std::move(connection)) {}

  std::optional<std::uint64_t> content_length() const override {
    const auto length = c_->parser->content_length();
    if (!length) return std::nullopt;
    return static_cast<std::uint64_t>(*length);
  }

  asio::awaitable<std::expected<http::BodyChunk, HttpFailure>> read() override {
    if (failed_) co_return std::unexpected(HttpFailure::network);
    Connection& c = *c_;
    if (c.parser->is_done()) {
      c.done.cancel();
      co_return http::BodyChunk{{}, true};
    }
    if (c.chunk.size() != kChunkSize) c.chunk.resize(kChunkSize);
    const asio::cancellation_slot slot = co_await own_slot();
    CutCloses cut(slot, c);
    for (;;) {
      c.parser->set_target(c.chunk.mutable_bytes());
      auto token = uncut();
      auto [error, read] = co_await bhttp::async_read_some(c.stream, c.buffer, *c.parser, std::move(token));
      (void)read;
      if (error == bhttp::error::need_buffer) error = {};
      const std::size_t produced = c.parser->produced();
      // The caller checks the bounds after every read; here they only tell why a read failed.
      if (error || c.closed) co_return fail(c.failed_step());
      if (produced > 0) co_return http::BodyChunk{std::span<const std::uint8_t>(c.chunk.data(), produced), false};
      if (c.parser->is_done()) {
        c.done.cancel();
        co_return http::BodyChunk{{}, true};
      }
    }
  }

 private:
  std::unexpected<HttpFailure> fail(HttpFailure failure) {
    failed_ = true;
    c_->close();
    return std::unexpected(failure);
  }

  std::shared_ptr<Connection> c_;
  bool failed_ = false;
};

class HttpsPort final : public http::HttpPort {
 public:
  HttpsPort(std::shared_ptr<const tls::TlsContext> tls, FixedHosts hosts)
      : tls_(std::move(tls)), hosts_(std::move(hosts)) {}

  asio::awaitable<std::expected<http::CloudAnswer, HttpFailure>> send(http::CloudRequest request,
                                                                      http::RequestBounds bounds) override {
    if (const auto bounded = http::check_bounds(bounds)) co_return std::unexpected(*bounded);
    std::optional<Request> wire = build_request(request);
    if (!wire) co_return std::unexpected(HttpFailure::network);

    // The first request builds the TLS context; one that cannot be built fails every request alike.
    const auto native = tls_->native();
    if (!native) co_return std::unexpected(HttpFailure::network);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto connection = std::make_shared<Connection>(executor, tls_, native->get(), bounds);
    auto watchdog = watch(connection, bounds, connection->done);
    asio::co_spawn(executor, std::move(watchdog), asio::detached);

    auto connected = co_await connect(*connection, request.url, hosts_);
    if (!connected) co_return std::unexpected(connected.error());
    auto head = co_await exchange_head(*connection, *wire);
    if (!head) co_return std::unexpected(head.error());

    const auto status = static_cast<std::uint16_t>(connection->parser->status());
    if (status >= 300 && status <= 399) co_return std::unexpected(HttpFailure::redirect);
    http::CloudAnswer answer;
    answer.status = status;
    answer.headers = connection->parser->take_headers();
    answer.body = std::make_unique<HttpsBody>(std::move(connection));
    answer.bounds = std::move(bounds);
    co_return std::move(answer);
  }

 private:
  std::shared_ptr<const tls::TlsContext> tls_;
  const FixedHosts hosts_;
};

}  // namespace

std::shared_ptr<http::HttpPort> make_port(std::shared_ptr<const tls::TlsContext> tls, FixedHosts hosts) {
  return std::make_shared<HttpsPort>(std::move(tls), std::move(hosts));
}

FixedHosts fixed_hosts(const CloudEndpoints& endpoints) {
  FixedHosts hosts;
  if (!endpoints.update_host.empty() && endpoints.update_address) {
    hosts.emplace(endpoints.update_host, std::vector<std::string>{*endpoints.update_address});
  }
  return hosts;
}

}  // namespace desktop_core::net::https

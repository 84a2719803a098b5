/*
 * Dials a WebSocket over TLS: the host is looked up with getaddrinfo on a blocking pool, its
 * addresses are tried through connect_staggered, and the socket that connects is wrapped in a TLS
 * stream, upgraded and handed on as halves. Failures up to and including the TLS handshake answer
 * DialKind::network; a failed write or read of the upgrade answers DialKind::handshake.
 * Cancellation reaches a TCP connect directly, while from TLS on it works by closing the socket.
 * make_relay_dialer binds the shared parts once, and each dial it starts works on its own copy of
 * them.
 */
#include "core/bridge/relay/dial/dial.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "core/bridge/relay/ws/tls_halves.hpp"
#include "core/bridge/relay/ws/upgrade_answer.hpp"
#include "core/net/cloexec.hpp"

namespace desktop_core::bridge::relay::dial {

namespace {

namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using ws::DialError;
using ws::DialKind;

using ws::TlsStream;

// From TLS on, a cut of the dial closes the socket, which ends whichever step is running; the steps themselves
// see no cancellation (the token below), as not every step of the TLS stream reacts to one.
auto uncut() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)); }

// The closing on a cut. Asio clears the coroutine's cancellation slot each time an awaited operation completes,
// so the closer is armed again before every step.
class CutCloses {
 public:
  CutCloses(asio::cancellation_slot slot, TlsStream& stream) : slot_(slot), stream_(&stream) {}
  ~CutCloses() {
    // The slot can still fire after the dial has ended, and the closer holds a plain pointer to
    // the stream, so it must not stay behind.
    if (slot_.is_connected()) slot_.clear();
  }
  CutCloses(const CutCloses&) = delete;
  CutCloses& operator=(const CutCloses&) = delete;

  // Call right before each awaited step.
  void arm() {
    // A dial started without a cancellation signal has an unconnected slot, which can take no
    // handler; arming then does nothing.
    if (slot_.is_connected()) slot_.assign(Closer{stream_});
  }

 private:
  struct Closer {
    TlsStream* stream;
    void operator()(asio::cancellation_type) const {
      error_code ignored;
      stream->next_layer().close(ignored);
    }
  };
  asio::cancellation_slot slot_;
  TlsStream* stream_;
};

std::unexpected<DialError> fail(DialKind kind, std::uint16_t status = 0) {
  return std::unexpected(DialError{kind, status});
}

tcp::endpoint endpoint_of(const Address& address, std::uint16_t port) {
  error_code bad;
  return {asio::ip::make_address(address.ip, bad), port};
}

// Writes the head, then reads the answer through the budget and parses its head. Answers the bytes read past it.
asio::awaitable<std::expected<std::vector<std::uint8_t>, DialError>> upgrade(TlsStream& stream,
                                                                             const ws::UpgradeHead& head,
                                                                             std::uint64_t budget, CutCloses& cut) {
  auto token = uncut();
  cut.arm();
  // async_write ends with the whole head sent or with an error, so the byte count adds nothing.
  auto [write_error, written] =
      co_await asio::async_write(stream, asio::buffer(head.bytes.data(), head.bytes.size()), token);
  (void)written;
  if (write_error) co_return fail(DialKind::handshake);
  // read_upgrade_answer: every read is counted until the head's end.
  ws::AnswerBudget counter(budget);
  std::vector<std::uint8_t> answer;
  std::array<std::uint8_t, 4096> chunk{};
  while (counter.phase() != ws::AnswerBudget::Phase::done) {
    cut.arm();
    // A read can deliver bytes together with an error, so the bytes are counted and kept before
    // the error is judged. If they complete the head, the error is passed over here and the answer
    // is still checked.
    auto [error, n] = co_await stream.async_read_some(asio::buffer(chunk), token);
    if (n > 0 && !counter.count(std::span(chunk.data(), n))) {
      co_return std::unexpected(DialError{DialKind::handshake, 0, ws::kOverBudget});
    }
    answer.insert(answer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (error && counter.phase() != ws::AnswerBudget::Phase::done) co_return fail(DialKind::handshake);
  }
  // On success this is the length of the answer's head. With a head of 200 bytes and 260 bytes
  // read, the last 60 are answered as leftover: they have already left the TLS stream and could
  // not be read from it again.
  const auto used = ws::check_upgrade_answer(answer, head.key, budget);
  if (!used) co_return std::unexpected(used.error());
  co_return std::vector<std::uint8_t>(answer.begin() + static_cast<std::ptrdiff_t>(*used), answer.end());
}

}  // namespace

Resolver system_resolver(std::shared_ptr<rt::BlockingPool> pool) {
  // The inner resolver keeps a plain pointer to the pool; the shared pointer captured beside it
  // keeps that pool alive as long as the returned resolver exists.
  Resolver resolve = system_resolver(*pool);
  return [pool, resolve](std::string host, std::uint16_t port) { return resolve(std::move(host), port); };
}

Resolver system_resolver(rt::BlockingPool& pool) {
  // This lambda is itself a coroutine and reads its capture while it runs, so the Resolver must
  // live until the awaitable has ended. dial ensures that by holding its DialParts by value.
  return [pool = &pool](std::string host, std::uint16_t port) -> asio::awaitable<std::optional<std::vector<Address>>> {
    // The job owns copies of the host and port, so it refers to nothing in the coroutine's frame
    // while it runs on the pool.
    auto lookup = [host, port]() -> std::optional<std::vector<Address>> {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // Without a socket type, getaddrinfo may list the same address once per type, and each copy
      // would be another attempt.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const std::string service = std::to_string(port);
      if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
      std::vector<Address> out;
      for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
        char text[NI_MAXHOST];
        // NI_NUMERICHOST gives the address in numeric form without a reverse lookup, which
        // make_address needs later. An entry that cannot be written is skipped, so a lookup that
        // succeeded can still answer an empty list.
        if (getnameinfo(at->ai_addr, at->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        out.push_back({text, at->ai_family == AF_INET6 ? Family::v6 : Family::v4});
      }
      freeaddrinfo(found);
      return out;
    };
    auto answer = co_await rt::spawn_blocking(*pool, std::move(lookup));
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
  };
}

asio::awaitable<ws::DialResult> dial(ws::UpgradeHead head, std::uint64_t answer_budget, DialParts parts) {
  if (!parts.tls || !parts.clock || !parts.resolve) co_return fail(DialKind::network);
  // The first connection builds the TLS context: one that cannot be built fails the dial as TLS would.
  const auto native = parts.tls->native();
  if (!native) co_return fail(DialKind::network);
  auto resolved = co_await parts.resolve(head.host, head.port);
  if (!resolved) co_return fail(DialKind::network);
  const std::vector<Address> order = attempt_order(*resolved);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::uint16_t port = head.port;
  Connector<std::shared_ptr<tcp::socket>> connector =
      [executor, port](const Address& address) -> asio::awaitable<std::optional<std::shared_ptr<tcp::socket>>> {
    auto socket = std::make_shared<tcp::socket>(executor);
    const tcp::endpoint endpoint = endpoint_of(address, port);
    // async_connect would open a closed socket by itself; opening it first, with the protocol of
    // this address, is what takes it through net::cloexec.
    if (net::cloexec::open(*socket, endpoint.protocol())) co_return std::nullopt;
    // Unlike uncut(), this token leaves cancellation connected, so a running attempt can be
    // cancelled while it connects.
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [error] = co_await socket->async_connect(endpoint, token);
    if (error) co_return std::nullopt;
    co_return socket;
  };
  auto connected = co_await connect_staggered(*parts.clock, order, std::move(connector));
  if (!connected) co_return fail(DialKind::network);
  error_code ignored;
  (*connected)->set_option(tcp::no_delay(true), ignored);
  auto stream = std::make_unique<TlsStream>(std::move(**connected), native->get());
  // This must come before the handshake, since it gives the TLS session the host name the peer is
  // checked against.
  if (!net::tls::TlsContext::bind_peer(stream->native_handle(), head.host)) co_return fail(DialKind::network);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // Declared after the stream and so destroyed before it on each return below; the closer cannot
  // outlive the stream it points to.
  CutCloses cut(state.slot(), *stream);
  auto token = uncut();
  cut.arm();
  auto [tls_error] = co_await stream->async_handshake(ssl::stream_base::client, token);
  if (tls_error) co_return fail(DialKind::network);
  auto leftover = co_await upgrade(*stream, head, answer_budget, cut);
  if (!leftover) co_return std::unexpected(leftover.error());
  co_return ws::open_tls_halves(std::move(*stream), std::move(*leftover));
}

std::shared_ptr<const ws::RelayDialer> make_relay_dialer(std::shared_ptr<const net::CloudEndpoints> endpoints,
                                                         DialParts parts,
                                                         std::shared_ptr<const util::ids::RandomSource> random) {
  auto dialer = std::make_shared<ws::RelayDialer>();
  dialer->endpoints = std::move(endpoints);
  dialer->clock = parts.clock;
  dialer->random = std::move(random);
  // The copy of the parts made for each call lets dials overlap and outlive the dialer's own
  // lambda.
  dialer->dial = [parts](ws::UpgradeHead head, std::uint64_t budget) { return dial(std::move(head), budget, parts); };
  return dialer;
}

}  // namespace desktop_core::bridge::relay::dial

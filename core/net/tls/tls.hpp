#pragma once

// The program's one TLS client context, shared by the HTTP port and the relay's dial, and the peer checks every
// connection made from it gets. The OpenSSL and Asio types stay forward-declared here.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/tls/trust.hpp"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace desktop_core::net::tls {

enum class TlsError : std::uint8_t {
  context,  // the context could not be made or set up
  trust,    // the extra authority is not readable as PEM certificates
  peer,     // a connection could not be bound to its peer's name
};

// "the TLS context could not be built", "the extra certificate authority could not be read", "the TLS peer name
// could not be set".
std::string_view display(TlsError error);

// Shared by every thread. Connections made from it verify the peer's chain against the system's store (and the
// trust's extra authority) and speak TLS 1.2 or newer; OpenSSL wipes its copy of what it decrypted as soon as it
// was read.
//
// Made in two steps: make() checks the trust's extra authority, and the OpenSSL context with the system's store
// is built on the first connection, once for all threads. A process that never connects never sets OpenSSL's TLS
// up nor loads the store (a few MiB it would keep for its whole life).
class TlsContext {
 public:
  // Answers TlsError::trust when the extra authority is not readable as PEM certificates.
  static std::expected<std::shared_ptr<const TlsContext>, TlsError> make(const Trust& trust);

  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext();

  // What a connection is made from (Asio's streams take it by reference; it is not changed once built). The first
  // call builds it; TlsError::context when it could not be built (then, and on every later call).
  std::expected<std::reference_wrapper<boost::asio::ssl::context>, TlsError> native() const;

  // Binds one connection, before its handshake, to the peer it dials: the certificate must name `host` (a DNS
  // name, or the address itself when `host` is an IPv4 or IPv6 literal), and a name is sent as SNI (an address
  // never is).
  static std::expected<void, TlsError> bind_peer(ssl_st* connection, std::string_view host);

 private:
  struct Private {};

  // Builds the OpenSSL context; none when it cannot be.
  static std::unique_ptr<boost::asio::ssl::context> build(const Trust& trust);

 public:
  TlsContext(Private, Trust trust);

 private:
  const Trust trust_;
  mutable std::once_flag built_;
  mutable std::unique_ptr<boost::asio::ssl::context> context_;  // set once, under built_
};

}  // namespace desktop_core::net::tls

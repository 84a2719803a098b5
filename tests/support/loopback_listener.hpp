#pragma once

// What the tests' loopback TLS servers do before their accept loop: present a leaf of the test authority and listen
// on 127.0.0.1 at a port the system picks.

#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "tests/support/test_ca.hpp"

namespace vq_test {

inline void present_leaf(boost::asio::ssl::context& tls, const TlsLeaf& leaf) {
  tls.use_certificate_chain(boost::asio::buffer(leaf.chain_pem));
  tls.use_private_key(boost::asio::buffer(leaf.key_pem), boost::asio::ssl::context::pem);
}

// Answers the port it listens on.
inline std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
  const boost::asio::ip::tcp::endpoint local(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(local.protocol());
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(local);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

}  // namespace vq_test

#pragma once

// What the tests' loopback TLS servers do around their accept loop: present a leaf of the test authority, listen
// on 127.0.0.1 at a port the system picks, accept, and at the end stop accepting and end every connection still
// served. Their sockets are close-on-exec like the program's, so a child that a test starts holds none of them.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>

#include "core/net/cloexec.hpp"
#include "tests/support/test_ca.hpp"

namespace vq_test {

inline void present_leaf(boost::asio::ssl::context& tls, const TlsLeaf& leaf) {
  tls.use_certificate_chain(boost::asio::buffer(leaf.chain_pem));
  tls.use_private_key(boost::asio::buffer(leaf.key_pem), boost::asio::ssl::context::pem);
}

// Answers the port it listens on.
inline std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
  const boost::asio::ip::tcp::endpoint local(boost::asio::ip::make_address("127.0.0.1"), 0);
  if (const auto error = desktop_core::net::cloexec::open(acceptor, local.protocol())) {
    throw boost::system::system_error(error);
  }
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(local);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

// The next connection, blocking (the acceptor runs no asynchronous operation).
inline boost::system::error_code accept_next(boost::asio::ip::tcp::acceptor& acceptor,
                                             boost::asio::ip::tcp::socket& socket) {
  int fd = -1;
  do {
    fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code error;
  socket.assign(boost::asio::ip::tcp::v4(), fd, error);
  if (error) ::close(fd);
  return error;
}

// Stops the accept loop, then ends the connections: their sockets shut, their held answers woken, their threads
// joined. `State` holds the acceptor and its thread, and under `lock` the live sockets, the holds and the
// connections' threads; its stop flag is set before.
template <class State>
void stop_serving(State& s) {
  ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  s.acceptor_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(s.lock);
    for (const int fd : s.live) ::shutdown(fd, SHUT_RDWR);
    for (const auto& hold : s.holds) hold->wake_all();
    threads.swap(s.threads);
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace vq_test

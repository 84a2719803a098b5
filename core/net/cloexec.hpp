#pragma once

// Sockets that no child process inherits. Asio opens and accepts without SOCK_CLOEXEC and sets no FD_CLOEXEC after,
// so a process started meanwhile (the web view's, a launcher's) would keep a copy of every connection, and the
// connection would stay open at the peer after the program had closed its own. Every socket of the program is
// opened here, close-on-exec from the moment it exists, and handed to Asio.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/error_code.hpp>

namespace desktop_core::net::cloexec {

// Opens `socket` (an Asio socket or acceptor, closed) for `protocol`. An Asio operation that would open the
// socket itself (a connect on a closed socket) must not run before this.
template <class Socket>
boost::system::error_code open(Socket& socket, const typename Socket::protocol_type& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code error;
  socket.assign(protocol, fd, error);
  if (error) ::close(fd);
  return error;
}

}  // namespace desktop_core::net::cloexec

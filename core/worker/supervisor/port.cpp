/*
 * Tests whether a loopback TCP port can be listened on, and wraps that blocking test in a
 * coroutine that gives up on cancellation. A check first takes the single permit of lock_, then
 * runs port_free on the pool, then returns the permit, so the checks of one probe do not overlap.
 */
#include "core/worker/supervisor/port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <variant>

#include "core/rt/notify.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::worker::supervisor::port {

namespace asio = boost::asio;

namespace {

class DefaultPortProbe final : public PortProbe, public std::enable_shared_from_this<DefaultPortProbe> {
 public:
  DefaultPortProbe(rt::BlockingPool* blocking, std::uint16_t port) : blocking_(blocking), port_(port) {
    lock_.notify_one();  // the one permit of the async lock
  }

  asio::awaitable<std::optional<PortCheck>> check(rt::CancelToken generation) override {
    // Named, not temporaries of the co_await expression: this compiler destroys such temporaries twice.
    auto cancelled = generation.cancelled();
    // The coroutine holds a shared_ptr to the probe, so lock_ and port_ stay valid while it runs.
    auto checking = checked(shared_from_this());
    auto won = co_await rt::select_biased(std::move(cancelled), std::move(checking));
    if (won.index() == 0) co_return std::nullopt;
    co_return std::get<1>(won);
  }

 private:
  static asio::awaitable<PortCheck> checked(std::shared_ptr<DefaultPortProbe> self) {
    if (co_await self->lock_.notified() != rt::WaitStatus::ready) co_return PortCheck::unfinished;
    PortCheck answer = PortCheck::unfinished;
    if (self->blocking_ != nullptr) {
      auto job = [port = self->port_] { return port_free(port); };
      auto free = co_await rt::spawn_blocking(*self->blocking_, std::move(job));
      // A job that yields no value leaves the answer at unfinished, which the start treats as
      // permission to spawn.
      if (free) answer = *free ? PortCheck::free : PortCheck::in_use;
    }
    self->lock_.notify_one();
    co_return answer;
  }

  rt::BlockingPool* blocking_;
  std::uint16_t port_;
  rt::Notify lock_;
};

}  // namespace

bool port_free(std::uint16_t port) {
  // Close-on-exec keeps a child process started meanwhile from inheriting the socket and holding
  // the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The listen matters as well as the bind: on Linux two SO_REUSEADDR sockets can share an address
  // until one of them listens.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

std::shared_ptr<PortProbe> default_port_probe(rt::BlockingPool* blocking, std::uint16_t port) {
  return std::make_shared<DefaultPortProbe>(blocking, port);
}

}  // namespace desktop_core::worker::supervisor::port

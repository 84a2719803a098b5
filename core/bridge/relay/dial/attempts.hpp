#pragma once

// The relay's staggered TCP connect: which resolved addresses are tried, in which order, and the set of running
// attempts, a new one started every 250 ms or at once when the newest one fails. The connector is a port, so the
// order and the timing are tested without a network.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/rt/clock.hpp"
#include "core/rt/notify.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::bridge::relay::dial {

namespace asio = boost::asio;

enum class Family : std::uint8_t { v4, v6 };

struct Address {
  std::string ip;  // an address literal, IPv6 without brackets
  Family family = Family::v4;
  friend bool operator==(const Address&, const Address&) = default;
};

inline constexpr std::size_t kPerFamily = 4;
inline constexpr std::size_t kAttemptsInAll = 4;
inline constexpr std::chrono::milliseconds kStagger{250};

// The addresses tried, from the resolver's answers in their order: at most 4 of each family, then the family of
// the first answer and the other one in turn (a family that has run out is skipped), at most 4 in all.
std::vector<Address> attempt_order(const std::vector<Address>& resolved);

// Connects to one address; none when the attempt failed. Cut through its cancellation slot when it loses.
template <class Socket>
using Connector = std::function<asio::awaitable<std::optional<Socket>>(const Address&)>;

// The running TCP attempts of one dial, polled for the next that finishes. Attempts run on one strand; a dropped
// set cuts every attempt still running (their sockets close with them).
template <class Socket>
class ConnectAttempts {
 public:
  ConnectAttempts(asio::any_io_executor executor, Connector<Socket> connector)
      : shared_(std::make_shared<Shared>(asio::make_strand(executor))), connector_(std::move(connector)) {}
  ~ConnectAttempts() { drop_all(); }
  ConnectAttempts(const ConnectAttempts&) = delete;
  ConnectAttempts& operator=(const ConnectAttempts&) = delete;

  // Starts attempt number `started()` to `address`. At most kAttemptsInAll.
  void start(const Address& address) {
    const std::size_t index = started_++;
    shared_->running[index] = true;
    auto attempt = run(shared_, connector_, address, index);
    asio::co_spawn(shared_->strand, std::move(attempt),
                   asio::bind_cancellation_slot(shared_->signals[index].slot(), asio::detached));
  }
  std::size_t started() const { return started_; }
  // Attempts started and not yet finished.
  std::size_t running() const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < started_; ++i) count += shared_->running[i] ? 1 : 0;
    return count;
  }

  // The next finished attempt, by its number, with its socket or none; none when nothing finished yet.
  std::optional<std::pair<std::size_t, std::optional<Socket>>> take_finished() {
    std::lock_guard guard(shared_->lock);
    if (shared_->finished.empty()) return std::nullopt;
    auto next = std::move(shared_->finished.front());
    shared_->finished.pop_front();
    shared_->running[next.first] = false;
    return next;
  }
  // Ready when an attempt may have finished since the last take_finished.
  asio::awaitable<rt::WaitStatus> finished() { return shared_->wake.notified(); }

  // Cuts every attempt still running.
  void drop_all() {
    if (!shared_) return;
    auto shared = shared_;
    asio::post(shared->strand, [shared] {
      for (auto& signal : shared->signals) signal.emit(asio::cancellation_type::terminal);
    });
  }

 private:
  struct Shared {
    explicit Shared(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    std::array<asio::cancellation_signal, kAttemptsInAll> signals;  // used on the strand only
    std::array<bool, kAttemptsInAll> running{};                     // the dial's own view
    std::mutex lock;
    std::deque<std::pair<std::size_t, std::optional<Socket>>> finished;  // guarded by lock
    rt::Notify wake;
  };

  static asio::awaitable<void> run(std::shared_ptr<Shared> shared, Connector<Socket> connector, Address address,
                                   std::size_t index) {
    std::optional<Socket> socket;
    try {
      socket = co_await connector(address);
    } catch (...) {
      socket.reset();  // a cut or a broken connector: the attempt failed
    }
    {
      std::lock_guard guard(shared->lock);
      shared->finished.emplace_back(index, std::move(socket));
    }
    shared->wake.notify_one();
  }

  std::shared_ptr<Shared> shared_;
  Connector<Socket> connector_;
  std::size_t started_ = 0;
};

// Tries `order` as the relay does: the first at once, the next 250 ms later on `clock` or at once when the
// newest attempt fails, until one connects (the others are cut) or all have failed (none).
template <class Socket>
asio::awaitable<std::optional<Socket>> connect_staggered(rt::Clock& clock, std::vector<Address> order,
                                                         Connector<Socket> connector) {
  if (order.empty()) co_return std::nullopt;
  if (order.size() > kAttemptsInAll) order.resize(kAttemptsInAll);
  ConnectAttempts<Socket> attempts(co_await asio::this_coro::executor, std::move(connector));
  attempts.start(order[0]);
  rt::Instant timer = rt::saturating_add(clock.now(), kStagger);
  for (;;) {
    while (auto done = attempts.take_finished()) {
      if (done->second) co_return std::move(done->second);
      const bool newest = done->first + 1 == attempts.started();
      if (newest && attempts.started() < order.size()) {
        attempts.start(order[attempts.started()]);
        timer = rt::saturating_add(clock.now(), kStagger);
      }
    }
    if (attempts.running() == 0 && attempts.started() == order.size()) co_return std::nullopt;
    if (attempts.started() < order.size()) {
      auto finished = attempts.finished();
      auto fired = clock.sleep_until(timer);
      const auto won = co_await rt::select_biased(std::move(finished), std::move(fired));
      if (won.index() == 1 && attempts.started() < order.size() && clock.now() >= timer) {
        attempts.start(order[attempts.started()]);
        timer = rt::saturating_add(clock.now(), kStagger);
      }
    } else {
      co_await attempts.finished();
    }
  }
}

}  // namespace desktop_core::bridge::relay::dial

#pragma once

// The link of one attached worker transport, shared by every bridge of that transport. Its end token is
// cancelled once the transport shows its end (the closed flag set, or a death or close reason recorded, or any
// of their senders gone), and by the link's own destruction; every link task of the transport ends with it.
//
//   auto link = TransportLink::make(*transport, runtime);
//   if (link->is_over()) return;            // checked by every intake before it admits a request
//   link->spawn_task(fetch(...));           // dropped unstarted when the link is over

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/ipc/transport.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/watch.hpp"

namespace desktop_core::bridge::bridges {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "desktop_core::bridge::bridges";

// The byte of a reason watch that holds no reason.
inline constexpr std::uint8_t kNoReason = 255;

// A transport's three end indicators, each subscribed when the link is built (its value then counts as seen).
struct EndWatches {
  rt::WatchReceiver<bool> closed;          // over when true
  rt::WatchReceiver<std::uint8_t> death;   // over when it holds a reason
  rt::WatchReceiver<std::uint8_t> close;   // the same
};

// Shared by the bridges of one transport; thread-safe.
class TransportLink {
 public:
  // Builds the link over the transport's closed flag, death reason and close reason. Unless the link is over at
  // once, a watcher task on `runtime` cancels the end token when the transport ends.
  static std::shared_ptr<TransportLink> make(const ipc::transport::Transport& transport, rt::Executor runtime);
  static std::shared_ptr<TransportLink> make(EndWatches watches, rt::Executor runtime);

  struct Made;  // lets make() alone build a link
  TransportLink(const Made&, EndWatches watches, rt::Executor runtime);
  // Cancels the end token.
  ~TransportLink();
  TransportLink(const TransportLink&) = delete;
  TransportLink& operator=(const TransportLink&) = delete;

  // In this order: the end token cancelled, the closed flag true, a death reason, a close reason. Finding the
  // end in the watches cancels the end token before it answers true. Marks nothing as seen. Inline: every
  // intake asks it for every request, and the relay's library uses the link without linking this one.
  bool is_over() const {
    if (end_.is_cancelled()) return true;
    // No watch has published since the link was made with none over: not over, without their locks (a flood
    // of dropped requests asks this for each one).
    if (calm_ && watches_.closed.version() == (*calm_)[0] && watches_.death.version() == (*calm_)[1] &&
        watches_.close.version() == (*calm_)[2]) {
      return false;
    }
    const bool over = over_in(watches_);
    if (over) end_.cancel();
    return over;
  }

  // The end token: request tokens are made from it with child().
  const rt::CancelToken& end_token() const { return end_; }
  const rt::Executor& runtime() const { return runtime_; }

  // Spawns the work detached as a link task, stopped by the end token. When the link is over the work is dropped
  // unstarted before this returns (its own guards run).
  void spawn_task(asio::awaitable<void> work) const;

  // Runs `hook` once when the link is over: on this thread at once when it is over already, else on the runtime
  // once the end token is cancelled.
  void on_over(std::move_only_function<void()> hook) const;

 private:
  static bool over_in(const EndWatches& watches) {
    const auto reason = [](std::uint8_t code) { return code != kNoReason; };
    return watches.closed.get() || watches.death.read(reason) || watches.close.read(reason);
  }
  // The watches' versions, read before their values, when none of those values was over; none otherwise.
  static std::optional<std::array<std::uint64_t, 3>> calm_versions(const EndWatches& watches);

  const rt::Executor runtime_;
  const rt::CancelToken end_;
  const EndWatches watches_;  // read only, never marked seen
  const std::optional<std::array<std::uint64_t, 3>> calm_;
};

}  // namespace desktop_core::bridge::bridges

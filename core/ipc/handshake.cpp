#include "core/ipc/handshake.hpp"

#include <optional>
#include <utility>

#include "core/ipc/messages.hpp"
#include "core/log/log.hpp"
#include "core/rt/select.hpp"

#include <boost/asio/this_coro.hpp>

namespace desktop_core::worker::handshake {

namespace asio = boost::asio;
using ipc::lifecycle::CloseReason;
using ipc::writer::SendCode;

std::string_view as_str(Mode mode) { return mode == Mode::probe ? "probe" : "run"; }

HandshakeError closed_by(CloseReason reason) {
  // A reader that is still running has no close reason; the link counts as closed by the host then.
  if (reason == CloseReason::none) return HandshakeError::closed;
  return static_cast<HandshakeError>(reason);
}

bool is_closed(HandshakeError error) { return static_cast<std::uint8_t>(error) <= 17; }

std::string_view display(HandshakeError error) {
  switch (error) {
    case HandshakeError::timed_out: return "worker did not answer the hello in time";
    case HandshakeError::not_a_hello: return "worker sent something other than a valid hello";
    case HandshakeError::other_protocol: return "worker speaks another protocol version";
    default: return "worker output ended before the hello";
  }
}

json::Value host_hello_frame(Mode mode) {
  json::Object object;
  object.push_back("mode", as_str(mode));
  object.push_back("protocol", kCoreProtocol);
  object.push_back("type", "host-hello");
  return json::Value(std::move(object));
}

std::expected<WorkerHello, HandshakeError> check_worker_hello(const json::Value& message) {
  auto members = ipc::messages::read_worker_hello(message);
  if (!members) return std::unexpected(HandshakeError::not_a_hello);
  if (members->protocol != kCoreProtocol) {
    VQ_WARN(kLogTarget, "worker hello of another protocol", {"worker_protocol", members->protocol},
            {"core_protocol", kCoreProtocol});
    return std::unexpected(HandshakeError::other_protocol);
  }
  return WorkerHello{std::move(members->runtime), std::move(members->version), members->protocol};
}

namespace {

// Takes the next message into `slot`; the slot outlives a race that this wait loses, so a message taken just as
// the race was decided is not lost.
asio::awaitable<void> take_into(ipc::reader::InboxConsumer& inbox, std::optional<json::Value>& slot, bool& ended) {
  slot = co_await inbox.recv_one();
  // recv_one also answers none when it is cut; only a closed inbox is its end.
  if (!slot && inbox.inbox().closed()) ended = true;
}

}  // namespace

asio::awaitable<std::expected<WorkerHello, HandshakeError>> handshake(ipc::transport::Transport& transport,
                                                                      ipc::reader::InboxConsumer& inbox, Mode mode,
                                                                      rt::Duration timeout) {
  if (transport.send_json(host_hello_frame(mode)) != SendCode::queued) {
    VQ_DEBUG(kLogTarget, "host-hello was not queued");
  }
  rt::Clock& clock = *transport.clock();
  const rt::Instant deadline = rt::deadline_after(clock.now(), timeout);

  std::optional<json::Value> message;
  bool ended = false;
  co_await rt::select_biased(take_into(inbox, message, ended), clock.sleep_until(deadline));
  if (!message) {
    if (!ended) co_return std::unexpected(HandshakeError::timed_out);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(HandshakeError::closed);  // dropped by the caller; nobody reads this
    }
    // The inbox ended without a message: the close reason tells why, once the reader has stored it.
    auto close = transport.subscribe_close();
    auto won = co_await rt::select_biased(
        close.wait_for([](std::uint8_t v) { return v != static_cast<std::uint8_t>(CloseReason::none); }),
        clock.sleep_until(deadline));
    if (won.index() == 1) co_return std::unexpected(HandshakeError::timed_out);
    if (std::get<0>(won) != rt::WaitStatus::ready) co_return std::unexpected(HandshakeError::closed);
    co_return std::unexpected(closed_by(static_cast<CloseReason>(close.get())));
  }
  auto hello = check_worker_hello(*message);
  if (hello) {
    VQ_INFO(kLogTarget, "worker hello received", {"runtime", hello->runtime}, {"version", hello->version});
  }
  co_return hello;
}

}  // namespace desktop_core::worker::handshake

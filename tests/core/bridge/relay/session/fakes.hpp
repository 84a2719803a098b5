#pragma once

// The relay session's outside world for tests on the virtual clock: a socket and a dial driven by hand, and an
// open that grants a relay channel on the transport as the real open does (its own tests cover the rest).

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/frames/reply.hpp"
#include "core/bridge/relay/relay_bridge.hpp"
#include "core/bridge/relay/session/run.hpp"
#include "core/ipc/frame.hpp"
#include "core/rt/cancel.hpp"

namespace vq_relay_test {

namespace relay = desktop_core::bridge::relay;
namespace session = desktop_core::bridge::relay::session;
namespace ws = desktop_core::bridge::relay::ws;
namespace rt = desktop_core::rt;

// A wait that only a cut ends.
inline boost::asio::awaitable<void> forever(rt::CancelToken never) { (void)co_await never.cancelled(); }

struct FakeSocket final : session::SessionSocket {
  std::deque<ws::RelayMessage> incoming;
  rt::CancelToken arrived;
  std::vector<std::string> sent;
  std::optional<ws::SocketFailure> write_failure;
  // Writes wait until release_writes().
  bool hold_writes = false;
  bool hold_close = false;
  bool closed = false;
  rt::CancelToken writes_released;
  rt::CancelToken never;

  void push(ws::RelayMessage message) {
    incoming.push_back(std::move(message));
    arrived.cancel();
  }
  void release_writes() { writes_released.cancel(); }
  boost::asio::awaitable<ws::RelayMessage> next() override {
    // One wait, no loop: a push always queues before it wakes (g++ 12 miscompiles a co_await in a loop here).
    if (incoming.empty()) {
      arrived = rt::CancelToken();
      const rt::WaitStatus status = co_await arrived.cancelled();
      if (status != rt::WaitStatus::ready || incoming.empty()) co_return ws::RelayMessage{ws::RelayMessage::End{}};
    }
    ws::RelayMessage message = std::move(incoming.front());
    incoming.pop_front();
    co_return message;
  }
  boost::asio::awaitable<std::optional<ws::SocketFailure>> send(session::Frame frame) override {
    if (hold_writes) co_await forever(writes_released);
    sent.emplace_back(frame.begin(), frame.end());
    co_return write_failure;
  }
  boost::asio::awaitable<bool> close() override {
    if (hold_close) co_await forever(never);
    closed = true;
    co_return true;
  }
};

struct FakeDial {
  std::optional<session::DialOutcome> answer;
  rt::CancelToken answered;
  int calls = 0;
  rt::Instant deadline{};

  void give(session::DialOutcome outcome) {
    answer = std::move(outcome);
    answered.cancel();
  }
};

inline boost::asio::awaitable<session::DialOutcome> fake_dial(std::shared_ptr<FakeDial> fake, rt::Instant deadline) {
  ++fake->calls;
  fake->deadline = deadline;
  const rt::WaitStatus status = co_await fake->answered.cancelled();
  session::DialOutcome outcome = std::unexpected(ws::DialError{ws::DialKind::cancelled});
  if (status == rt::WaitStatus::ready && fake->answer) outcome = *fake->answer;
  co_return outcome;
}

// The open: a relay channel after `delay` with its grant queued for the worker.
inline boost::asio::awaitable<std::optional<relay::OpenedRelay>> open_after(relay::RelayTask& task,
                                                                            rt::Duration delay) {
  namespace frame = desktop_core::ipc::frame;
  if (delay > rt::Duration::zero()) (void)co_await task.relay->clock->sleep_for(delay);
  auto channel = task.transport->open_relay_channel();
  if (!channel) co_return std::nullopt;
  auto grant = frame::encode_message(frame::kControlChannel,
                                     desktop_core::bridge::frames::relay_open_grant_value("r1", channel->channel));
  if (!grant || task.transport->writer().send_control_for_channel(std::move(*grant), channel->channel) !=
                    desktop_core::ipc::writer::SendCode::queued) {
    co_return std::nullopt;
  }
  co_return relay::OpenedRelay{relay::RelayUpgradeRequest{"wss://relay.test/v1/listen", {}}, std::move(*channel),
                               std::nullopt, task.relay->clock->now()};
}

// The bridge's steps: open_after(*delay), then the real session over `dial`; a rejection counts in `rejected`.
inline relay::RelaySteps fake_steps(std::shared_ptr<rt::Duration> delay, std::shared_ptr<FakeDial> dial,
                                    std::shared_ptr<int> rejected) {
  auto services = std::make_shared<session::SessionServices>();
  services->dial = [dial](relay::RelayUpgradeRequest, rt::CancelToken, rt::Instant deadline) {
    return fake_dial(dial, deadline);
  };
  services->rejected = [rejected] { ++*rejected; };
  return {[delay](relay::RelayTask& task) { return open_after(task, *delay); }, session::session_step(services)};
}

}  // namespace vq_relay_test

#pragma once

// The greeting at the start of every worker link: the host sends host-hello with its protocol version and the
// mode it started the worker in, and the worker's first control message must be a valid worker-hello of the same
// protocol, within a deadline the caller chooses. The handshake only reads that first message; it never stops
// the worker: it reports, and the caller decides.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/ipc/lifecycle.hpp"
#include "core/ipc/reader.hpp"
#include "core/ipc/transport.hpp"
#include "core/json/value.hpp"
#include "core/rt/deadline.hpp"

namespace desktop_core::worker::handshake {

inline constexpr std::string_view kLogTarget = "desktop_core::worker::handshake";

// The protocol version of this core.
inline constexpr std::uint32_t kCoreProtocol = 1;

enum class Mode : std::uint8_t { run, probe };

// "run", "probe".
std::string_view as_str(Mode mode);

// An accepted worker-hello.
struct WorkerHello {
  std::string runtime;
  std::string version;
  std::uint32_t protocol = kCoreProtocol;  // always 1 once accepted
};

// One byte. 0 to 17 are Closed: the link's close reason when the worker's output ended, or the link died, before
// any message (0 to 14 a death reason, 15 end_of_stream, 17 closed).
enum class HandshakeError : std::uint8_t {
  end_of_stream = 15,
  closed = 17,
  timed_out = 18,
  not_a_hello = 19,
  other_protocol = 20,
};

// The Closed case for a close reason.
HandshakeError closed_by(ipc::lifecycle::CloseReason reason);
bool is_closed(HandshakeError error);
// "worker output ended before the hello", "worker did not answer the hello in time", "worker sent something
// other than a valid hello", "worker speaks another protocol version".
std::string_view display(HandshakeError error);

// {"mode":"run"|"probe","protocol":1,"type":"host-hello"}.
json::Value host_hello_frame(Mode mode);

// Checks a message as worker-hello (type, protocol, runtime, version): not_a_hello for any failure, and
// other_protocol (with a WARN line) for a valid hello of another protocol version.
std::expected<WorkerHello, HandshakeError> check_worker_hello(const json::Value& message);

// Sends host-hello and takes the first control message, waiting until `timeout` after the send. `transport` and
// `inbox` (its consumer handle) must outlive the wait. A time-out takes nothing out of the inbox; so does
// dropping the wait, short of a message that arrives just as it is cut.
boost::asio::awaitable<std::expected<WorkerHello, HandshakeError>> handshake(ipc::transport::Transport& transport,
                                                                             ipc::reader::InboxConsumer& inbox,
                                                                             Mode mode, rt::Duration timeout);

}  // namespace desktop_core::worker::handshake

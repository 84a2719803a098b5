#pragma once

// The ingest delivery: one run walks the queue in order and sends each eligible event in a POST of its own to the
// ingest address, with the queue's health beside it; an accepted or rejected event leaves the queue (and the file
// is written again before the next one), and the first reply that calls for a retry ends the run with the event
// in its place. Only the owner task runs it.
//
//   POST /ingest   content-type: application/json   x-app-secret: <secret>   user-agent: node
//   {"batch":[{...the event...}],"producer_health":{"producer":"desktop","queue_depth":1,"head_age_ms":3000,
//    "dropped_since_ack":0}}
//   200 {"accepted":1,"rejected":0}   -> accepted
//   400 {"accepted":0,"rejected":1}   -> rejected
//   anything else                     -> retry

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/analytics/outbox/document.hpp"
#include "core/analytics/outbox/file.hpp"
#include "core/analytics/outbox/item.hpp"
#include "core/analytics/outbox/outbox.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/net/http/port.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::analytics::outbox {

// The largest reply body read; a longer one (announced or arriving) is no acknowledgement.
inline constexpr std::size_t kReplyCap = 4096;

// The queue as one request reports it: the items other than the one it carries, the age of the oldest of them on
// the wall clock, and the drops not yet acknowledged.
struct ProducerHealth {
  std::uint64_t queue_depth = 0;
  std::uint64_t head_age_ms = 0;
  std::uint64_t dropped_since_ack = 0;

  // Under the state lock, for the item `id` at `now_ms`: every item of another id counts; the age is now_ms less
  // the smallest finite timestamp among them, rounded half away from zero, 0 at or below 0 and at most 2^64 - 1;
  // 0 without one.
  static ProducerHealth measure(const OutboxDocument& document, std::string_view id, std::uint64_t now_ms);

  // {"producer":"desktop","queue_depth":...,"head_age_ms":...,"dropped_since_ack":...}
  template <json::Sink S>
  json::WriteResult serialize(S& sink) const {
    if (auto r = json::write_raw(sink, "{\"producer\":\"desktop\",\"queue_depth\":"); !r) return r;
    if (auto r = json::write_u64(sink, queue_depth); !r) return r;
    if (auto r = json::write_raw(sink, ",\"head_age_ms\":"); !r) return r;
    if (auto r = json::write_u64(sink, head_age_ms); !r) return r;
    if (auto r = json::write_raw(sink, ",\"dropped_since_ack\":"); !r) return r;
    if (auto r = json::write_u64(sink, dropped_since_ack); !r) return r;
    return json::write_raw(sink, "}");
  }

  friend bool operator==(const ProducerHealth&, const ProducerHealth&) = default;
};

// The class of one reply.
enum class IngestOutcome : std::uint8_t { accepted = 0, rejected = 1, retry = 2 };

// The request body: {"batch":[the item's wire form],"producer_health":{...}}, compact. Empty when the item does
// not serialise (its texts are checked UTF-8 when made, so it does).
net::http::WipingBytes write_batch_body(const QueuedItem& item, const ProducerHealth& health);

// The POST of `body` to `url` with content-type "application/json" and x-app-secret `secret` (copied into a
// wiping buffer, printed redacted wherever it is formatted). The port adds "user-agent: node" itself.
net::http::CloudRequest build_ingest_request(const net::http::RequestUrl& url, const util::secret::SecretBytes& secret,
                                             net::http::WipingBytes body);

enum class ReplyError : std::uint8_t {
  too_long,  // more than 4096 bytes
  not_json,  // not exactly one JSON value
};

// The reply body as one JSON value: at most 4096 bytes, bytes that break UTF-8 read as U+FFFD, a leading byte
// order mark skipped, white space around the value allowed.
std::expected<json::Value, ReplyError> parse_ingest_reply(std::string_view body);

// The class of a reply of `status` with `body` (none when no body was read). An acknowledgement is an object
// whose "accepted" and "rejected" (and "ignored", when present) are finite whole numbers of at least 0 and whose
// "retryable", when present, is false: with it 2xx is accepted, and 400 is rejected when nothing was accepted and
// something rejected. Every other reply is retry.
IngestOutcome classify_ingest_reply(std::uint16_t status, std::optional<std::string_view> body);

// One delivery run; answers the events it settled. The eligible ids are taken once at its start: with a file that
// was read and whose last write did not fail, only the items on disk, else every queued item. Each event's
// request and its body read are held to `token` and to the item time from now (cut to `run_deadline` when there
// is one; a run deadline that has passed ends the run). An address that is not https sends nothing. With a run
// deadline (the exit flush) every settled event also counts as settled by the flush. Writes the file through
// `context` after each settled event.
asio::awaitable<std::uint64_t> deliver(Outbox& outbox, OwnerContext& context, std::optional<rt::Instant> run_deadline,
                                       rt::CancelToken token);

}  // namespace desktop_core::analytics::outbox

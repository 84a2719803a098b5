/*
 * Sends queued events one at a time and settles each by the service's reply. deliver takes the
 * eligible ids once, then for each id copies the item and measures the queue under the state lock,
 * releases the lock for the exchange, and takes it again to remove the item. The file is written
 * before the next id is tried. The reply passes from exchange through classify_ingest_reply, and a
 * retry ends the run with the event still queued. As the queue can change while a request is out,
 * items are found by id each time and no iterator is kept.
 */
#include "core/analytics/outbox/delivery.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/reader.hpp"
#include "core/log/log.hpp"
#include "core/net/http/exchange.hpp"
#include "core/net/http/request_url.hpp"
#include "core/rt/deadline.hpp"
#include "core/util/utf8.hpp"

namespace desktop_core::analytics::outbox {

namespace {

namespace http = net::http;

// Appends to a wiping buffer; refuses nothing.
struct BytesSink {
  http::WipingBytes* out;
  bool write(std::string_view bytes) {
    out->append(bytes);
    return true;
  }
};

// Both item forms come out as double so that measure can compare them; whole milliseconds stay
// exact up to 2^53.
double timestamp_of(const QueuedItem& item) {
  if (const DesktopEvent* event = item.health_event()) return static_cast<double>(event->timestamp());
  return std::visit([](auto n) { return static_cast<double>(n); }, std::get<FunnelItem>(item.form()).timestamp);
}

std::uint64_t age_of(double now_ms, double oldest) {
  const double age = std::round(now_ms - oldest);  // halves away from zero
  // Written as a negation so that a NaN gives 0 too, as does a clock set back: now 1000 with an
  // oldest of 3000 is -2000, hence 0.
  if (!(age > 0)) return 0;
  // 2^64: the first double past the largest 64-bit value.
  if (age >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // The value is in range by now, which the cast needs: converting a double too large for the
  // integer type is undefined.
  return static_cast<std::uint64_t>(age);
}

// A finite whole number of at least 0 (1.0 counts as whole), as a double.
std::optional<double> count_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return std::nullopt;
  const std::optional<double> n = value->to_f64();
  if (!n || !std::isfinite(*n) || *n < 0 || std::trunc(*n) != *n) return std::nullopt;
  return n;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }
// A 400 is read as well because only its body tells a refused event from one to send again.
bool body_is_read(std::uint16_t status) { return is_success(status) || status == 400; }

struct Reply {
  std::uint16_t status = 0;
  std::optional<http::WipingBytes> body;
};

// The send and, for 2xx and 400, the body under the same bounds; none without an answer.
asio::awaitable<std::optional<Reply>> exchange(http::HttpPort& port, http::CloudRequest request,
                                               http::RequestBounds bounds) {
  auto answer = co_await port.send(std::move(request), std::move(bounds));
  if (!answer) co_return std::nullopt;
  Reply reply{answer->status, std::nullopt};
  if (body_is_read(reply.status)) {
    auto body = co_await http::read_body(std::move(*answer), kReplyCap);
    // A body that fails to arrive or passes the cap leaves the status alone, which
    // classify_ingest_reply takes as a retry.
    if (body) reply.body = std::move(*body);
  }
  co_return reply;
}

std::vector<std::string> eligible_ids(Outbox& outbox) {
  // The lock is held only while the ids are copied; the run then works from this list, so an event
  // queued later waits for another run.
  StateLock state = outbox.lock_state();
  // Nothing is sent before it is on disk, while the file can be written at all.
  const bool only_persisted = outbox.file() && state->file_state == FileState::ready && !state->last_write_failed;
  std::vector<std::string> ids;
  ids.reserve(state->document.queue.size());
  for (const QueuedItem& item : state->document.queue) {
    // After a failed write, or without a usable file, waiting for an item to reach the disk could
    // hold it back for good, so every item qualifies.
    if (!only_persisted || state->persisted_ids.contains(item.id())) ids.push_back(item.id());
  }
  return ids;
}

}  // namespace

ProducerHealth ProducerHealth::measure(const OutboxDocument& document, std::string_view id, std::uint64_t now_ms) {
  ProducerHealth health;
  std::optional<double> oldest;
  for (const QueuedItem& item : document.queue) {
    if (item.id() == id) continue;
    ++health.queue_depth;
    const double at = timestamp_of(item);
    // A NaN kept as the oldest would win against every later timestamp, since comparisons with it
    // are false. Items with such times still count in the depth.
    if (std::isfinite(at) && (!oldest || at < *oldest)) oldest = at;
  }
  if (oldest) health.head_age_ms = age_of(static_cast<double>(now_ms), *oldest);
  health.dropped_since_ack = document.dropped_since_ack;
  return health;
}

http::WipingBytes write_batch_body(const QueuedItem& item, const ProducerHealth& health) {
  http::WipingBytes body;
  body.reserve(1280);
  BytesSink sink{&body};
  const bool written = json::write_raw(sink, "{\"batch\":[") && item.serialize(sink) &&
                       json::write_raw(sink, "],\"producer_health\":") && health.serialize(sink) &&
                       json::write_raw(sink, "}");
  // The chain stops at the first failed write, so the half-built JSON is cleared instead of being
  // returned.
  if (!written) body.wipe();
  return body;
}

http::CloudRequest build_ingest_request(const http::RequestUrl& url, const util::secret::SecretBytes& secret,
                                        http::WipingBytes body) {
  http::CloudRequest request{"POST", url, {}, std::move(body)};
  request.headers.add("content-type", "application/json");
  request.headers.add("x-app-secret", util::secret::SecretBytes(secret.bytes()));
  return request;
}

std::expected<json::Value, ReplyError> parse_ingest_reply(std::string_view body) {
  // The cap applies to the raw bytes, before the lossy step, which can lengthen the text: one bad
  // byte becomes the three bytes of U+FFFD.
  if (body.size() > kReplyCap) return std::unexpected(ReplyError::too_long);
  std::string text = util::utf8::lossy(body);
  std::string_view rest = text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  auto value = json::parse(rest);
  if (!value) return std::unexpected(ReplyError::not_json);
  return std::move(*value);
}

IngestOutcome classify_ingest_reply(std::uint16_t status, std::optional<std::string_view> body) {
  if (!body_is_read(status) || !body) return IngestOutcome::retry;
  const auto value = parse_ingest_reply(*body);
  const json::Object* reply = value ? value->if_object() : nullptr;
  if (reply == nullptr) return IngestOutcome::retry;
  const std::optional<double> accepted = count_member(*reply, "accepted");
  const std::optional<double> rejected = count_member(*reply, "rejected");
  if (!accepted || !rejected) return IngestOutcome::retry;
  if (reply->contains("ignored") && !count_member(*reply, "ignored")) return IngestOutcome::retry;
  if (const json::Value* retryable = reply->find("retryable")) {
    const bool* flag = retryable->if_bool();
    // A "retryable" that is not a boolean, such as "false" in quotes, counts as a retry just like
    // true.
    if (flag == nullptr || *flag) return IngestOutcome::retry;
  }
  // The counts do not matter for a 2xx once they are well formed: 200 with accepted 0 and rejected
  // 1 still settles the event as accepted.
  if (is_success(status)) return IngestOutcome::accepted;
  // A 400 with accepted 1 and rejected 1, or with both 0, falls through to retry.
  if (*accepted == 0 && *rejected > 0) return IngestOutcome::rejected;
  return IngestOutcome::retry;
}

asio::awaitable<std::uint64_t> deliver(Outbox& outbox, OwnerContext& context, std::optional<rt::Instant> run_deadline,
                                       rt::CancelToken token) {
  std::uint64_t settled = 0;
  // The client accepts only an https address; nothing else is ever sent to.
  const std::optional<http::RequestUrl> url = http::request_url(outbox.ingest());
  if (!url) co_return settled;
  const DeliveryParts& delivery = outbox.delivery();
  rt::Clock& clock = *outbox.runtime().clock;

  for (const std::string& id : eligible_ids(outbox)) {
    if (token.is_cancelled()) break;
    const rt::Instant now = clock.now();
    rt::Instant item_deadline = rt::saturating_add(now, delivery.item_time);
    if (run_deadline) {
      if (*run_deadline <= now) break;
      // The earlier limit wins: with an item time of 10 s and 4 s left of the run, the request
      // gets 4 s.
      item_deadline = std::min(item_deadline, *run_deadline);
    }

    // The age is measured on the wall clock, while the deadlines above use the runtime's clock.
    const std::uint64_t now_ms = outbox.wall().now_ms();
    std::optional<QueuedItem> item;
    ProducerHealth health;
    {
      StateLock state = outbox.lock_state();
      const auto& queue = state->document.queue;
      const auto found = std::find_if(queue.begin(), queue.end(), [&](const QueuedItem& q) { return q.id() == id; });
      if (found == queue.end()) continue;  // dropped for the cap, or settled meanwhile
      // A copy, because the lock ends with this block and the queue may change during the
      // exchange.
      item.emplace(*found);
      health = ProducerHealth::measure(state->document, id, now_ms);
    }

    http::CloudRequest request = build_ingest_request(*url, delivery.app_secret, write_batch_body(*item, health));
    http::RequestBounds bounds{token, item_deadline, outbox.runtime().clock};
    const std::optional<Reply> reply = co_await exchange(*delivery.http, std::move(request), std::move(bounds));
    std::optional<std::string_view> body;
    // The view points into reply, which lives until the end of this pass and so outlasts both uses
    // below.
    if (reply && reply->body) body = reply->body->view();
    const IngestOutcome outcome = reply ? classify_ingest_reply(reply->status, body) : IngestOutcome::retry;

    if (outcome == IngestOutcome::retry) {
      // A success that says nothing usable about the event is the one retry worth a line: the service answered.
      if (reply && is_success(reply->status) && body && parse_ingest_reply(*body)) {
        VQ_WARN(kLogTarget, "analytics outbox: a 2xx ingest reply without an acknowledgement; the event stays queued",
                {"status", reply->status}, {"ack", false});
      }
      // Stopping here keeps the queue's order; going on would send later events ahead of this one.
      break;
    }

    {
      StateLock state = outbox.lock_state();
      OutboxDocument& document = state->document;
      if (outcome == IngestOutcome::accepted) {
        // Only the drops this request reported are cleared. With 5 reported and 2 more during the
        // exchange, 7 - 5 leaves 2 for the next report; the min keeps the unsigned count from
        // wrapping. A rejected event clears none.
        document.dropped_since_ack -= std::min(document.dropped_since_ack, health.dropped_since_ack);
      }
      std::erase_if(document.queue, [&](const QueuedItem& q) { return q.id() == id; });
      // Raised under the same lock as the removal, so the new count and the changed queue are seen
      // together.
      state->change = saturating_add(state->change, 1);
    }
    ++settled;
    if (run_deadline) outbox.add_settled_by_flush(1);
    // Runs after the lock's block has closed, and before the next send, so that the file does not
    // go on listing settled events while further requests are made.
    co_await finish_write(outbox, context);
  }
  co_return settled;
}

}  // namespace desktop_core::analytics::outbox

/*
 * Holds a call to its token and deadline, and drains an answer's body under the same limits. Both
 * the race around a piece of work and the single body read go through check_bounds once more after
 * completion, so a late success still counts as a failure. Whole reads and chunked reads share
 * that single read; the flags kept in the answer stop a whole read from following a chunked one
 * and let a finished or failed stream repeat its outcome.
 */
#include "core/net/http/exchange.hpp"

#include "core/net/push_capped.hpp"
#include "core/rt/select.hpp"
#include "core/util/service.hpp"

namespace desktop_core::net::http {

std::string_view display(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::timeout: return "timeout";
    case HttpFailure::cancelled: return "cancelled";
    case HttpFailure::network: return "network";
    case HttpFailure::redirect: return "redirect";
    case HttpFailure::too_large: return "too_large";
  }
  // Reached only by a value outside the enumerators, as each of those returns above.
  return "network";
}

std::optional<HttpFailure> check_bounds(const RequestBounds& bounds) {
  if (bounds.cancel.is_cancelled()) return HttpFailure::cancelled;
  if (bounds.clock->now() >= bounds.deadline) return HttpFailure::timeout;
  return std::nullopt;
}

namespace {

class NullHttpPort final : public HttpPort {
 public:
  asio::awaitable<std::expected<CloudAnswer, HttpFailure>> send(CloudRequest, RequestBounds) override {
    co_return std::unexpected(HttpFailure::network);
  }
};

}  // namespace

std::shared_ptr<HttpPort> HttpPort::null_object() { return util::service::shared_null<HttpPort, NullHttpPort>(); }

namespace detail {

asio::awaitable<Bounded> race_bounds(const RequestBounds& bounds, asio::awaitable<void> work) {
  // The winner's index follows the argument order: 0 the token, 1 the deadline, 2 the work.
  // Reordering the arguments means changing the cases below.
  auto won = co_await rt::select_biased(bounds.cancel.cancelled(), bounds.clock->sleep_until(bounds.deadline),
                                        std::move(work));
  switch (won.index()) {
    case 0: co_return Bounded::cancelled;
    case 1: co_return Bounded::timeout;
    default: break;
  }
  // Work that wins the race may still have finished after the deadline or alongside a
  // cancellation; without this second look it would count as done.
  const std::optional<HttpFailure> after = check_bounds(bounds);
  if (after == HttpFailure::cancelled) co_return Bounded::cancelled;
  if (after == HttpFailure::timeout) co_return Bounded::timeout;
  co_return Bounded::done;
}

}  // namespace detail

namespace {

// One read of the body, with the bounds checked again after it: the token, then the deadline, then the read.
asio::awaitable<std::expected<BodyChunk, HttpFailure>> bounded_read(CloudAnswer& answer) {
  // Without a stream the body counts as empty and already ended, so a whole read returns an empty
  // buffer.
  if (!answer.body) co_return BodyChunk{{}, true};
  auto read = co_await answer.body->read();
  if (const auto failure = check_bounds(answer.bounds)) co_return std::unexpected(*failure);
  co_return read;
}

// The checks both whole reads make before their first read: the bounds, then the announced length.
std::optional<HttpFailure> before_whole_read(const CloudAnswer& answer, std::size_t cap) {
  if (const auto failure = check_bounds(answer.bounds)) return failure;
  const std::optional<std::uint64_t> announced = answer.body ? answer.body->content_length() : std::nullopt;
  // A length equal to the cap passes: with a cap of 10, 10 goes on and 11 is refused. Without an
  // announced length, only the checks on each chunk hold the cap.
  if (announced && *announced > cap) return HttpFailure::too_large;
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<WipingBytes, HttpFailure>> read_body(CloudAnswer answer, std::size_t cap) {
  if (const auto refused = before_whole_read(answer, cap)) co_return std::unexpected(*refused);
  // Chunks already handed out are gone from the stream, so a whole read now would return only the
  // tail as if it were everything.
  if (answer.streamed) co_return std::unexpected(HttpFailure::network);
  WipingBytes buffer;
  for (;;) {
    auto step = co_await bounded_read(answer);
    if (!step) co_return std::unexpected(step.error());
    if (step->end) co_return std::move(buffer);
    if (!net::http::push_capped(buffer, step->bytes, cap)) co_return std::unexpected(HttpFailure::too_large);
  }
}

asio::awaitable<std::expected<WipingBytes, HttpFailure>> read_secret_body(CloudAnswer answer, std::size_t cap) {
  if (const auto refused = before_whole_read(answer, cap)) co_return std::unexpected(*refused);
  WipingBytes buffer;
  buffer.reserve(cap);
  if (answer.streamed) co_return std::unexpected(HttpFailure::network);
  for (;;) {
    auto step = co_await bounded_read(answer);
    // On a failure the buffer goes back wiped, as every release of it does.
    if (!step) co_return std::unexpected(step.error());
    if (step->end) co_return std::move(buffer);
    // The buffer never exceeds the cap, so the subtraction cannot wrap. With a cap of 10 and 8
    // bytes held, a chunk of 2 fits and one of 3 is refused before anything is appended.
    if (step->bytes.size() > cap - buffer.size()) co_return std::unexpected(HttpFailure::too_large);
    buffer.append(step->bytes);
  }
}

asio::awaitable<std::expected<BodyChunk, HttpFailure>> next_chunk(CloudAnswer& answer) {
  // Set before anything can fail, so even a failed first call bars later whole reads.
  answer.streamed = true;
  if (answer.end == CloudAnswer::End::finished) co_return BodyChunk{{}, true};
  if (answer.end == CloudAnswer::End::failed) co_return std::unexpected(answer.failure);
  auto step = co_await bounded_read(answer);
  if (!step) {
    answer.end = CloudAnswer::End::failed;
    answer.failure = step.error();
  } else if (step->end) {
    answer.end = CloudAnswer::End::finished;
  }
  co_return step;
}

}  // namespace desktop_core::net::http

/*
 * Plays scripted HTTP outcomes to a client and records what it sent. A send checks its bounds,
 * logs the request, takes the front outcome from the queue and turns it into a failure or an
 * answer whose body replays its steps, one for each read. The queue, the log and the read counter
 * sit in one shared block under a mutex, so a test can script and inspect while sends run.
 */
#include "tests/support/fake_http.hpp"

#include <deque>

#include "core/net/http/exchange.hpp"

namespace vq_test {

namespace http = desktop_core::net::http;
namespace rt = desktop_core::rt;

struct FakeHttpPort::Shared {
  mutable std::mutex lock;
  std::deque<FakeOutcome> outcomes;
  std::vector<Call> calls;
  // Held by its own shared pointer, so a body can go on counting after the port is gone.
  std::shared_ptr<std::atomic<std::size_t>> reads = std::make_shared<std::atomic<std::size_t>>(0);
};

namespace {

class FakeBody final : public http::BodyStream {
 public:
  FakeBody(FakeAnswer answer, http::RequestBounds bounds, std::shared_ptr<std::atomic<std::size_t>> reads)
      : answer_(std::move(answer)), bounds_(std::move(bounds)), reads_(std::move(reads)) {}

  std::optional<std::uint64_t> content_length() const override { return answer_.content_length; }

  boost::asio::awaitable<std::expected<http::BodyChunk, http::HttpFailure>> read() override {
    if (reads_) ++*reads_;
    // Past the last step each further read reports the end again.
    if (next_ >= answer_.body.size()) co_return http::BodyChunk{{}, true};
    // The step is used up before it is played, so a read after a failure goes on with the next
    // step.
    const FakeBodyStep& step = answer_.body[next_++];
    switch (step.kind) {
      case FakeBodyStep::Kind::bytes: {
        // The chunk is a view into this body's own step, not a copy, and is valid only while the
        // body lives.
        const auto* data = reinterpret_cast<const std::uint8_t*>(step.bytes.data());
        co_return http::BodyChunk{std::span<const std::uint8_t>(data, step.bytes.size()), false};
      }
      case FakeBodyStep::Kind::failure: co_return std::unexpected(step.failure);
      case FakeBodyStep::Kind::hold: break;
    }
    // Only the bounds end a hold.
    auto forever = never();
    // The inner wait is on a token nobody cancels, so the result is the error of the bounds that
    // ended it. A value is not expected and would be mapped to network.
    auto held = co_await http::run_request(bounds_, std::move(forever));
    co_return std::unexpected(held ? http::HttpFailure::network : held.error());
  }

 private:
  static boost::asio::awaitable<std::expected<int, int>> never() {
    const rt::CancelToken unused;
    co_await unused.cancelled();
    co_return 0;
  }

  FakeAnswer answer_;
  http::RequestBounds bounds_;
  std::shared_ptr<std::atomic<std::size_t>> reads_;
  std::size_t next_ = 0;
};

}  // namespace

http::CloudAnswer fake_answer(FakeAnswer answer, http::RequestBounds bounds, std::shared_ptr<std::atomic<std::size_t>> reads) {
  http::CloudAnswer out;
  out.status = answer.status;
  for (const auto& [name, value] : answer.headers) out.headers.add(name, value);
  // Copied here because the body takes the bounds by move on the next line; the status and headers
  // are likewise read before the answer is moved.
  out.bounds = bounds;
  out.body = std::make_unique<FakeBody>(std::move(answer), std::move(bounds), std::move(reads));
  return out;
}

FakeHttpPort::FakeHttpPort() : shared_(std::make_shared<Shared>()) {}

void FakeHttpPort::script(FakeOutcome outcome) {
  std::lock_guard guard(shared_->lock);
  shared_->outcomes.push_back(std::move(outcome));
}

std::vector<FakeHttpPort::Call> FakeHttpPort::calls() const {
  std::lock_guard guard(shared_->lock);
  return shared_->calls;
}

std::size_t FakeHttpPort::reads() const {
  std::lock_guard guard(shared_->lock);
  return *shared_->reads;
}

boost::asio::awaitable<std::expected<http::CloudAnswer, http::HttpFailure>> FakeHttpPort::send(
    http::CloudRequest request, http::RequestBounds bounds) {
  // A send refused for its bounds is not logged and leaves the queued outcome for the next one.
  if (const auto bounded = http::check_bounds(bounds)) co_return std::unexpected(*bounded);
  FakeOutcome outcome = http::HttpFailure::network;
  std::shared_ptr<std::atomic<std::size_t>> reads;
  {
    // The lock covers only the copying and the pop, and is released before the answer is built.
    std::lock_guard guard(shared_->lock);
    Call call{request.method, request.url, {}, std::nullopt, bounds.deadline};
    for (const http::Header& h : request.headers.entries()) call.headers.emplace_back(h.name, std::string(h.value.view()));
    if (request.body) call.body = std::string(request.body->view());
    shared_->calls.push_back(std::move(call));
    if (!shared_->outcomes.empty()) {
      outcome = std::move(shared_->outcomes.front());
      shared_->outcomes.pop_front();
    }
    reads = shared_->reads;
  }
  if (auto* failure = std::get_if<http::HttpFailure>(&outcome)) co_return std::unexpected(*failure);
  FakeAnswer& answer = std::get<FakeAnswer>(outcome);
  // The outcome is used up and the call logged even so: a scripted 302 shows in calls() but
  // reaches the client as a failure without headers or body.
  if (answer.status >= 300 && answer.status <= 399) co_return std::unexpected(http::HttpFailure::redirect);
  co_return fake_answer(std::move(answer), std::move(bounds), std::move(reads));
}

}  // namespace vq_test

#pragma once

// A fake HTTP port for the tests of the port's users: scripted outcomes in order, a log of what was sent. It keeps
// the port's contract where a user could lean on it: the bounds checked before anything is sent, 3xx answered
// `redirect`, body reads held to the bounds.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/net/http/port.hpp"

namespace vq_test {

// One read of a fake body: bytes, a failure, or a wait that only the bounds end (their token or deadline).
struct FakeBodyStep {
  enum class Kind : std::uint8_t { bytes, failure, hold };
  Kind kind = Kind::bytes;
  std::string bytes;
  desktop_core::net::http::HttpFailure failure = desktop_core::net::http::HttpFailure::network;

  static FakeBodyStep data(std::string b) { return {Kind::bytes, std::move(b)}; }
  static FakeBodyStep fail(desktop_core::net::http::HttpFailure f) { return {Kind::failure, {}, f}; }
  static FakeBodyStep hold() { return {Kind::hold, {}}; }
};

struct FakeAnswer {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<FakeBodyStep> body;  // the end follows the last step
  std::optional<std::uint64_t> content_length;
};

using FakeOutcome = std::variant<FakeAnswer, desktop_core::net::http::HttpFailure>;

class FakeHttpPort final : public desktop_core::net::http::HttpPort {
 public:
  struct Call {
    std::string method;
    desktop_core::net::http::RequestUrl url;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::optional<std::string> body;
    desktop_core::rt::Instant deadline;
  };

  FakeHttpPort();

  // Queues the outcome of the next send that goes out; a send with nothing queued answers network.
  void script(FakeOutcome outcome);
  std::vector<Call> calls() const;
  // Body reads made so far, over every answer.
  std::size_t reads() const;

  boost::asio::awaitable<std::expected<desktop_core::net::http::CloudAnswer, desktop_core::net::http::HttpFailure>>
  send(desktop_core::net::http::CloudRequest request, desktop_core::net::http::RequestBounds bounds) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// An answer with a scripted body, for tests of the body reads themselves.
desktop_core::net::http::CloudAnswer fake_answer(FakeAnswer answer, desktop_core::net::http::RequestBounds bounds,
                                                    std::shared_ptr<std::atomic<std::size_t>> reads = nullptr);

}  // namespace vq_test

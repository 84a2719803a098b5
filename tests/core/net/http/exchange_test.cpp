/*
 * Checks request bounds, chunked reading and the content-encoding test without a network. The
 * fixture spawns each coroutine on its own io_context, drains that context on the test thread and
 * then takes the result from the handle. Deadlines are measured on a virtual clock that no test
 * here advances, so a deadline passes only where a case sets it to the current time. Body reads
 * come from scripted steps, and a shared counter shows how many of them were made.
 */
#include "core/net/http/exchange.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/rt/spawn.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/io_drive.hpp"

namespace {

namespace asio = boost::asio;
namespace http = desktop_core::net::http;
namespace rt = desktop_core::rt;
using http::HttpFailure;
using namespace std::chrono_literals;

struct Exchange : testing::Test {
  // An outcome that is missing and one that holds no value both become nullopt, so callers must
  // test the result before they dereference it.
  template <class T>
  std::optional<T> run(asio::awaitable<T> task) {
    auto handle = rt::spawn(io.get_executor(), std::move(task), {"tests::http", "the task panicked"});
    vq_test::drain(io);
    auto outcome = handle.take();
    if (!outcome || !outcome->has_value()) return std::nullopt;
    return std::move(**outcome);
  }

  http::RequestBounds bounds() { return {rt::CancelToken(), clock->now() + 5s, clock}; }

  asio::io_context io;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
};

// The error type is a plain string, not HttpFailure, so the failed row shows that run_request
// turns the work's own error into network.
asio::awaitable<std::expected<int, std::string>> ready(int value) { co_return value; }
asio::awaitable<std::expected<int, std::string>> failing() { co_return std::unexpected(std::string("refused")); }

TEST_F(Exchange, TheTokenWinsOverTheDeadlineAndTheDeadlineOverReadyWork) {
  struct Case {
    std::string name;
    bool fired;
    bool passed;
    bool fails;
    std::expected<int, HttpFailure> expected;
  };
  const Case cases[] = {
      {"ready work", false, false, false, 7},
      {"failed work", false, false, true, std::unexpected(HttpFailure::network)},
      {"passed deadline", false, true, false, std::unexpected(HttpFailure::timeout)},
      {"fired token", true, false, false, std::unexpected(HttpFailure::cancelled)},
      {"both", true, true, false, std::unexpected(HttpFailure::cancelled)},
  };
  for (const Case& c : cases) {
    http::RequestBounds b = bounds();
    if (c.fired) b.cancel.cancel();
    // A deadline equal to the current time already counts as passed.
    if (c.passed) b.deadline = clock->now();
    // Bounds and flag go in as parameters because those are copied into the coroutine frame, while
    // captures would live only as long as the closure.
    auto got = run([](http::RequestBounds b, bool fails) -> asio::awaitable<std::expected<int, HttpFailure>> {
      auto work = fails ? failing() : ready(7);
      co_return co_await http::run_request(b, std::move(work));
    }(b, c.fails));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST_F(Exchange, NextChunkRepeatsItsEndOrFailureWithoutReadingAgain) {
  for (const bool fails : {false, true}) {
    auto reads = std::make_shared<std::atomic<std::size_t>>(0);
    vq_test::FakeAnswer scripted;
    scripted.body = {vq_test::FakeBodyStep::data("abc")};
    if (fails) scripted.body.push_back(vq_test::FakeBodyStep::fail(HttpFailure::network));
    auto answer = std::make_shared<http::CloudAnswer>(vq_test::fake_answer(scripted, bounds(), reads));
    std::vector<std::string> steps;
    // Four calls make two reads: the first gives abc, the second the end or the failure, and the
    // last two repeat that from the answer's state.
    for (int i = 0; i < 4; ++i) {
      auto step = run([](std::shared_ptr<http::CloudAnswer> a) -> asio::awaitable<std::string> {
        auto got = co_await http::next_chunk(*a);
        if (!got) co_return std::string(http::display(got.error()));
        if (got->end) co_return std::string("end");
        co_return std::string(reinterpret_cast<const char*>(got->bytes.data()), got->bytes.size());
      }(answer));
      steps.push_back(step.value_or("?"));
    }
    const std::string last = fails ? "network" : "end";
    EXPECT_EQ(steps, (std::vector<std::string>{"abc", last, last, last}));
    EXPECT_EQ(reads->load(), 2u) << "the end or the failure is read once";
    EXPECT_EQ(answer->end, fails ? http::CloudAnswer::End::failed : http::CloudAnswer::End::finished);
  }
}

TEST(HasUnsupportedEncoding, AnyPartButIdentityIsAnEncoding) {
  struct Case {
    std::vector<std::string> values;
    bool encoded;
  };
  // Values are split at commas, trimmed and compared without case. The fourth row gives identity,
  // an empty part and identity, so it is not encoded; one other part among several is enough for
  // true.
  const Case cases[] = {
      {{}, false},
      {{"identity"}, false},
      {{"IDENTITY"}, false},
      {{" identity ,\t, identity\r\n"}, false},
      {{""}, false},
      {{",,"}, false},
      {{"gzip"}, true},
      {{"identity, br"}, true},
      {{"identity", "gzip"}, true},
      {{"\fidentity\f", "x"}, true},
      {{"identityx"}, true},
  };
  for (const Case& c : cases) {
    http::HeaderMap headers;
    headers.add("Content-Type", "text/plain");
    for (const std::string& v : c.values) headers.add("Content-Encoding", v);
    EXPECT_EQ(http::has_unsupported_encoding(headers), c.encoded) << testing::PrintToString(c.values);
  }
}

}  // namespace

/*
 * Checks in which order a relay dial tries its addresses and when it starts them, with no network
 * and no real waiting. The timing tests put a FakeNet behind connect_staggered: its connector
 * notes the start of an attempt, then waits on a virtual clock as its script says. run() spawns
 * the dial and alternates between draining the io_context and moving the clock to the next wake,
 * so start times can be compared exactly.
 */
#include "core/bridge/relay/dial/attempts.hpp"

#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/rt/spawn.hpp"
#include "tests/support/io_drive.hpp"

namespace {

namespace asio = boost::asio;
namespace dial = desktop_core::bridge::relay::dial;
namespace rt = desktop_core::rt;
using dial::Address;
using dial::Family;
using namespace std::chrono_literals;

std::vector<Address> addresses(Family family, int count, int from = 1) {
  std::vector<Address> out;
  for (int i = from; i < from + count; ++i)
    out.push_back({(family == Family::v6 ? "v6-" : "v4-") + std::to_string(i), family});
  return out;
}

std::vector<std::string> ips(const std::vector<Address>& list) {
  std::vector<std::string> out;
  for (const Address& a : list) out.push_back(a.ip);
  return out;
}

// The family of the first resolved address leads, then the families alternate, with four addresses
// at most. When one family runs out the other fills the remaining places: one IPv4 and three IPv6
// give v4-1, v6-1, v6-2, v6-3.
TEST(RelayAttemptOrder, FamiliesInTurnFourInAll) {
  auto six_and_six = addresses(Family::v6, 6);
  const auto v4 = addresses(Family::v4, 6);
  six_and_six.insert(six_and_six.end(), v4.begin(), v4.end());
  auto v4_first = addresses(Family::v4, 1);
  const auto v6 = addresses(Family::v6, 3);
  v4_first.insert(v4_first.end(), v6.begin(), v6.end());
  struct Case {
    const char* name;
    std::vector<Address> resolved;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"six of each, IPv6 first", six_and_six, {"v6-1", "v4-1", "v6-2", "v4-2"}},
      {"five IPv4", addresses(Family::v4, 5), {"v4-1", "v4-2", "v4-3", "v4-4"}},
      {"one IPv4 then IPv6", v4_first, {"v4-1", "v6-1", "v6-2", "v6-3"}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ips(dial::attempt_order(c.resolved)), c.order) << c.name;
}

// A connector whose attempts end on the virtual clock as scripted: connect or fail after a delay, or never.
struct Script {
  // Counted from the start of this attempt, not of the dial: an attempt started at 250 ms with 100
  // ms here ends at 350 ms.
  std::chrono::milliseconds after;
  bool connects;
};

struct FakeNet {
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::map<std::string, Script> scripts;  // missing: never answers
  std::vector<std::pair<std::string, rt::Duration>> started;  // address and start time since the dial began
  // Read from the clock above, so it has to stay declared after it.
  rt::Instant began = clock->now();

  dial::Connector<std::string> connector() {
    // The coroutine works through this, so the FakeNet must outlive the dial that uses the
    // connector.
    return [this](const Address& address) -> asio::awaitable<std::optional<std::string>> {
      // Noted before the first wait, so that attempts which stay silent are listed too.
      started.emplace_back(address.ip, clock->now() - began);
      const auto script = scripts.find(address.ip);
      if (script == scripts.end()) {
        co_await clock->sleep_until(rt::kNever);
        co_return std::nullopt;
      }
      const auto waited = co_await clock->sleep_for(script->second.after);
      if (waited != rt::WaitStatus::ready || !script->second.connects) co_return std::nullopt;
      co_return address.ip;
    };
  }
};

struct Outcome {
  std::optional<std::string> winner;
  std::vector<std::pair<std::string, rt::Duration>> started;
};

Outcome run(FakeNet& net, std::vector<Address> order) {
  asio::io_context io;
  auto task = dial::connect_staggered<std::string>(*net.clock, std::move(order), net.connector());
  auto handle = rt::spawn(io.get_executor(), std::move(task), {"test", "attempts"});
  // The limit of 100 steps turns a dial that never settles into a failed expectation instead of an
  // endless loop.
  for (int step = 0; step < 100 && !handle.finished(); ++step) {
    vq_test::drain(io);
    if (handle.finished()) break;
    const auto next = net.clock->next_wake();
    // With only endless sleepers left, no move of the clock could bring the dial further.
    if (!next || *next == rt::kNever) break;
    net.clock->advance_to(*next);
  }
  vq_test::drain(io);
  Outcome out{std::nullopt, net.started};
  if (handle.finished()) {
    auto result = handle.take();
    // Two layers are opened here: whether the task gave a result at all, and whether that result
    // names a connected address.
    if (result && *result) out.winner = **result;
  }
  return out;
}

TEST(RelayConnectAttempts, StaggerAndFailover) {
  using Started = std::vector<std::pair<std::string, rt::Duration>>;
  struct Case {
    const char* name;
    std::map<std::string, Script> scripts;
    std::optional<std::string> winner;
    Started started;
  };
  // The third case in numbers: a2 starts at 250 ms and would connect at 650 ms. The failure of a1
  // at 300 ms brings no early start, so a3 waits until 500 ms, and a2 wins before a4 is due at 750
  // ms.
  const Case cases[] = {
      {"first silent: the second 250 ms later wins",
       {{"a2", {100ms, true}}},
       "a2",
       {{"a1", 0ms}, {"a2", 250ms}}},
      {"first refused at 10 ms: the second at once",
       {{"a1", {10ms, false}}, {"a2", {5ms, true}}},
       "a2",
       {{"a1", 0ms}, {"a2", 10ms}}},
      {"an older attempt failing starts nothing",
       {{"a1", {300ms, false}}, {"a2", {400ms, true}}},
       "a2",
       {{"a1", 0ms}, {"a2", 250ms}, {"a3", 500ms}}},
      {"the earlier attempt may still win",
       {{"a1", {260ms, true}}},
       "a1",
       {{"a1", 0ms}, {"a2", 250ms}}},
      {"all refused: none",
       {{"a1", {1ms, false}}, {"a2", {1ms, false}}, {"a3", {1ms, false}}, {"a4", {1ms, false}}},
       std::nullopt,
       {{"a1", 0ms}, {"a2", 1ms}, {"a3", 2ms}, {"a4", 3ms}}},
  };
  for (const Case& c : cases) {
    FakeNet net;
    net.scripts = c.scripts;
    std::vector<Address> order;
    // Four addresses are offered in each case; those the case gives no script stay silent.
    for (int i = 1; i <= 4; ++i) order.push_back({"a" + std::to_string(i), Family::v4});
    const Outcome out = run(net, order);
    EXPECT_EQ(out.winner, c.winner) << c.name;
    EXPECT_EQ(out.started, c.started) << c.name;
  }
}

}  // namespace

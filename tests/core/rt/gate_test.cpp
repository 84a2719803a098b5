// The watched gate, task count, start mark and one-time code: what each operation answers, what it leaves and
// whether it woke the waiters.

#include "core/rt/gate.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>


namespace {

namespace rt = desktop_core::rt;
using namespace std::chrono_literals;

// The saturating rows start from this count, where one more entry has to leave it as it is.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// What one row did: the answers of its operations in order ("1" true, "0" false), how many changes were published
// from its first operation on, and the value it left.
struct Row {
  std::string answers;
  std::uint64_t published = 0;
  std::string value;
  // Lets EXPECT_EQ compare a whole row at once, so a wrong answer, publish count or final value
  // each fails it.
  friend bool operator==(const Row&, const Row&) = default;
};

std::string text(const rt::GateValue& v) { return std::to_string(v.count) + (v.closed ? " closed" : " open"); }
char bit(bool answer) { return answer ? '1' : '0'; }

// Runs `steps` on a gate first brought to `start`; the changes are counted from there.
Row on_gate(rt::GateValue start, const std::function<std::string(const rt::InFlightGate&)>& steps) {
  // A const gate can still be entered, left and closed, which is why the steps can take it by
  // const reference.
  const rt::InFlightGate gate;
  gate.sender().send(start);
  // Subscribed after the start value is sent, so that send is not counted; an earlier subscription
  // would add one to every row.
  auto seen = gate.subscribe();
  // Braced initialisers run left to right, so the steps are done before text() reads the value
  // they left.
  Row row{steps(gate), 0, text(gate.value())};
  // Nothing marks a change as seen on this receiver, so the difference is the number of publishes
  // since the subscription. Two close() calls give 2, although the second one leaves the value as
  // it was.
  row.published = seen.version() - seen.seen_version();
  return row;
}

TEST(WatchedGates, EachOperationAnswersLeavesAndPublishesAsItsKindSays) {
  const rt::GateValue open{0, false};
  const rt::GateValue closed{0, true};
  const struct {
    const char* what;
    std::function<Row()> run;
    Row expected;
  } rows[] = {
      {"try_enter on an open gate",
       [&] { return on_gate(open, [](auto& g) { return std::string{bit(g.try_enter())}; }); },
       {"1", 1, "1 open"}},
      {"try_enter on a closed gate",
       [&] { return on_gate(closed, [](auto& g) { return std::string{bit(g.try_enter())}; }); },
       {"0", 0, "0 closed"}},
      {"try_enter_saturating on a closed gate",
       [&] { return on_gate(closed, [](auto& g) { return std::string{bit(g.try_enter_saturating())}; }); },
       {"0", 0, "0 closed"}},
      {"enter on a closed gate still counts",
       [&] { return on_gate(closed, [](auto& g) { g.enter(); return std::string(); }); }, {"", 1, "1 closed"}},
      {"leave at 0 stays 0 and publishes",
       [&] { return on_gate(open, [](auto& g) { g.leave(); return std::string(); }); }, {"", 1, "0 open"}},
      {"try_enter_saturating at the largest count keeps it",
       [&] { return on_gate({kMax, false}, [](auto& g) { return std::string{bit(g.try_enter_saturating())}; }); },
       {"1", 1, std::to_string(kMax) + " open"}},
      {"enter_saturating at the largest count keeps it",
       [&] { return on_gate({kMax, true}, [](auto& g) { g.enter_saturating(); return std::string(); }); },
       {"", 1, std::to_string(kMax) + " closed"}},
      {"close twice publishes twice",
       [&] { return on_gate({2, false}, [](auto& g) { g.close(); g.close(); return std::string(); }); },
       {"", 2, "2 closed"}},
      {"close_once twice is true once and publishes once",
       [&] {
         // The braces fix the order of the two calls, so "10" means that the first close_once
         // answered true and the second false.
         return on_gate(open, [](auto& g) { return std::string{bit(g.close_once()), bit(g.close_once())}; });
       },
       {"10", 1, "0 closed"}},
      {"task count: leave at 0 stays 0 and publishes",
       [] {
         const rt::TaskCount count;
         auto seen = count.subscribe();
         count.enter();
         count.leave();
         // The count went from 0 to 1 and back to 0; this extra leave keeps it at 0 instead of
         // wrapping, yet still publishes, which makes the third change.
         count.leave();
         return Row{"", seen.version() - seen.seen_version(), std::to_string(count.value())};
       },
       {"", 3, "0"}},
      {"set_code_once 3 then 5 keeps 3",
       [] {
         const rt::OneTimeCode code;
         auto seen = code.subscribe();
         // The first call stores 3 and answers true. The second finds a code already set, so it
         // answers false, publishes nothing and leaves the 3.
         const std::string answers{bit(code.set_code_once(3)), bit(code.set_code_once(5))};
         return Row{answers, seen.version() - seen.seen_version(), std::to_string(code.value())};
       },
       {"10", 1, "3"}},
      {"set_first_code sets the marker only with the code it stores",
       [] {
         const rt::OneTimeCode code;
         auto seen = code.subscribe();
         bool first = false;
         bool later = false;
         const std::string answers{bit(code.set_first_code(4, true, first)), bit(code.set_first_code(6, true, later))};
         // The flags are read in a statement after the calls that write them. The answers give
         // "10", then first is true and later still false, which adds another "10".
         return Row{answers + bit(first) + bit(later), seen.version() - seen.seen_version(),
                    std::to_string(code.value())};
       },
       {"1010", 1, "4"}},
      {"mark_started twice keeps the first instant",
       [] {
         rt::VirtualClock clock;
         const rt::StartMark mark;
         auto seen = mark.subscribe();
         const rt::Instant first = clock.now();
         const bool marked = mark.mark_started(clock);
         // The clock has to move between the two marks: at the same instant, a second mark that
         // overwrote the first would go unnoticed.
         clock.advance(5s);
         const bool again = mark.mark_started(clock);
         return Row{std::string{bit(marked), bit(again)}, seen.version() - seen.seen_version(),
                    mark.value() == first ? "first" : "moved"};
       },
       {"10", 1, "first"}},
  };
  // A failed EXPECT_EQ does not end the loop, so the remaining rows still run and row.what names
  // the one that failed.
  for (const auto& row : rows) EXPECT_EQ(row.run(), row.expected) << row.what;
}

}  // namespace

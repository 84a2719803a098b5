// Which temporaries may share a full expression with a co_await (the rule in core/rt/wait.hpp). Each case counts
// the constructions and destructions of a value that lives in the awaited call's argument.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/rt/spawn.hpp"
#include "tests/support/io_drive.hpp"

namespace rt = desktop_core::rt;
namespace asio = boost::asio;

namespace {

const rt::PanicNote kNote{"tests::rt", "test task panicked"};

struct Ledger {
  int made = 0;
  int destroyed = 0;
};

// A class with constructors and a destructor, as a token or a shared pointer is.
class Counted {
 public:
  explicit Counted(Ledger& ledger) : ledger_(&ledger) { ++ledger_->made; }
  Counted(const Counted& other) : ledger_(other.ledger_) { ++ledger_->made; }
  Counted(Counted&& other) noexcept : ledger_(other.ledger_) { ++ledger_->made; }
  Counted& operator=(const Counted&) = delete;
  ~Counted() { ++ledger_->destroyed; }
  int value() const { return 1; }

 private:
  Ledger* ledger_;
};

// An aggregate holding one, as the request bounds or a panic note do.
struct Bounds {
  Counted counted;
  int limit;
};

asio::awaitable<int> take_counted(Counted counted) { co_return counted.value(); }
asio::awaitable<int> take_bounds(Bounds bounds) { co_return bounds.counted.value() + bounds.limit; }
asio::awaitable<int> read_bounds(const Bounds& bounds) { co_return bounds.counted.value() + bounds.limit; }
asio::awaitable<int> call(std::function<int()> job) { co_return job(); }
Bounds make_bounds(Ledger& ledger) { return Bounds{Counted(ledger), 1}; }

// The ledger a default argument counts into; set by the row that leaves the argument out.
Ledger* defaults_ledger = nullptr;
asio::awaitable<int> take_defaulted(int limit, Bounds bounds = Bounds{Counted(*defaults_ledger), 0}) {
  co_return bounds.counted.value() + limit;
}

using Case = asio::awaitable<int> (*)(Ledger&);
struct Row {
  std::string_view form;
  Case body;
};

// Runs each row's coroutine to its end and answers the rows whose value was not destroyed exactly once.
std::vector<std::string_view> unbalanced(const std::vector<Row>& rows) {
  std::vector<std::string_view> found;
  for (const Row& row : rows) {
    Ledger ledger;
    {
      asio::io_context io;
      auto task = rt::spawn(io.get_executor(), row.body(ledger), kNote);
      vq_test::drain(io);
      EXPECT_TRUE(task.finished()) << row.form;
    }
    EXPECT_GT(ledger.made, 0) << row.form;
    if (ledger.made != ledger.destroyed) found.push_back(row.form);
  }
  return found;
}

TEST(AwaitTemporaries, NamedLocalsClassTemporariesAndReferenceCapturesAreDestroyedOnce) {
  const std::vector<Row> rows = {
      {"a class temporary", [](Ledger& l) -> asio::awaitable<int> { co_return co_await take_counted(Counted(l)); }},
      {"a copy of a named local",
       [](Ledger& l) -> asio::awaitable<int> {
         Counted counted(l);
         co_return co_await take_counted(counted);
       }},
      {"a named aggregate moved in",
       [](Ledger& l) -> asio::awaitable<int> {
         Bounds bounds{Counted(l), 1};
         co_return co_await take_bounds(std::move(bounds));
       }},
      {"an aggregate returned by a function",
       [](Ledger& l) -> asio::awaitable<int> { co_return co_await take_bounds(make_bounds(l)); }},
      {"a named lambda moved in",
       [](Ledger& l) -> asio::awaitable<int> {
         auto job = [counted = Counted(l)] { return counted.value(); };
         co_return co_await call(std::move(job));
       }},
      {"a lambda capturing by reference",
       [](Ledger& l) -> asio::awaitable<int> {
         Counted counted(l);
         co_return co_await call([&counted] { return counted.value(); });
       }},
  };
  EXPECT_EQ(unbalanced(rows), std::vector<std::string_view>{});
}

// Aggregate initialisation inside the full expression of a co_await: braced or parenthesised, passed by value or
// by reference, a lambda's copied captures and a default argument included. g++ 12 destroys the members twice.
TEST(AwaitTemporaries, AggregateTemporariesBesideACoAwait) {
  const std::vector<Row> rows = {
      {"a braced aggregate",
       [](Ledger& l) -> asio::awaitable<int> { co_return co_await take_bounds(Bounds{Counted(l), 1}); }},
      {"an aggregate in parentheses",
       [](Ledger& l) -> asio::awaitable<int> { co_return co_await take_bounds(Bounds(Counted(l), 1)); }},
      {"a braced aggregate bound to a reference",
       [](Ledger& l) -> asio::awaitable<int> { co_return co_await read_bounds(Bounds{Counted(l), 1}); }},
      {"a lambda copying a capture",
       [](Ledger& l) -> asio::awaitable<int> {
         Counted counted(l);
         co_return co_await call([counted] { return counted.value(); });
       }},
      {"an aggregate default argument",
       [](Ledger& l) -> asio::awaitable<int> {
         defaults_ledger = &l;
         co_return co_await take_defaulted(1);
       }},
  };
  const auto found = unbalanced(rows);
  if (found.empty()) return;
  std::string forms;
  for (std::string_view form : found) forms.append(forms.empty() ? "" : ", ").append(form);
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
  GTEST_SKIP() << "g++ 12 destroys these temporaries twice: " << forms;
#else
  ADD_FAILURE() << "this compiler destroys temporaries beside a co_await more than once: " << forms;
#endif
}

}  // namespace

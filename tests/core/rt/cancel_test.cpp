#include "core/rt/cancel.hpp"

#include <chrono>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/rt/select.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/io_drive.hpp"

namespace rt = desktop_core::rt;
namespace asio = boost::asio;

namespace {

const rt::PanicNote kNote{"tests::rt", "test task panicked"};

// root -> a -> a1, root -> b; each row cancels one token and lists which ones end up cancelled.
TEST(CancelToken, CancellingATokenCancelsItsSubtreeOnly) {
  struct Case {
    const char* cancel;
    bool root, a, a1, b;
  };
  const Case cases[] = {
      {"root", true, true, true, true},
      {"a", false, true, true, false},
      {"a1", false, false, true, false},
      {"b", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancel);
    rt::CancelToken root;
    rt::CancelToken a = root.child();
    rt::CancelToken a1 = a.child();
    rt::CancelToken b = root.child();
    const std::string which = c.cancel;
    (which == "root" ? root : which == "a" ? a : which == "a1" ? a1 : b).cancel();
    EXPECT_EQ(root.is_cancelled(), c.root);
    EXPECT_EQ(a.is_cancelled(), c.a);
    EXPECT_EQ(a1.is_cancelled(), c.a1);
    EXPECT_EQ(b.is_cancelled(), c.b);
  }
}

TEST(CancelToken, AChildOfACancelledTokenIsBornCancelledAndADroppedChildIsForgotten) {
  rt::CancelToken root;
  { rt::CancelToken gone = root.child().child(); }
  root.cancel();
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancelToken, WaitersAndCallbacksFireOnceOnTheParentsCancel) {
  asio::io_context io;
  rt::CancelToken root;
  rt::CancelToken child = root.child();
  int calls = 0;
  int dropped_calls = 0;
  auto registration = child.on_cancel([&] { ++calls; });
  {
    auto dropped = child.on_cancel([&] { ++dropped_calls; });
  }
  auto waiter = rt::spawn(io.get_executor(), child.cancelled(), kNote);
  vq_test::drain(io);
  EXPECT_FALSE(waiter.finished());

  root.cancel();
  root.cancel();
  vq_test::drain(io);
  auto outcome = waiter.take();
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(**outcome, rt::WaitStatus::ready);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped_calls, 0);

  int late = 0;
  auto after = child.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// cut() reaches a real Asio timer through its cancellation slot: the hour-long wait ends at the cancel.
TEST(CancelToken, CutEndsAnAsioTimerWaitWhenTheTokenIsCancelled) {
  asio::io_context io;
  rt::CancelToken token;
  std::optional<boost::system::error_code> timer_result;
  auto task = rt::spawn(
      io.get_executor(),
      [](rt::CancelToken token, std::optional<boost::system::error_code>& timer_result) -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        auto wait = [](asio::steady_timer& timer,
                       std::optional<boost::system::error_code>& out) -> asio::awaitable<void> {
          auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          out = error;
        };
        auto result = co_await rt::cut(token, wait(timer, timer_result));
        co_return result.has_value();
      }(token, timer_result),
      kNote);
  vq_test::drain(io);
  EXPECT_FALSE(task.finished());
  token.cancel();
  vq_test::drain(io);
  auto outcome = task.take();
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_FALSE(**outcome);
  ASSERT_TRUE(timer_result.has_value());
  EXPECT_EQ(*timer_result, asio::error::operation_aborted);
}

}  // namespace

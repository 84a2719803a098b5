#pragma once

// The two forms in which bridge work runs: a link task (stopped by its transport's end token) and a service
// (stopped by the two stop signals its spawner hands in, and counted in the scope's gate). Both race their stop
// signals against the work, signals first, and catch a panic inside the work: it is logged once at ERROR and the
// task ends as if the work had finished. A stop ends the task silently; the work is then dropped where it stands
// (cut at its await), or unstarted when the stop had fired before the first step, so its own guards run.
//
// The runtime has no cooperative budget to spend before each step, so none is spent here: a busy work yields
// only at its own awaits.

#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/bridge/scope.hpp"
#include "core/log/log.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::bridge::scope {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "desktop_core::bridge::scope";

inline constexpr std::uint8_t kServiceFinished = 0;
inline constexpr std::uint8_t kServicePanicked = 1;
inline constexpr std::uint8_t kServiceNotFinished = 2;

namespace detail {

// An await cut by a cancellation surfaces as operation_aborted: the work was stopped, it did not panic.
inline bool is_abort(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

// Runs the service with a panic catch: 0 when it finished, 1 when it panicked (the payload is dropped unread),
// 2 when it was cut before it finished (its await was cancelled), which is no panic.
inline asio::awaitable<std::uint8_t> poll_service_caught(asio::awaitable<void> service) {
  std::exception_ptr error;
  try {
    co_await std::move(service);
    co_return kServiceFinished;
  } catch (...) {
    error = std::current_exception();
  }
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none || detail::is_abort(error)) co_return kServiceNotFinished;
  co_return kServicePanicked;
}

// Which branch ended a guarded piece of work.
enum class Branch : std::uint8_t {
  first_stop,   // the first stop signal fired
  second_stop,  // the second stop signal fired
  finished,     // the work ran to its end
  panicked,     // an exception escaped the work
  cut,          // the task running this was itself cut (an abort, a runtime shutdown)
};

// The one select of every guarded task and service: the first stop signal, then the second, then the work under
// its panic catch. A stop that has fired before the first step wins at once and the work is dropped unstarted;
// one that fires while the work is ready in the same turn still wins. A task with one stop signal passes it
// twice.
inline asio::awaitable<Branch> run_until_drained(asio::awaitable<void> work, rt::CancelToken first,
                                                 rt::CancelToken second) {
  if (first.is_cancelled()) co_return Branch::first_stop;
  if (second.is_cancelled()) co_return Branch::second_stop;
  asio::awaitable<rt::WaitStatus> first_wait = first.cancelled();
  asio::awaitable<rt::WaitStatus> second_wait = second.cancelled();
  asio::awaitable<std::uint8_t> caught = poll_service_caught(std::move(work));
  auto won = co_await rt::select_biased(std::move(first_wait), std::move(second_wait), std::move(caught));
  switch (won.index()) {
    case 0: co_return std::get<0>(won) == rt::WaitStatus::ready ? Branch::first_stop : Branch::cut;
    case 1: co_return std::get<1>(won) == rt::WaitStatus::ready ? Branch::second_stop : Branch::cut;
    default: break;
  }
  switch (std::get<2>(won)) {
    case kServiceFinished: co_return Branch::finished;
    case kServicePanicked: co_return Branch::panicked;
    default: co_return Branch::cut;
  }
}

// The body of one link task: ends when its transport's end token fires or the work ends. Logs ERROR "bridge task
// panicked" when the work panics.
inline asio::awaitable<void> guarded_task(asio::awaitable<void> work, rt::CancelToken end) {
  rt::CancelToken second = end;
  asio::awaitable<Branch> ran = run_until_drained(std::move(work), std::move(end), std::move(second));
  const Branch branch = co_await std::move(ran);
  if (branch == Branch::panicked) VQ_ERROR(kLogTarget, "bridge task panicked");
}

// The body of one service: ends when either stop signal fires or the work ends. Logs ERROR "bridge service task
// panicked" when the work panics. Its gate entry is left exactly once whichever way it ends, also when the task
// is dropped before its first step: the entry lives and dies with this frame.
inline asio::awaitable<void> guarded_service(asio::awaitable<void> service, rt::CancelToken stop_first,
                                             rt::CancelToken stop_second, [[maybe_unused]] GateEntry entry) {
  asio::awaitable<Branch> ran = run_until_drained(std::move(service), std::move(stop_first), std::move(stop_second));
  const Branch branch = co_await std::move(ran);
  if (branch == Branch::panicked) VQ_ERROR(kLogTarget, "bridge service task panicked");
}

}  // namespace desktop_core::bridge::scope

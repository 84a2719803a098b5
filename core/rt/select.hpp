#pragma once

// Races of awaitables. Include only where a race is written: this header brings in Asio's spawning machinery.
//
//   auto won = co_await rt::select_biased(token.cancelled(), exit_rx.ready(), clock.sleep_until(deadline));
//   switch (won.index()) { case 0: ...; case 1: ...; case 2: ...; }

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/rt/cancel.hpp"
#include "core/rt/wait.hpp"

namespace desktop_core::rt {

// The value an alternative gives: its own, std::monostate for a void one.
template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <class... T>
class BiasedSelect : public std::enable_shared_from_this<BiasedSelect<T...>> {
 public:
  static constexpr std::size_t kCount = sizeof...(T);
  using Result = std::variant<SelectValue<T>...>;
  using Slots = std::tuple<std::optional<SelectValue<T>>...>;
  using Strand = asio::strand<asio::any_io_executor>;

  using Handler = asio::any_completion_handler<void(std::exception_ptr, std::optional<Result>)>;

  explicit BiasedSelect(Strand strand) : strand_(std::move(strand)) {}

  template <class CompletionHandler>
  void start(CompletionHandler handler, std::tuple<asio::awaitable<T>...> alternatives) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    parent_executor_ = asio::get_associated_executor(handler);
    // Swapped in: this Asio version's move assignment of the type-erased handler wraps it in itself.
    Handler erased(std::move(handler));
    handler_.swap(erased);
    if (slot.is_connected()) {
      std::weak_ptr<BiasedSelect> weak = this->shared_from_this();
      slot.assign([weak](asio::cancellation_type) {
        if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->cut_all(); });
      });
    }
    launch_all(std::move(alternatives), std::index_sequence_for<T...>{});
  }

 private:
  struct Keep {
    std::shared_ptr<BiasedSelect> race;
    void operator()() const {}
  };
  struct ReleaseLater {
    std::shared_ptr<BiasedSelect> race;
    void operator()(std::exception_ptr) {
      auto strand = race->strand_;
      asio::post(strand, Keep{std::move(race)});
    }
  };

  template <std::size_t... I>
  void launch_all(std::tuple<asio::awaitable<T>...> alternatives, std::index_sequence<I...>) {
    (launch<I>(std::move(std::get<I>(alternatives))), ...);
  }

  template <std::size_t I, class U>
  void launch(asio::awaitable<U> alternative) {
    auto self = this->shared_from_this();
    // The spawn's slot refers to a signal of the race, and the spawn still touches it after its completion
    // handler ran; so the handler lets the race go only in a later turn of the strand.
    asio::co_spawn(strand_, run_one<I, U>(self, std::move(alternative)),
                   asio::bind_cancellation_slot(signals_[I].slot(), ReleaseLater{self}));
  }

  template <std::size_t I, class U>
  static asio::awaitable<void> run_one(std::shared_ptr<BiasedSelect> self, asio::awaitable<U> alternative) {
    // An alternative that starts after the race was decided or cut is not run at all.
    if (self->decided_ || self->cut_requested_) {
      self->template completed<I, SelectValue<U>>(std::nullopt, nullptr, true);
      co_return;
    }
    self->started_[I] = true;
    std::exception_ptr error;
    std::optional<SelectValue<U>> value;
    try {
      if constexpr (std::is_void_v<U>) {
        co_await std::move(alternative);
        value.emplace();
      } else {
        value.emplace(co_await std::move(alternative));
      }
    } catch (...) {
      error = std::current_exception();
    }
    // A cut alternative's state stays cancelled, which would throw in the tail of its spawn.
    co_await asio::this_coro::reset_cancellation_state();
    self->template completed<I>(std::move(value), error, false);
  }

  // On the strand.
  template <std::size_t I, class V>
  void completed(std::optional<V> value, std::exception_ptr error, bool skipped) {
    ++done_;
    ended_[I] = true;
    if (!decided_ && !skipped) {
      done_order_[I] = true;
      if (error) {
        errors_[I] = error;
      } else {
        std::get<I>(slots_) = std::move(value);
      }
      if (!decision_posted_) {
        decision_posted_ = true;
        // Decide after whatever else is already queued on the strand, so that alternatives that became ready
        // together are all seen and the preferred one wins.
        asio::post(strand_, [self = this->shared_from_this()] { self->decide(); });
      }
    }
    if (done_ == kCount && !decision_posted_) {
      decision_posted_ = true;
      decide();
      return;
    }
    maybe_finish();
  }

  void decide() {
    decided_ = true;
    choose(std::index_sequence_for<T...>{});
    cut_all();
    maybe_finish();
  }

  template <std::size_t... I>
  void choose(std::index_sequence<I...>) {
    bool chosen = false;
    auto pick = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      if (chosen || !done_order_[J]) return;
      chosen = true;
      if (auto& slot = std::get<J>(slots_)) {
        result_.emplace(std::in_place_index<J>, std::move(*slot));
      } else {
        chosen_error_ = errors_[J];
      }
    };
    (pick(std::integral_constant<std::size_t, I>{}), ...);
  }

  // Only alternatives running now are cut: a cancellation that reaches one before its start or after its end
  // would surface as an exception in its spawn. Those not started yet are skipped when they start.
  void cut_all() {
    cut_requested_ = true;
    for (std::size_t i = 0; i < kCount; ++i)
      if (started_[i] && !ended_[i]) signals_[i].emit(asio::cancellation_type::terminal);
  }

  void maybe_finish() {
    if (!decided_ || done_ != kCount || finished_) return;
    finished_ = true;
    // Cut before any alternative finished: the awaiting coroutine is being cancelled.
    if (!result_ && !chosen_error_)
      chosen_error_ = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    // The awaiting coroutine resumes on its own executor.
    asio::post(parent_executor_, Resume{std::move(handler_), chosen_error_, std::move(result_)});
  }

  // Move-only on purpose: Asio's type-erased handler would take a lambda holding it for copyable.
  struct Resume {
    Resume(Handler h, std::exception_ptr e, std::optional<Result> r)
        : handler(std::move(h)), error(std::move(e)), result(std::move(r)) {}
    Resume(Resume&&) noexcept = default;
    Resume(const Resume&) = delete;
    void operator()() { std::move(handler)(error, std::move(result)); }
    Handler handler;
    std::exception_ptr error;
    std::optional<Result> result;
  };

  Strand strand_;
  asio::any_io_executor parent_executor_;
  std::array<asio::cancellation_signal, kCount> signals_;
  std::array<bool, kCount> done_order_{};  // finished before the decision
  std::array<bool, kCount> ended_{};       // finished at all
  std::array<bool, kCount> started_{};
  bool cut_requested_ = false;
  Slots slots_;
  std::optional<Result> result_;
  std::array<std::exception_ptr, kCount> errors_;
  std::exception_ptr chosen_error_;
  std::size_t done_ = 0;
  bool decision_posted_ = false;
  bool decided_ = false;
  bool finished_ = false;
  Handler handler_;
};

struct StartRace {
  template <class CompletionHandler, class Race, class Alternatives>
  void operator()(CompletionHandler handler, std::shared_ptr<Race> race, Alternatives alternatives) const {
    race->start(std::move(handler), std::move(alternatives));
  }
};

// Not a coroutine: the race starts when the returned awaitable is awaited. use_awaitable rethrows the chosen
// alternative's exception.
template <class... T>
asio::awaitable<std::optional<typename BiasedSelect<T...>::Result>> start_race(
    std::shared_ptr<BiasedSelect<T...>> race, std::tuple<asio::awaitable<T>...> alternatives) {
  using Result = typename BiasedSelect<T...>::Result;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Result>)>(
      StartRace{}, asio::use_awaitable, std::move(race), std::move(alternatives));
}

}  // namespace detail

// Runs every alternative at once and answers the one that finished, by its index in the variant. When several
// have finished by the time the race is decided, the earliest in the argument list wins: the order of the
// arguments is the order of preference. The others are cut through their cancellation slots, and the race ends
// only after all of them have ended, so alternatives may refer to the caller's locals. An alternative that was cut
// after it had finished loses its value: race only waits that consume nothing (the runtime's ready()/wait()
// forms, timers, cancellations). An exception from the chosen alternative is rethrown. Cutting the awaiting
// coroutine cuts every alternative.
template <class... T>
asio::awaitable<std::variant<SelectValue<T>...>> select_biased(asio::awaitable<T>... alternatives) {
  static_assert(sizeof...(T) >= 1);
  using Select = detail::BiasedSelect<T...>;
  using Result = typename Select::Result;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = std::make_shared<Select>(strand);
  // Arguments go in as named locals (see core/rt/wait.hpp).
  std::tuple<asio::awaitable<T>...> alts(std::move(alternatives)...);
  std::optional<Result> result = co_await detail::start_race<T...>(std::move(race), std::move(alts));
  co_return std::move(*result);
}

// Awaits `op` unless `token` is cancelled first; then `op` is cut through its cancellation slot and the answer
// is none. When both are ready together, the cancellation wins.
template <class T>
asio::awaitable<std::optional<SelectValue<T>>> cut(const CancelToken& token, asio::awaitable<T> op) {
  auto won = co_await select_biased(token.cancelled(), std::move(op));
  if (won.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(won));
}

}  // namespace desktop_core::rt

#include "core/analytics/outbox/owner.hpp"

#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/analytics/outbox/delivery.hpp"
#include "core/analytics/outbox/wake.hpp"
#include "core/log/log.hpp"
#include "core/rt/blocking.hpp"
#include "core/store/atomic_file.hpp"

namespace desktop_core::analytics::outbox {

namespace {

asio::awaitable<void> sweep_temp_files_of(Outbox& outbox) {
  const std::filesystem::path& file = *outbox.file();
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  auto sweep = [dir = std::move(dir), name = file.filename().string(), count = outbox.count_file_job()]() mutable {
    const bool swept = store::atomic_file::sweep_temp_files(dir, name).has_value();
    count.release();
    return swept;
  };
  const auto swept = co_await rt::spawn_blocking(*outbox.runtime().blocking, std::move(sweep));
  if (!swept || !*swept) VQ_WARN(kLogTarget, "analytics outbox: the temp files of the outbox file were not swept");
}

[[noreturn]] void throw_cut() { throw boost::system::system_error(asio::error::operation_aborted); }

// The end of an ordinary pass: at once when a flush waits or the wake generation moved since `generation`, else
// at the first wake that finds it moved, or at a tick while the outbox is open.
asio::awaitable<void> wait_for_next_turn(Outbox& outbox, PassTimer& timer, std::uint64_t generation) {
  if (outbox.lock_state()->flush_request) co_return;
  for (;;) {
    if (outbox.wake_generation() != generation) co_return;
    if (outbox.closed()) {
      if (co_await outbox.wake_signal().notified() != rt::WaitStatus::ready) throw_cut();
      continue;
    }
    const WakeOrTick fired = co_await poll_wake_or_tick(outbox.wake_signal(), timer);
    if (std::holds_alternative<Ticked>(fired)) co_return;
  }
}

asio::awaitable<void> serve_flush(Outbox& outbox, OwnerContext& context, FlushRequest request) {
  context.write_warned = false;
  co_await load_outbox_file(outbox, context);
  co_await finish_write(outbox, context);
  // The waiter gave up: the request goes unanswered and its channel closes.
  if (outbox.stopped()) co_return;

  // The outbox's token is cancelled by the flush itself: the flush's delivery has a token of its own.
  const rt::Instant deadline = flush_delivery_deadline(request.deadline, outbox.runtime().clock->now());
  co_await deliver(outbox, context, deadline, rt::CancelToken());
  co_await finish_write(outbox, context);

  FlushStatus status;
  {
    StateLock state = outbox.lock_state();
    const bool written = outbox.file() && state->file_state == FileState::ready && state->written >= state->change;
    status = FlushStatus{outbox.settled_by_flush(), state->document.queue.size(), written, false};
    state->final_status = status;
  }
  static_cast<void>(request.reply.send(status));  // a waiter that is gone is no matter
}

}  // namespace

rt::Instant flush_delivery_deadline(rt::Instant flush_deadline, rt::Instant now) {
  if (flush_deadline <= now) return flush_deadline;
  rt::Duration::rep left = 0;
  if (__builtin_sub_overflow(flush_deadline.time_since_epoch().count(), now.time_since_epoch().count(), &left)) {
    return now;
  }
  return flush_deadline - rt::Duration(left / 4);
}

asio::awaitable<void> run_owner(std::shared_ptr<Outbox> owned, OwnerStartInput input, OwnerSettings settings) {
  Outbox& outbox = *owned;
  if (outbox.file() && !outbox.stopped()) co_await sweep_temp_files_of(outbox);
  PassTimer timer(outbox.runtime().clock, settings.pass_interval);
  OwnerContext context;
  std::optional<OwnerStartInput> start(std::move(input));

  for (;;) {
    if (outbox.stopped()) co_return;
    std::optional<FlushRequest> request = std::exchange(outbox.lock_state()->flush_request, std::nullopt);
    if (request) {
      co_await serve_flush(outbox, context, std::move(*request));
      co_return;
    }

    context.write_warned = false;
    const std::uint64_t generation = outbox.wake_generation();
    co_await load_outbox_file(outbox, context);
    start_write(outbox, context.slot);
    if (!outbox.closed() && start) co_await settings.take_over(outbox, context, start);
    co_await finish_write(outbox, context);
    if (!outbox.closed()) co_await deliver(outbox, context, std::nullopt, outbox.cancel_token().child());
    co_await wait_for_next_turn(outbox, timer, generation);
  }
}

asio::awaitable<OwnerEnd> run_owner_caught(std::shared_ptr<Outbox> outbox, OwnerStartInput input,
                                           OwnerSettings settings) {
  std::exception_ptr error;
  try {
    co_await run_owner(std::move(outbox), std::move(input), std::move(settings));
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return OwnerEnd::ended;
  // A cut is no panic: it goes on as the cancellation it is.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  bool cut = state.cancelled() != asio::cancellation_type::none;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    cut = cut || e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  if (cut) std::rethrow_exception(error);
  co_return OwnerEnd::panicked;
}

asio::awaitable<void> watch_owner(rt::JoinHandle<OwnerEnd> loop, std::weak_ptr<Outbox> outbox) {
  const auto end = co_await loop.join();
  // Cut before the loop ended: the loop still runs.
  if (!loop.finished()) co_return;
  const bool panicked = end ? *end == OwnerEnd::panicked : end.error() == rt::TaskEnd::panicked;
  if (panicked) VQ_ERROR(kLogTarget, "analytics outbox: the owner task panicked");
  if (const std::shared_ptr<Outbox> alive = outbox.lock()) alive->owner_ended();
}

OwnerStarter owner_starter(OwnerSettings settings) {
  return [settings = std::move(settings)](std::shared_ptr<Outbox> outbox, OwnerStartInput input) {
    const rt::Executor executor = outbox->runtime().executor;
    std::weak_ptr<Outbox> weak = outbox;
    rt::JoinHandle<OwnerEnd> loop = rt::spawn(executor, run_owner_caught(std::move(outbox), std::move(input), settings),
                                              {kLogTarget, "analytics outbox: the owner task panicked"});
    // All or nothing: a loop without its watch is stopped again, so that a later start does not run a second one.
    const rt::AbortHandle started = loop.abort_handle();
    try {
      static_cast<void>(rt::spawn(executor, watch_owner(std::move(loop), std::move(weak)),
                                  {kLogTarget, "analytics outbox: the owner watch panicked"}));
    } catch (...) {
      started.abort();
      throw;
    }
  };
}

}  // namespace desktop_core::analytics::outbox

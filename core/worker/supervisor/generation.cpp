#include "core/worker/supervisor/generation.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/ipc/handshake.hpp"
#include "core/ipc/lifecycle.hpp"
#include "core/log/log.hpp"
#include "core/rt/notify.hpp"
#include "core/rt/panic_guard.hpp"
#include "core/rt/select.hpp"
#include "core/worker/supervisor/exit.hpp"
#include "core/worker/supervisor/pass.hpp"
#include "core/worker/supervisor/stop.hpp"

namespace desktop_core::worker::supervisor {

namespace asio = boost::asio;
using exit::GenerationEnd;
using exit::HelloOutcome;
using handshake::HandshakeError;

namespace {

using Batch = std::vector<json::Value>;

// Ends the generation when its task panics or is dropped before the hand-over to the exit classification.
class GenerationGuard {
 public:
  explicit GenerationGuard(GenerationContext& context) : context_(context) {}
  GenerationGuard(const GenerationGuard&) = delete;
  GenerationGuard& operator=(const GenerationGuard&) = delete;
  ~GenerationGuard() {
    if (armed_) rt::run_guarded({kLogTarget, "worker generation guard panicked"}, [this] { end(); });
  }

  void disarm() { armed_ = false; }
  void note_panic() { panicked_ = true; }

 private:
  void end() {
    if (panicked_) VQ_WARN(kLogTarget, "worker generation task panicked; ending the generation");
    context_.process.kill.cancel();
    context_.log_stop.cancel();
    context_.log_task.abort();
    context_.transport->close();
    context_.transport->close_channels();
    context_.transport->hard_close();
    Supervisor& supervisor = *context_.supervisor;
    auto lock = supervisor.lock_state();
    SupervisorState& st = supervisor.state(lock);
    if (end_link(supervisor, lock, context_.generation)) {
      if (st.stop_requested) {
        st.set_status(WorkerStatus::stopped);
      } else if (panicked_) {
        exit::schedule_restart(supervisor, lock);
      } else {
        // Dropped without a panic (the runtime went down under it): nothing runs the worker any more.
        st.set_status(WorkerStatus::stopped);
      }
    }
    supervisor.release_and_run_hooks(std::move(lock));
    context_.done->send(1);
  }

  GenerationContext& context_;
  bool armed_ = true;
  bool panicked_ = false;
};

class Generation {
 public:
  explicit Generation(GenerationContext& context)
      : ctx_(context), sup_(*context.supervisor), clock_(*sup_.config().clock) {}

  asio::awaitable<void> run(GenerationGuard& guard);

 private:
  asio::awaitable<void> greet();
  asio::awaitable<void> running();
  asio::awaitable<void> stopping();
  asio::awaitable<void> tail_and_hand_over(GenerationGuard& guard);

  // The next batch of the inbox into `batch_`, or the end of the output into `output_ended_`; never when the
  // output has ended already. Keeps what it took even when it loses a race.
  asio::awaitable<void> next_batch() {
    if (output_ended_) {
      co_await never_.notified();
      co_return;
    }
    Batch batch = co_await ctx_.inbox.recv_batch();
    if (!batch.empty()) {
      for (auto& message : batch) batch_.push_back(std::move(message));
    } else if (ctx_.inbox.inbox().closed() && ctx_.inbox.inbox().size() == 0) {
      output_ended_ = true;
    }
  }
  asio::awaitable<void> sleep_until_or_never(rt::Instant deadline) {
    if (deadline == rt::kNever) {
      co_await never_.notified();
    } else {
      co_await clock_.sleep_until(deadline);
    }
  }
  asio::awaitable<void> exited() { co_await ctx_.process.exited(); }

  void pass_live(Batch batch) {
    pass::PassResult result = pass::pass_batch(std::move(batch), true, sup_, ctx_.generation,
                                               *ctx_.transport->dispatcher());
    if (!result.setup) return;
    // Replaces and detaches the earlier one: the generation task keeps reading meanwhile.
    pass_task_ = rt::spawn(sup_.config().executor, pass::store_setup_progress(ctx_.supervisor, *result.setup),
                           {pass::kLogTarget, "worker pass task panicked"});
  }
  asio::awaitable<void> pass_in_place(Batch batch, bool live) {
    pass::PassResult result = pass::pass_batch(std::move(batch), live, sup_, ctx_.generation,
                                               *ctx_.transport->dispatcher());
    if (!result.setup) co_return;
    // Named, not a temporary of the co_await expression: this compiler destroys such temporaries twice.
    auto storing = pass::store_setup_progress(ctx_.supervisor, *result.setup);
    co_await std::move(storing);
  }
  Batch take_batch() { return std::exchange(batch_, {}); }
  // Whatever the inbox holds now, without waiting.
  asio::awaitable<Batch> drain_inbox() {
    Batch all = take_batch();
    while (ctx_.inbox.inbox().size() > 0) {
      Batch more = co_await ctx_.inbox.recv_batch();
      if (more.empty()) break;
      for (auto& message : more) all.push_back(std::move(message));
    }
    co_return all;
  }
  // The verdict on the generation's first message, when the exchange took one. A time-out or a closed link took
  // none (nor did an exchange cut by a lost race, which answers as a time-out): the first message is still to come.
  void note_hello(const std::expected<handshake::WorkerHello, HandshakeError>& hello) {
    if (hello) {
      end_.hello = HelloOutcome::valid;
      end_.hello_seen = true;
    } else if (hello.error() == HandshakeError::other_protocol) {
      end_.hello = HelloOutcome::other_protocol;
    } else if (hello.error() == HandshakeError::not_a_hello) {
      end_.hello = HelloOutcome::failed;
    }
  }
  void record_hello_check(const json::Value& message) {
    auto checked = handshake::check_worker_hello(message);
    if (!checked) {
      VQ_WARN(kLogTarget, "worker handshake failed", {"error", std::string(handshake::display(checked.error()))});
    }
    note_hello(checked);
  }
  bool move_link(LinkPhase from, LinkPhase to) {
    auto link_lock = sup_.lock_link();
    WorkerLink& link = sup_.link(link_lock);
    if (link.generation != ctx_.generation || link.phase != from) return false;
    link.phase = to;
    return true;
  }
  void set_exit(process::WorkerExit exit) { end_.exit = exit; }
  // The end of close_stdin_then_kill: its exit, stopped on request; the hello's verdict so far stays.
  void end_stopped(const GenerationEnd& stopped) {
    end_.exit = stopped.exit;
    end_.stopped_on_request = true;
    ended_ = true;
  }

  GenerationContext& ctx_;
  Supervisor& sup_;
  rt::Clock& clock_;
  rt::Notify never_;
  GenerationEnd end_;
  Batch batch_;
  bool output_ended_ = false;
  bool stopping_ = false;
  bool ended_ = false;  // the process is gone (exit known or given up)
  rt::JoinHandle<void> pass_task_;
};

asio::awaitable<void> Generation::greet() {
  std::optional<std::expected<handshake::WorkerHello, HandshakeError>> hello;
  auto exchange = [&]() -> asio::awaitable<void> {
    hello = co_await handshake::handshake(*ctx_.transport, ctx_.inbox, handshake::Mode::run, ctx_.hello_timeout);
  };
  auto won = co_await rt::select_biased(ctx_.token.cancelled(), exited(), exchange());
  // Whatever the exchange read, also when it lost the race, is the hello's verdict.
  if (hello) note_hello(*hello);
  switch (won.index()) {
    case 0:
      // A stop during the greeting. A hello still to come is this generation's all the same: the tail reads it
      // as the hello, never as a message.
      end_stopped(co_await stop::close_stdin_then_kill(ctx_.process, *ctx_.transport));
      co_return;
    case 1:
      // Exited before the hello came through: the hello may still sit in the inbox.
      if (end_.hello == HelloOutcome::none && ctx_.inbox.inbox().size() > 0) {
        if (auto first = co_await ctx_.inbox.recv_one()) record_hello_check(*first);
      }
      set_exit(*ctx_.process.exit);
      ended_ = true;
      co_return;
    default:
      break;
  }
  if (*hello) co_return;
  const HandshakeError error = hello->error();
  if (error == HandshakeError::end_of_stream) {
    const rt::Instant deadline = rt::deadline_after(clock_.now(), kOutputEndWait);
    auto waited = co_await rt::select_biased(ctx_.token.cancelled(),
                                             tail::wait_exit_until(ctx_.process, deadline));
    if (waited.index() == 0) {
      end_ = co_await stop::close_stdin_then_kill(ctx_.process, *ctx_.transport);
    } else if (std::get<1>(waited)) {
      set_exit(*std::get<1>(waited));
    } else {
      VQ_WARN(tail::kLogTarget, "worker closed its output before the hello and did not exit; killing it");
      set_exit(co_await tail::kill_and_reap(ctx_.process));
    }
    ended_ = true;
    co_return;
  }
  const std::string text(handshake::display(error));
  VQ_WARN(kLogTarget, "worker handshake failed", {"error", text});
  set_exit(co_await tail::kill_and_reap(ctx_.process));
  end_.hello = error == HandshakeError::other_protocol ? HelloOutcome::other_protocol : HelloOutcome::failed;
  ended_ = true;
}

asio::awaitable<void> Generation::running() {
  auto death = ctx_.transport->subscribe_death();
  rt::Instant output_deadline = rt::kNever;
  for (;;) {
    auto dead = [](std::uint8_t reason) { return reason != ipc::lifecycle::kNoDeath; };
    auto won = co_await rt::select_biased(ctx_.token.cancelled(), exited(), death.wait_for(dead),
                                          sleep_until_or_never(output_deadline), next_batch());
    switch (won.index()) {
      case 0:
        stopping_ = true;
        co_return;
      case 1:
        set_exit(*ctx_.process.exit);
        ended_ = true;
        co_return;
      case 2:
        set_exit(co_await tail::kill_and_reap(ctx_.process));
        ended_ = true;
        co_return;
      case 3:
        VQ_WARN(tail::kLogTarget, "worker closed its output and did not exit; killing it");
        set_exit(co_await tail::kill_and_reap(ctx_.process));
        ended_ = true;
        co_return;
      default:
        if (!batch_.empty()) pass_live(take_batch());
        if (output_ended_ && output_deadline == rt::kNever)
          output_deadline = rt::deadline_after(clock_.now(), kOutputEndWait);
        break;
    }
  }
}

asio::awaitable<void> Generation::stopping() {
  const rt::Instant deadline = rt::deadline_after(clock_.now(), kStopWindow);
  end_.stopped_on_request = true;
  if (!batch_.empty()) {
    Batch batch = take_batch();
    co_await pass_in_place(std::move(batch), true);
  }
  for (;;) {
    auto won = co_await rt::select_biased(exited(), clock_.sleep_until(deadline), next_batch());
    if (won.index() == 0) {
      set_exit(*ctx_.process.exit);
      break;
    }
    if (won.index() == 1) {
      VQ_WARN(stop::kLogTarget, "worker did not exit after shutdown; killing it");
      Batch left = co_await drain_inbox();
      co_await pass_in_place(std::move(left), false);
      ctx_.transport->close();
      set_exit(co_await tail::kill_and_reap(ctx_.process));
      break;
    }
    if (!batch_.empty()) {
    Batch batch = take_batch();
    co_await pass_in_place(std::move(batch), true);
  }
  }
  ended_ = true;
}

asio::awaitable<void> Generation::tail_and_hand_over(GenerationGuard& guard) {
  if (end_.hello_seen) {
    Batch left = co_await drain_inbox();
    co_await pass_in_place(std::move(left), false);
  }
  batch_.clear();

  // The end of the generation in the state.
  bool candidate = false;
  std::uint64_t seen_generation = 0;
  {
    auto lock = sup_.lock_state();
    SupervisorState& st = sup_.state(lock);
    const bool current = end_link(sup_, lock, ctx_.generation);
    if (st.stop_requested) {
      if (current) st.set_status(WorkerStatus::stopped);
    } else if (current && end_.stopped_on_request) {
      st.set_status(WorkerStatus::stopped);
    } else if (current) {
      candidate = true;
    }
    ctx_.port_flag->store(candidate && exit::abnormal_end(end_, ctx_.transport->death_reason()));
    seen_generation = st.generation;
    sup_.release_and_run_hooks(std::move(lock));
  }

  ctx_.transport->close();
  ctx_.transport->close_channels();

  // Late messages still reach their bridge routes; presence and setup progress are ignored. A generation whose
  // greeting ended without a message (its worker exited, or a stop came first) reads its first one here as its
  // hello: that message belongs to this generation's handshake and is never passed on.
  const rt::Instant deadline = rt::deadline_after(clock_.now(), kTail);
  bool check_hello = end_.hello == HelloOutcome::none;
  for (bool last = output_ended_; !last;) {
    auto won = co_await rt::select_biased(clock_.sleep_until(deadline), next_batch());
    last = won.index() == 0 || output_ended_;
    Batch batch;
    if (last) {
      batch = co_await drain_inbox();
    } else {
      batch = take_batch();
    }
    if (check_hello && !batch.empty()) {
      check_hello = false;
      record_hello_check(batch.front());
      batch.erase(batch.begin());
    }
    if (!batch.empty()) co_await pass_in_place(std::move(batch), false);
  }

  if (ctx_.log_task) {
    co_await rt::select_biased(ctx_.log_task.wait(), clock_.sleep_until(deadline));
    if (!ctx_.log_task.finished()) {
      ctx_.log_stop.cancel();
      co_await ctx_.log_task.wait();
    }
  }

  const std::optional<ipc::lifecycle::DeathReason> death = ctx_.transport->death_reason();
  ctx_.transport->hard_close();
  guard.disarm();
  exit::classify_exit(sup_, candidate, seen_generation, end_, death);
  ctx_.done->send(1);
}

asio::awaitable<void> Generation::run(GenerationGuard& guard) {
  move_link(LinkPhase::spawned, LinkPhase::greeting);
  co_await greet();
  if (!ended_) {
    if (!move_link(LinkPhase::greeting, LinkPhase::open)) {
      end_stopped(co_await stop::close_stdin_then_kill(ctx_.process, *ctx_.transport));
    }
  }
  if (!ended_) {
    std::shared_ptr<const WorkerHooks> hooks;
    {
      auto lock = sup_.lock_state();
      hooks = sup_.state(lock).hooks;
    }
    if (hooks && hooks->transport) {
      rt::run_guarded({kLogTarget, "worker hook panicked", {{"hook", "transport"}}},
                      [&] { hooks->transport(ctx_.transport); });
    }
    hooks.reset();
    co_await running();
    if (stopping_) co_await stopping();
  }
  co_await tail_and_hand_over(guard);
}

}  // namespace

asio::awaitable<void> run_supervisor(GenerationContext context) {
  GenerationGuard guard(context);
  Generation generation(context);
  try {
    co_await generation.run(guard);
  } catch (const boost::system::system_error& error) {
    // The task was cut at an await (an abort or the runtime's end): dropped, not panicked.
    if (error.code() != asio::error::operation_aborted) guard.note_panic();
  } catch (...) {
    guard.note_panic();
  }
}

}  // namespace desktop_core::worker::supervisor

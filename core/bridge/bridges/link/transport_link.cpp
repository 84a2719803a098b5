#include "core/bridge/bridges/transport_link.hpp"

#include <array>
#include <random>
#include <utility>

#include "core/bridge/scope/service.hpp"
#include "core/rt/panic_guard.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::bridge::bridges {

namespace {

const rt::PanicNote kTaskNote{scope::kLogTarget, "bridge task panicked"};
const rt::PanicNote kHookNote{kLogTarget, "a transport end hook panicked"};

bool is_reason(std::uint8_t code) { return code != kNoReason; }
bool is_set(bool flag) { return flag; }


std::size_t random_branch(std::size_t count) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

// Waits for the first of: the end token cancelled (then nothing more), or the closed flag set, a reason in either
// reason watch, or any of their senders gone (then the end token is cancelled). Which branch is looked at first
// rotates at random, so that no end indicator is favoured when several are ready together. The receivers are
// copies of the link's, so an end shown before this first runs is still seen.
asio::awaitable<void> watch_end(rt::CancelToken end, EndWatches watches) {
  std::array<asio::awaitable<rt::WaitStatus>, 4> waits{end.cancelled(), watches.closed.wait_for(is_set),
                                                       watches.death.wait_for(is_reason),
                                                       watches.close.wait_for(is_reason)};
  const std::size_t start = random_branch(waits.size());
  auto at = [&](std::size_t i) { return std::move(waits[(start + i) % waits.size()]); };
  asio::awaitable<rt::WaitStatus> a = at(0);
  asio::awaitable<rt::WaitStatus> b = at(1);
  asio::awaitable<rt::WaitStatus> c = at(2);
  asio::awaitable<rt::WaitStatus> d = at(3);
  auto won = co_await rt::select_biased(std::move(a), std::move(b), std::move(c), std::move(d));
  const std::size_t branch = (start + won.index()) % waits.size();
  const rt::WaitStatus status = std::visit([](rt::WaitStatus s) { return s; }, won);
  if (branch != 0 && status != rt::WaitStatus::cancelled) end.cancel();
}

asio::awaitable<void> on_over_task(rt::CancelToken end, std::move_only_function<void()> hook) {
  const rt::WaitStatus status = co_await end.cancelled();
  if (status == rt::WaitStatus::ready) hook();
}

}  // namespace

struct TransportLink::Made {};

TransportLink::TransportLink(const Made&, EndWatches watches, rt::Executor runtime)
    : runtime_(std::move(runtime)), watches_(std::move(watches)) {}

std::shared_ptr<TransportLink> TransportLink::make(const ipc::transport::Transport& transport, rt::Executor runtime) {
  return make(EndWatches{transport.subscribe_closed(), transport.subscribe_death(), transport.subscribe_close()},
              std::move(runtime));
}

std::shared_ptr<TransportLink> TransportLink::make(EndWatches watches, rt::Executor runtime) {
  auto link = std::make_shared<TransportLink>(Made{}, std::move(watches), std::move(runtime));
  if (!link->is_over()) {
    rt::spawn(link->runtime_, watch_end(link->end_, link->watches_), kTaskNote);
  }
  return link;
}

TransportLink::~TransportLink() { end_.cancel(); }

void TransportLink::spawn_task(asio::awaitable<void> work) const {
  if (is_over()) return;
  rt::spawn(runtime_, scope::guarded_task(std::move(work), end_), kTaskNote);
}

void TransportLink::on_over(std::move_only_function<void()> hook) const {
  if (is_over()) {
    rt::run_guarded(kHookNote, [&] { hook(); });
    return;
  }
  rt::spawn(runtime_, on_over_task(end_, std::move(hook)), kHookNote);
}

}  // namespace desktop_core::bridge::bridges

#pragma once

// One run of the work at a time per slot: a call that finds work running waits for it and answers its result, so a
// burst of calls runs the expensive work once.
//
//   SingleFlight<std::string> slot;   // kept by its owner for as long as calls may run
//   // make_text() answers an asio::awaitable<std::string>; "null" is the answer of work that panicked
//   auto text = co_await single_flight::run(slot, executor, make_text, std::string("null"), note);
//
// The work runs as a task of its own; a leader whose call is dropped leaves it running (its result is discarded)
// and sends the calls that waited on it back to the start, where one of them leads a new run. Entry ids make a
// late release harmless: a leader clears the slot only while the slot still holds its own entry.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/rt/spawn.hpp"
#include "core/rt/wait.hpp"

namespace desktop_core::ui::single_flight {

namespace asio = boost::asio;

namespace detail {

// Written once by its leader, or closed without a result; read by any number of waiters on any thread.
template <class T>
struct ResultCell {
  std::mutex mutex;
  std::optional<T> value;  // guarded by mutex
  bool settled = false;    // guarded by mutex: written or closed
  rt::detail::WaitList waits;

  // The first settle counts; none closes the cell without a result.
  void settle(std::optional<T> result) {
    {
      std::lock_guard guard(mutex);
      if (settled) return;
      value = std::move(result);
      settled = true;
    }
    waits.wake_all();
  }
};

// Waits until the cell is written or closed: a copy of the result, or none when closed; cancelled when cut.
template <class T>
asio::awaitable<std::expected<std::optional<T>, rt::WaitStatus>> read_cell(std::shared_ptr<ResultCell<T>> cell) {
  std::function<bool()> ready = [cell] {
    std::lock_guard guard(cell->mutex);
    return cell->settled;
  };
  const rt::WaitStatus status = co_await cell->waits.wait(std::move(ready));
  if (status != rt::WaitStatus::ready) co_return std::unexpected(status);
  std::optional<T> copy;
  {
    std::lock_guard guard(cell->mutex);
    copy = cell->value;
  }
  co_return copy;
}

}  // namespace detail

template <class T>
class SingleFlight;
template <class T>
class ReleaseGuard;

// The write side of an entry's cell. Writing wakes every waiter with the result; closing sends them back to the
// start. Only the first of the two counts.
template <class T>
class CellWriter {
 public:
  explicit CellWriter(std::shared_ptr<detail::ResultCell<T>> cell) : cell_(std::move(cell)) {}
  void write(T result) const { cell_->settle(std::move(result)); }
  void close() const { cell_->settle(std::nullopt); }

 private:
  std::shared_ptr<detail::ResultCell<T>> cell_;
};

// Under the slot's lock: takes the entry out when the slot still holds the guard's entry and answers the write
// side of its cell; otherwise answers nothing. Disarms the guard (a second call answers nothing).
template <class T>
std::optional<CellWriter<T>> release_slot(ReleaseGuard<T>& guard);

// The slot. Not copyable or movable; thread-safe. Its mutex is held only to look at, fill or clear the entry.
template <class T>
class SingleFlight {
 public:
  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Whether an entry is in the slot now (for tests and diagnostics).
  bool running() const {
    std::lock_guard guard(mutex_);
    return entry_.has_value();
  }

 private:
  template <class U>
  friend std::optional<CellWriter<U>> release_slot(ReleaseGuard<U>& guard);
  template <class U, class MakeWork>
  friend asio::awaitable<U> run(SingleFlight<U>& slot, rt::Executor executor, MakeWork make_work, U fallback,
                                rt::PanicNote note);

  struct Entry {
    std::uint64_t id;
    std::shared_ptr<detail::ResultCell<T>> cell;
  };
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;  // guarded by mutex_
  std::uint64_t next_id_ = 0;   // guarded by mutex_; ids are never reused
};

// What a leader holds while its work runs: the slot, its entry's id and the write side of the entry's cell.
// Dropped while still armed (its call went away), it takes its own entry out and closes the cell.
template <class T>
class ReleaseGuard {
 public:
  // `slot` must outlive the guard.
  ReleaseGuard(SingleFlight<T>& slot, std::uint64_t id, std::shared_ptr<detail::ResultCell<T>> cell)
      : slot_(&slot), id_(id), cell_(std::move(cell)) {}
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
  ~ReleaseGuard() {
    if (auto writer = release_slot(*this)) writer->close();
  }

 private:
  template <class U>
  friend std::optional<CellWriter<U>> release_slot(ReleaseGuard<U>& guard);

  SingleFlight<T>* slot_;  // null once disarmed
  std::uint64_t id_;
  std::shared_ptr<detail::ResultCell<T>> cell_;
};

template <class T>
std::optional<CellWriter<T>> release_slot(ReleaseGuard<T>& guard) {
  SingleFlight<T>* slot = std::exchange(guard.slot_, nullptr);
  if (slot == nullptr) return std::nullopt;
  {
    std::lock_guard lock(slot->mutex_);
    if (!slot->entry_ || slot->entry_->id != guard.id_) return std::nullopt;
    slot->entry_.reset();
  }
  return CellWriter<T>(guard.cell_);
}

// One call. `make_work` is called only when this call leads; its awaitable runs as a task of its own on
// `executor` (under the panic guard with `note`). Give the runtime's executor rather than the calling task's own
// strand, on which the work would run in the leader's turn with no other call of that strand able to join. Work
// that panics or is cancelled gives `fallback`, to the leader and its waiters alike. A call whose own wait is cut
// answers `fallback` and leaves the slot to the others.
template <class T, class MakeWork>
asio::awaitable<T> run(SingleFlight<T>& slot, rt::Executor executor, MakeWork make_work, T fallback,
                       rt::PanicNote note) {
  for (;;) {
    std::shared_ptr<detail::ResultCell<T>> joined;
    std::shared_ptr<detail::ResultCell<T>> led;
    std::uint64_t id = 0;
    {
      std::lock_guard guard(slot.mutex_);
      if (slot.entry_) {
        joined = slot.entry_->cell;
      } else {
        led = std::make_shared<detail::ResultCell<T>>();
        id = slot.next_id_++;
        slot.entry_.emplace(typename SingleFlight<T>::Entry{id, led});
      }
    }
    if (joined) {
      auto reading = detail::read_cell(std::move(joined));
      std::expected<std::optional<T>, rt::WaitStatus> got = co_await std::move(reading);
      if (!got) co_return fallback;          // this call was cut
      if (*got) co_return std::move(**got);  // the leader's result
      continue;                              // closed by a leader that went away: start over
    }
    ReleaseGuard<T> release(slot, id, std::move(led));
    rt::JoinHandle<T> work = rt::spawn(executor, make_work(), std::move(note));
    const rt::WaitStatus waited = co_await work.wait();
    // Cut while the work runs: the guard closes the entry, the waiters start over, the work runs on unheard.
    if (waited != rt::WaitStatus::ready) co_return fallback;
    std::optional<std::expected<T, rt::TaskEnd>> outcome = work.take();
    T result = (outcome && outcome->has_value()) ? std::move(**outcome) : std::move(fallback);
    if (auto writer = release_slot(release)) writer->write(result);
    co_return result;
  }
}

}  // namespace desktop_core::ui::single_flight

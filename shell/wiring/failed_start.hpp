#pragma once

// The record of a failed start: the reason cell that the wiring fills once, the recorder that writes the app_start
// event of a failed start into the root outbox, and the "launch-record" teardown that a start's unwinding runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app/app.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/rt/clock.hpp"

namespace velquarin_desktop_lib::wiring {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Why a start failed, as the log field `reason` and the app_start event carry it.
enum class FailedStart : std::uint8_t { store = 0, device_id = 1, fingerprint = 2, task = 3, transport = 4 };
inline constexpr std::uint8_t kNoFailedStart = 255;

// "store", "device_id", "fingerprint", "task", "transport"; "none" for any other byte.
std::string_view failed_start_text(std::uint8_t reason);

// One byte under a mutex, shared by the wiring and the teardown. The first reason stays.
class FailedStartReason {
 public:
  // Stores `reason` when the cell holds none; answers whether it did.
  bool offer(FailedStart reason);
  // Takes the value and leaves none, in one critical section.
  std::uint8_t take();
  std::uint8_t peek() const;

 private:
  mutable std::mutex mutex_;
  std::uint8_t value_ = kNoFailedStart;  // guarded by mutex_
};

// What the app_start event of a failed start is built from.
struct FailedStartEvent {
  std::optional<std::string> launch_id;
  std::uint32_t unstable_streak = 0;
  std::uint8_t reason = kNoFailedStart;
};

// Builds the event and writes it into the root outbox (launch-analytics.json under the data path). Answers 2 when
// written or when the analytics decline to build the event, another code when the outbox refused it. Blocks.
using RootOutboxWriter = std::function<std::uint8_t(const std::filesystem::path& data_path, const FailedStartEvent&)>;

// The analytics settings of this launch with the tracker's launch id and streak. Exists unless analytics are off.
struct StartRecorder {
  std::filesystem::path data_path;
  std::optional<std::string> launch_id;
  std::uint32_t unstable_streak = 0;
  // Empty: this build has no event builder, every event is declined.
  RootOutboxWriter write;
};

// 2 when written or nothing to write, else the outbox's code.
std::uint8_t record_failed_start(const StartRecorder& recorder, std::uint8_t reason);

// The time the record is given: the grant, at most 3 s.
inline constexpr desktop_core::rt::Duration kFailedStartRecordCap = 3s;
desktop_core::rt::Duration capped_record_time(desktop_core::rt::Duration granted);

// Runs the record on the blocking pool (inline without one) against a timer of `capped` on `clock`. True after WARN
// "the record of the failed start did not finish in time" (the record runs on unawaited); false once the record
// ended, after WARN "the failed start could not be recorded" when it failed or answered a code other than 2.
asio::awaitable<bool> failed_start_record_task(desktop_core::app::RuntimeHandle runtime,
                                               std::shared_ptr<desktop_core::rt::Clock> clock,
                                               std::shared_ptr<const StartRecorder> recorder, std::uint8_t reason,
                                               desktop_core::rt::Duration capped);

// The teardown's action: takes the reason from the cell; none finishes at once (false), a reason runs the record
// task with the grant capped.
asio::awaitable<bool> launch_record_action(desktop_core::app::RuntimeHandle runtime,
                                           std::shared_ptr<desktop_core::rt::Clock> clock,
                                           std::shared_ptr<FailedStartReason> cell,
                                           std::shared_ptr<const StartRecorder> recorder,
                                           desktop_core::rt::Duration granted);

// The drain teardown "launch-record": takes the reason; none finishes at once, a reason runs the record task with
// the capped grant.
desktop_core::app::lifecycle::Teardown launch_record_teardown(desktop_core::app::RuntimeHandle runtime,
                                                              std::shared_ptr<desktop_core::rt::Clock> clock,
                                                              std::shared_ptr<FailedStartReason> cell,
                                                              std::shared_ptr<const StartRecorder> recorder);

}  // namespace velquarin_desktop_lib::wiring

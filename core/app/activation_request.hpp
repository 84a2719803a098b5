#pragma once

// The activation request: the empty file activate-request in the data directory, left by a second launch that
// found the app lock held, and the running instance's watcher that takes it and shows the dashboard.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/rt/blocking.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/util/io.hpp"

namespace desktop_core::app::activation_request {

inline constexpr std::string_view kLogTarget = "desktop_core::app::activation_request";
inline constexpr std::string_view kRequestName = "activate-request";
inline constexpr std::string_view kTempPrefix = "activate-request.tmp-";
inline constexpr std::uint64_t kLeftoverAgeMs = 60'000;
inline constexpr auto kCheckPeriod = std::chrono::milliseconds(500);
inline constexpr auto kSweepPeriod = std::chrono::seconds(60);

enum class TakeOutcome : std::uint8_t {
  None,          // no entry, or it could not be inspected
  Taken,         // a plain file was removed
  RemovedOther,  // a directory or a link stood at the name and was removed
  Failed,        // the entry could not be removed
};

// What stands at a path, as read without following links.
enum class EntryKind : std::uint8_t { file, directory, link };

// Replaces <data_dir>/activate-request with an empty file by atomic replace; the directory is not created.
std::expected<void, util::io::IoError> write_request(const std::filesystem::path& data_dir);

// Removes the request when there is one.
TakeOutcome take_request(const std::filesystem::path& data_dir);

// Removes an entry by its kind: a directory as an (empty) directory, a file as a file; a link is never followed:
// removed as a file, and when that fails as a directory (the file removal's error wins when the entry is not a
// directory).
std::expected<void, util::io::IoError> remove_entry(const std::filesystem::path& path, EntryKind kind);

// Removes the request's temp files (names beginning "activate-request.tmp-") last written more than 60,000 ms
// before now_ms (milliseconds since the Unix epoch); answers how many were removed. Silent on every failure.
std::size_t sweep_leftovers(const std::filesystem::path& data_dir, std::uint64_t now_ms);

// Milliseconds since the Unix epoch.
using WallClock = std::function<std::uint64_t()>;

struct WatchPorts {
  std::shared_ptr<rt::Clock> clock;  // the 500 ms checks and the 60 s sweep spacing
  WallClock wall_clock;              // the sweep's notion of a file's age
  rt::BlockingPool* pool;            // runs each check; must outlive the watcher
};

// The watcher task: every 500 ms (missed ticks delayed, the first at once) it sweeps old temp files (at most once
// a minute) and takes the request on the blocking pool, one check at a time; a taken request runs on_second_launch
// (when given and the token is not cancelled) under a panic guard. Ends at its next wait once token is cancelled.
boost::asio::awaitable<void> watch(std::filesystem::path data_dir, WatchPorts ports, rt::CancelToken token,
                                   std::function<void()> on_second_launch);

}  // namespace desktop_core::app::activation_request

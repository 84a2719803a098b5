#pragma once

// Control messages checked on more than one thread at once and queued into the control inbox in the order they
// were read. The reader hands on the messages of each read as one segment; each check job claims the oldest
// segment nobody checks yet and checks its messages outside any lock; whoever finishes a segment then queues
// every checked segment at the head of the line, in order, one queuer at a time. The first refused message
// ends the line: the messages before it are queued, it and everything after it never are, and no segment is
// claimed after it. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/frame.hpp"
#include "core/ipc/lifecycle.hpp"
#include "core/ipc/reader.hpp"
#include "core/rt/notify.hpp"

namespace desktop_core::ipc::reader {

// Check jobs at work at once for one reader.
inline constexpr std::size_t kCheckJobs = 2;

class OrderedChecks {
 public:
  struct Segment {
    std::vector<frame::FrameSlice> texts;
    std::shared_ptr<char[]> block;  // the read block the views lie in, or null
    std::size_t cost = 0;           // the memory texts and block hold
    std::vector<std::expected<Parsed, lifecycle::DeathReason>> results;
    std::exception_ptr panic;
    bool claimed = false;
    bool checked = false;
  };
  using Claim = std::shared_ptr<Segment>;

  // What the reader sees.
  struct State {
    bool pending = false;                          // segments handed on and not yet queued
    std::size_t unchecked = 0;                     // the memory those hold
    std::optional<lifecycle::DeathReason> refused; // the first refusal
    std::exception_ptr panic;
  };

  explicit OrderedChecks(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}

  // Hands on the messages of one read (`texts` is emptied). Answers whether a job should be started for them:
  // fewer than kCheckJobs are at work (the caller starts one, which runs run_job()).
  bool hand(std::vector<frame::FrameSlice>& texts, std::shared_ptr<char[]> block, std::size_t cost);
  // The state, handing over the checked texts' memory for the decoder to reuse.
  State state(std::vector<std::string>& spares);

  // A job: claims, checks and finishes segments until none is left to claim.
  void run_job();
  // The steps of a job. claim() answers the oldest unclaimed segment, or none when there is none (or after a
  // refusal or a panic), which ends the job's turn.
  std::optional<Claim> claim();
  // Checks a claimed segment's messages (no lock held); stops at the first refused one.
  static void check(Segment& segment);
  // Marks the segment checked and queues every checked segment at the head of the line.
  void finish(const Claim& segment);

  // Fires as a segment is queued and as a job ends.
  rt::Notify& idle() { return idle_; }

 private:
  void queue_ready();

  const std::shared_ptr<Inbox> inbox_;
  std::mutex lock_;
  std::deque<Claim> line_;                   // guarded by lock_: in stream order, not yet queued
  std::size_t unchecked_ = 0;                // guarded by lock_
  std::size_t jobs_ = 0;                     // guarded by lock_: jobs started and not ended
  bool queuing_ = false;                     // guarded by lock_: a finisher is queuing the head of the line
  std::optional<lifecycle::DeathReason> refused_;  // guarded by lock_
  std::exception_ptr panic_;                 // guarded by lock_
  std::vector<std::string> spares_;          // guarded by lock_
  rt::Notify idle_;
};

}  // namespace desktop_core::ipc::reader

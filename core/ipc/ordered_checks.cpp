/*
 * Runs segments from hand() through claim(), check() and finish() to queue_ready(), which pushes
 * them into the inbox. The lock covers only the bookkeeping; parsing and pushing happen outside
 * it. That works because `claimed` gives a segment to one job and `queuing_` lets one thread at a
 * time push.
 */
#include "core/ipc/ordered_checks.hpp"

#include <utility>

namespace desktop_core::ipc::reader {

bool OrderedChecks::hand(std::vector<frame::FrameSlice>& texts, std::shared_ptr<char[]> block, std::size_t cost) {
  auto segment = std::make_shared<Segment>();
  segment->texts.swap(texts);
  segment->block = std::move(block);
  segment->cost = cost;
  std::lock_guard guard(lock_);
  line_.push_back(std::move(segment));
  unchecked_ += cost;
  // The segment is in the line even when the answer is false, and a job at work will claim it.
  // After true the caller must run a job, since its place in jobs_ is already taken.
  if (jobs_ >= kCheckJobs || refused_ || panic_) return false;
  ++jobs_;
  return true;
}

OrderedChecks::State OrderedChecks::state(std::vector<std::string>& spares) {
  std::lock_guard guard(lock_);
  // This is a swap, so strings the caller leaves in `spares` become the next spares.
  spares.swap(spares_);
  return State{!line_.empty(), unchecked_, refused_, panic_};
}

void OrderedChecks::run_job() {
  while (auto segment = claim()) {
    check(**segment);
    finish(*segment);
  }
}

std::optional<OrderedChecks::Claim> OrderedChecks::claim() {
  {
    std::lock_guard guard(lock_);
    if (!refused_ && !panic_) {
      for (const Claim& segment : line_) {
        if (segment->claimed) continue;
        segment->claimed = true;
        return segment;
      }
    }
    // The count drops under the same lock that found nothing to claim. A hand() that follows
    // therefore sees the free place and asks for a new job, and no segment is left without one.
    --jobs_;
  }
  idle_.notify_one();
  return std::nullopt;
}

void OrderedChecks::check(Segment& segment) {
  try {
    segment.results.reserve(segment.texts.size());
    for (const frame::FrameSlice& text : segment.texts) {
      // Counted against the whole budget here; the room left when it is queued is applied then.
      segment.results.push_back(parse_control(text.payload(), kInboxBudget));
      if (!segment.results.back()) break;
    }
  } catch (...) {
    segment.panic = std::current_exception();
  }
}

void OrderedChecks::finish(const Claim& segment) {
  {
    std::lock_guard guard(lock_);
    segment->checked = true;
  }
  queue_ready();
}

void OrderedChecks::queue_ready() {
  for (;;) {
    Claim head;
    {
      std::lock_guard guard(lock_);
      // If segment 2 is checked before segment 1, its finisher stops here, and the finisher of 1
      // queues both. A finisher that meets `queuing_` can leave too, because the active queuer
      // loops and looks again.
      if (queuing_ || line_.empty() || !line_.front()->checked || refused_ || panic_) return;
      queuing_ = true;
      head = line_.front();
    }
    std::optional<lifecycle::DeathReason> refused;
    std::exception_ptr panic = head->panic;
    if (!panic) {
      try {
        for (std::size_t i = 0; i < head->results.size() && !refused; ++i) {
          refused = inbox_->push_checked(head->texts[i].payload(), std::move(head->results[i]), Inbox::Wake::later);
        }
      } catch (...) {
        panic = std::current_exception();
      }
    }
    // The pushes put off their wake, so one wake serves the segment. It also runs after a refusal
    // or an exception, for the messages queued before it.
    inbox_->wake();
    {
      std::lock_guard guard(lock_);
      queuing_ = false;
      line_.pop_front();
      unchecked_ -= head->cost;
      if (refused && !refused_) refused_ = refused;
      if (panic && !panic_) panic_ = panic;
      for (frame::FrameSlice& text : head->texts) {
        if (spares_.size() == frame::kSpareBuffers) break;
        if (text.held && !text.held->empty()) spares_.push_back(std::move(*text.held));
      }
    }
    // The segment's views are done with: its block goes back to the pool once the last holder lets go.
    head.reset();
    idle_.notify_one();
  }
}

}  // namespace desktop_core::ipc::reader

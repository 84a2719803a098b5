/*
 * Records log events and renders them as text lines for tests. The sink, installed as the
 * process's subscriber, copies an event's text as it arrives and appends the copy under a mutex.
 * The queries take a snapshot of that list, then filter and format it outside the lock. Waiting is
 * the exception, as its predicate sees the live list with the mutex held. Making a capture swaps
 * the sink in, and destroying it swaps the former subscriber back.
 */
#include "tests/support/log_capture.hpp"

#include <algorithm>
#include <condition_variable>

namespace vq_test {

namespace log = desktop_core::log;

class LogCapture::Sink final : public log::Subscriber {
 public:
  // The copy is built before the mutex is taken, so threads that log at the same time contend only
  // for the append. The call site stays a pointer.
  void on_event(const log::Event& event) override {
    CapturedEvent captured{event.level, std::string(event.target), std::string(event.message), {}, {}, event.site};
    for (const log::Field& field : event.fields) {
      std::string value;
      log::append_value(value, field.value);
      captured.fields.emplace_back(std::string(field.name), std::move(value));
    }
    // The chain runs from the innermost span to its parents, so inserting at the front leaves the
    // outermost first: b inside a gives a, b.
    for (const log::SpanFrame* span = event.span; span != nullptr; span = span->parent) {
      std::string text(span->name);
      if (!span->fields.empty()) {
        text += '{';
        text += span->fields;
        text += '}';
      }
      captured.spans.insert(captured.spans.begin(), std::move(text));
    }
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(captured));
    }
    recorded_.notify_all();
  }

  // done runs with mutex_ held, so it must not call back into the capture, which would lock the
  // same mutex twice.
  bool wait_for(const std::function<bool(const std::vector<CapturedEvent>&)>& done,
                std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return recorded_.wait_for(lock, bound, [&] { return done(events_); });
  }

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<CapturedEvent> events_;  // guarded by mutex_
};

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& [field_name, value] : fields) {
    if (field_name == name) {
      return value;
    }
  }
  return std::nullopt;
}

// Only the message is escaped here, as field values were rendered on capture. Level WARN, spans
// a{x=1} and b, target t, message m and field k=v give "WARN a{x=1}:b: t: m k=v".
std::string CapturedEvent::line() const {
  std::string out(log::level_name(level));
  out += ' ';
  for (const std::string& span : spans) {
    out += span;
    out += ':';
  }
  if (!spans.empty()) {
    out += ' ';
  }
  out += target;
  out += ": ";
  log::append_escaped(out, message);
  for (const auto& [name, value] : fields) {
    out += ' ';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = log::replace_subscriber(sink_); }

// Nested captures must go in reverse order of their making; otherwise the inner one reinstalls the
// sink of an outer one that is already gone.
LogCapture::~LogCapture() { log::replace_subscriber(std::move(previous_)); }

std::vector<CapturedEvent> LogCapture::events() const { return sink_->events(); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const CapturedEvent& event : sink_->events()) {
    out.push_back(event.line());
  }
  return out;
}

std::vector<std::string> LogCapture::lines(std::string_view target) const {
  std::vector<std::string> out;
  for (const CapturedEvent& event : sink_->events()) {
    if (event.target == target) {
      out.push_back(event.line());
    }
  }
  return out;
}

std::vector<std::string> LogCapture::lines_at_least(log::Level level) const {
  std::vector<std::string> out;
  for (const CapturedEvent& event : sink_->events()) {
    if (event.level >= level) {
      out.push_back(event.line());
    }
  }
  return out;
}

std::size_t LogCapture::count(std::string_view line) const {
  std::size_t n = 0;
  for (const CapturedEvent& event : sink_->events()) {
    n += event.line() == line ? 1 : 0;
  }
  return n;
}

std::optional<CapturedEvent> LogCapture::find(std::string_view message) const {
  // The loop walks a temporary snapshot, so moving the match out leaves the recorded event intact.
  for (CapturedEvent& event : sink_->events()) {
    if (event.message == message) {
      return std::move(event);
    }
  }
  return std::nullopt;
}

bool LogCapture::wait_for(const std::function<bool(const std::vector<CapturedEvent>&)>& done,
                          std::chrono::milliseconds bound) const {
  return sink_->wait_for(done, bound);
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace vq_test

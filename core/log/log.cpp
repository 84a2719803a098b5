/*
 * Passes log events to one process-wide subscriber and renders their text. The event functions
 * combine their arguments with the calling thread's innermost open span into an Event, which
 * deliver hands over synchronously to the subscriber in the slot at that moment, or drops. Open
 * spans form a linked list per thread and need no lock; the subscriber and the panic handler sit
 * in atomic shared pointers, so they can be swapped while other threads use them.
 */
#include "core/log/log.hpp"

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include <fmt/format.h>

namespace desktop_core::log {
namespace {

using Slot = std::atomic<std::shared_ptr<Subscriber>>;

// The slot is never destroyed, so that threads still logging while the process exits find it intact.
Slot& slot() {
  alignas(Slot) static unsigned char storage[sizeof(Slot)];
  static Slot* const instance = ::new (storage) Slot();
  return *instance;
}

using PanicSlot = std::atomic<std::shared_ptr<PanicHandler>>;

// Built by placement new like the subscriber slot, so no destructor runs at exit and a late panic
// still finds it.
PanicSlot& panic_slot() {
  alignas(PanicSlot) static unsigned char storage[sizeof(PanicSlot)];
  static PanicSlot* const instance = ::new (storage) PanicSlot();
  return *instance;
}

// Head of this thread's list of open spans. It points into a live Span object, so a frame is valid
// only while that Span exists.
thread_local const SpanFrame* innermost_span = nullptr;

void deliver(const Event& event) {
  // A copy of the pointer keeps the subscriber alive for this call even if the slot changes meanwhile.
  std::shared_ptr<Subscriber> subscriber = slot().load(std::memory_order_acquire);
  if (subscriber) {
    subscriber->on_event(event);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::TRACE: return "TRACE";
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARN: return "WARN";
    case Level::ERROR: return "ERROR";
  }
  return "ERROR";
}

bool install_subscriber(std::shared_ptr<Subscriber> subscriber) {
  // An empty expected pointer lets the exchange succeed only while the slot is null; when two
  // threads race to install, the loser gets false and leaves the winner's subscriber in place.
  std::shared_ptr<Subscriber> expected;
  return slot().compare_exchange_strong(expected, std::move(subscriber), std::memory_order_acq_rel);
}

std::shared_ptr<Subscriber> replace_subscriber(std::shared_ptr<Subscriber> subscriber) {
  return slot().exchange(std::move(subscriber), std::memory_order_acq_rel);
}

std::shared_ptr<Subscriber> uninstall_subscriber() { return replace_subscriber(nullptr); }

std::shared_ptr<Subscriber> current_subscriber() { return slot().load(std::memory_order_acquire); }

void event(const CallSite& site, std::string_view message, std::initializer_list<Field> fields) {
  event_with(site, message, std::span<const Field>(fields.begin(), fields.size()));
}

void event_with(const CallSite& site, std::string_view message, std::span<const Field> fields) {
  deliver(Event{site.level, site.target, message, fields, &site, site.file, site.line, innermost_span});
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
           std::source_location where) {
  event_from(level, target, message, std::span<const Field>(fields.begin(), fields.size()), where.file_name(),
             where.line());
}

void event_from(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
                std::string_view file, std::uint32_t line) {
  deliver(Event{level, target, message, fields, nullptr, file, line, innermost_span});
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields)
    : frame_{level, target, name, {}, innermost_span} {
  // append_fields puts a blank before each field, so " a=1 b=x" loses its first character below;
  // an empty list renders nothing and leaves nothing to erase.
  append_fields(frame_.fields, std::span<const Field>(fields.begin(), fields.size()));
  if (!frame_.fields.empty()) {
    frame_.fields.erase(0, 1);
  }
  // Linked last, once the frame is complete: if rendering the fields throws, no destructor runs,
  // and innermost_span still names the parent.
  innermost_span = &frame_;
}

// Spans on a thread must close in reverse order of opening, because the parent is restored without
// checking that this frame is still the innermost.
Span::~Span() { innermost_span = frame_.parent; }

const SpanFrame* current_span() { return innermost_span; }

std::shared_ptr<PanicHandler> replace_panic_handler(std::shared_ptr<PanicHandler> handler) {
  return panic_slot().exchange(std::move(handler), std::memory_order_acq_rel);
}

void report_panic(const PanicLocation* where) noexcept {
  std::shared_ptr<PanicHandler> handler = panic_slot().load(std::memory_order_acquire);
  if (handler) {
    handler->on_panic(where);
  }
}

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    // Plain char may be signed, which would make UTF-8 bytes such as 0xc3 negative and pass for
    // control characters. As unsigned values they are copied through, while 0x1b becomes \x1b.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte); break;
    }
  }
}

void append_value(std::string& out, const Value& value) {
  auto to = std::back_inserter(out);
  // The numeric accessors share a union, so only the one that matches kind() may be read.
  switch (value.kind()) {
    case Value::Kind::text: append_escaped(out, value.text()); break;
    case Value::Kind::signed_int: fmt::format_to(to, "{}", value.signed_int()); break;
    case Value::Kind::unsigned_int: fmt::format_to(to, "{}", value.unsigned_int()); break;
    case Value::Kind::boolean: out += value.boolean() ? "true" : "false"; break;
    case Value::Kind::floating: fmt::format_to(to, "{}", value.floating()); break;
    case Value::Kind::redacted: out += kRedactedText; break;
  }
}

void append_fields(std::string& out, std::span<const Field> fields) {
  for (const Field& field : fields) {
    out.push_back(' ');
    append_escaped(out, field.name);
    out.push_back('=');
    append_value(out, field.value);
  }
}

}  // namespace desktop_core::log

#pragma once

// The structured log facade that all code calls. An event has a level, a target (the logging module's namespace
// path), a message and named fields. Events go to one process-wide subscriber; with none installed they are dropped.
//
//   inline constexpr std::string_view kLogTarget = "desktop_core::store::launch_state";
//   VQ_WARN(kLogTarget, "launch state could not be written; the next launch retries", {"kind", "permission-denied"});
//   VQ_INFO(kLogTarget, "runtime versions", {"app", "3.0.2"}, {"webview", version});
//
// Each VQ_* statement owns one static CallSite record; the program's repeat gate tells logging statements apart by it.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace desktop_core::log {

// In order of severity: a level compares greater than every less severe one.
enum class Level : std::uint8_t { TRACE, DEBUG, INFO, WARN, ERROR };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// What a redacted value prints as.
inline constexpr std::string_view kRedactedText = "<redacted>";

// A field value that holds a secret. Whatever it is made from is dropped at once, so the secret never reaches the
// log path; it prints as kRedactedText.
class Redacted {
 public:
  Redacted() = default;
  template <class T>
  explicit Redacted(const T&) {}
};

// A field value: text, a signed or unsigned integer, a boolean, a floating-point number or a redacted secret.
// Text is borrowed: it must stay alive until the logging call returns (a temporary in the same statement does).
class Value {
 public:
  enum class Kind : std::uint8_t { text, signed_int, unsigned_int, boolean, floating, redacted };

  Value(std::string_view text) : kind_(Kind::text), text_(text) {}
  Value(const char* text) : kind_(Kind::text), text_(text) {}
  Value(const std::string& text) : kind_(Kind::text), text_(text) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && std::is_signed_v<T>)
  Value(T number) : kind_(Kind::signed_int), signed_(number) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && std::is_unsigned_v<T>)
  Value(T number) : kind_(Kind::unsigned_int), unsigned_(number) {}
  template <std::same_as<bool> T>
  Value(T flag) : kind_(Kind::boolean), boolean_(flag) {}
  Value(double number) : kind_(Kind::floating), floating_(number) {}
  Value(float number) : kind_(Kind::floating), floating_(number) {}
  Value(Redacted) : kind_(Kind::redacted) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t signed_int() const { return signed_; }
  std::uint64_t unsigned_int() const { return unsigned_; }
  bool boolean() const { return boolean_; }
  double floating() const { return floating_; }

 private:
  Kind kind_;
  std::string_view text_;
  union {
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_;
    bool boolean_;
    double floating_;
  };
};

// A named field. The name is borrowed like text values (a literal in practice).
struct Field {
  std::string_view name;
  Value value;
};

// The static record of one logging statement. Made by the VQ_* macros, one per statement; its address is the
// statement's identity.
struct CallSite {
  Level level;
  std::string_view target;
  const char* file;
  std::uint32_t line;
};

// One open span on the logging thread, innermost first through parent.
struct SpanFrame {
  Level level;
  std::string_view target;
  std::string_view name;
  std::string fields;  // rendered as by append_fields, without the leading blank: "a=1 b=x", or empty
  const SpanFrame* parent;
};

// An event as the subscriber sees it. Everything it points to lives until on_event returns.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const CallSite* site;   // the logging statement; null for an event logged without one (see event() below)
  std::string_view file;  // events without a call site: the source file and line, "" and 0 when unknown
  std::uint32_t line;
  const SpanFrame* span;  // the innermost span open on the logging thread, null outside spans
};

// The receiver of every event. Called on the logging thread with no lock of the facade held, so it may block;
// it must be safe to call from several threads at once.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_event(const Event& event) = 0;
};

// The process-wide subscriber slot; all four are thread-safe. An event that is being delivered while the slot
// changes still reaches the subscriber it started with, which is kept alive until it returns.
// install_subscriber: installs when the slot is empty and answers true; answers false and changes nothing otherwise.
bool install_subscriber(std::shared_ptr<Subscriber> subscriber);
// replace_subscriber: installs (null empties the slot) and answers the one it replaced.
std::shared_ptr<Subscriber> replace_subscriber(std::shared_ptr<Subscriber> subscriber);
// uninstall_subscriber: empties the slot and answers the one it held.
std::shared_ptr<Subscriber> uninstall_subscriber();
std::shared_ptr<Subscriber> current_subscriber();

// Logs through a logging statement's call site (the VQ_* macros call this).
void event(const CallSite& site, std::string_view message, std::initializer_list<Field> fields = {});
// The same with a field list built at run time.
void event_with(const CallSite& site, std::string_view message, std::span<const Field> fields);
// Logs without a call site: for records taken over from another logging facility and for targets known only at
// run time. The program's repeat gate keys such an event by its level, target, file and line.
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
           std::source_location where = std::source_location::current());
void event_from(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
                std::string_view file, std::uint32_t line);

// A span: while it lives, events logged on this thread carry it (and the spans around it). Spans follow the
// thread, so open one only around synchronous work, never across an await. Target and name are borrowed
// (literals in practice); the fields are rendered when the span opens.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  SpanFrame frame_;
};

// The innermost span open on this thread, or null.
const SpanFrame* current_span();

// Where a panic happened, when known.
struct PanicLocation {
  std::string_view file;
  std::uint32_t line;
};

// Receives panic reports. Called on the panicking thread; must neither block nor throw.
class PanicHandler {
 public:
  virtual ~PanicHandler() = default;
  virtual void on_panic(const PanicLocation* where) noexcept = 0;
};

// Installs the process-wide panic handler (null removes it) and answers the one it replaced. Thread-safe.
std::shared_ptr<PanicHandler> replace_panic_handler(std::shared_ptr<PanicHandler> handler);
// Tells the panic handler that a panic (an exception escaping a unit of work) happened; without a handler nothing
// happens. The exception's message is never passed on.
void report_panic(const PanicLocation* where = nullptr) noexcept;

// Rendering shared by every sink, so that all of them write the same text.
// Appends text with control characters (below U+0020, and U+007F) escaped: \n \r \t, others as \xNN.
void append_escaped(std::string& out, std::string_view text);
// Appends a value: escaped text, decimal integers, true/false, the shortest round-trip float, kRedactedText.
void append_value(std::string& out, const Value& value);
// Appends " name=value" for each field.
void append_fields(std::string& out, std::span<const Field> fields);

}  // namespace desktop_core::log

// VQ_LOG(level, target, message, fields...): level and target must be constant expressions; each field is
// written {"name", value}.
#define VQ_LOG(level, target, message, ...)                                                                   \
  do {                                                                                                        \
    static constexpr ::desktop_core::log::CallSite vq_log_call_site{(level), (target), __FILE__, __LINE__}; \
    ::desktop_core::log::event(vq_log_call_site, (message), {__VA_ARGS__});                                 \
  } while (false)

#define VQ_TRACE(target, message, ...) VQ_LOG(::desktop_core::log::Level::TRACE, target, message, __VA_ARGS__)
#define VQ_DEBUG(target, message, ...) VQ_LOG(::desktop_core::log::Level::DEBUG, target, message, __VA_ARGS__)
#define VQ_INFO(target, message, ...) VQ_LOG(::desktop_core::log::Level::INFO, target, message, __VA_ARGS__)
#define VQ_WARN(target, message, ...) VQ_LOG(::desktop_core::log::Level::WARN, target, message, __VA_ARGS__)
#define VQ_ERROR(target, message, ...) VQ_LOG(::desktop_core::log::Level::ERROR, target, message, __VA_ARGS__)

#pragma once

// The control messages of a relay channel, and the rule that tells a control message of the speech service from
// its data. The desktop's own messages are JSON values for ipc::frame::encode_message on the relay's channel,
// built with their members in byte order of the names, so their bytes are fixed however they are written.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/json/value.hpp"

namespace desktop_core::bridge::relay::frames {

// The member that marks a speech-service text as a control message when it is the boolean true.
inline constexpr std::string_view kRelayMember = "__vq_relay";
// The bytes an IPC message frame adds to its payload.
inline constexpr std::uint64_t kFrameHeader = 9;
// What a speech-service message may take on the relay channel, its frame header included.
inline constexpr std::uint64_t kControlBudget = 160000;
// The longest close reason sent to the extension.
inline constexpr std::size_t kMaxCloseReason = 123;
// The deepest nesting of a control object (itself level 1); one level more goes on as data, since wrapped it
// would pass the link's 64 levels.
inline constexpr std::size_t kMaxControlDepth = 63;

// {"t":"ready"}.
json::Value ready_frame();
// {"code":"network_deepgram","t":"error"} when the speech service could not be reached over the network,
// {"code":"relay_unavailable","t":"error"} otherwise; no other code is ever sent.
json::Value error_frame(bool network);
// {"pause":true,"t":"backpressure"} or {"pause":false,"t":"backpressure"}.
json::Value backpressure_frame(bool pause);
// {"code":N,"reason":"…","t":"close"}, the reason cut to its longest prefix of at most 123 bytes that ends on a
// character boundary (before a byte that is not a UTF-8 continuation byte).
json::Value close_frame(std::uint16_t code, std::string_view reason);
// {"control":object,"t":"control"}, the object whole (its "__vq_relay" member included).
json::Value wrap_control(json::Value object);

enum class ControlBudgetError : std::uint8_t { over_budget };
std::string_view display(ControlBudgetError);  // "control frame over budget"

// Counts the bytes of a control message against its limit. A write that would take the count past the limit (or
// wrap it) adds nothing and fails; an empty write always succeeds.
class ControlFrameBudget {
 public:
  explicit ControlFrameBudget(std::uint64_t limit) : limit_(limit) {}
  std::expected<void, ControlBudgetError> add(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > limit_ || count_ > limit_ - bytes.size()) {
      return std::unexpected(ControlBudgetError::over_budget);
    }
    count_ += bytes.size();
    return {};
  }
  // The JSON writer's sink: false is ControlBudgetError::over_budget.
  bool write(std::string_view bytes) { return add(bytes).has_value(); }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
  std::uint64_t limit_;
};

// What one text message of the speech service is.
enum class TextClass : std::uint8_t {
  control,      // a control message: send `wrapped` as a message frame
  data,         // the text goes on unchanged as data
  over_budget,  // a control message whose wrapped form passes the budget: an error of the speech service
};

struct Classified {
  TextClass kind = TextClass::data;
  json::Value wrapped;  // the wrapped control message; null unless kind is control
};

// A control message is a JSON text whose top-level value is an object with "__vq_relay" the boolean true (the
// name compared after its escapes are resolved; of repeated members the last counts), nested fewer than 64
// containers deep. It is read with the strict reader, wrapped whole with its members in byte order and its
// numbers in the forms read, and must fit `budget` less the 9 bytes of a frame header. Texts that spell neither
// the member nor a \u escape are data without being read.
Classified classify_text(std::string_view text, std::uint64_t budget = kControlBudget);

}  // namespace desktop_core::bridge::relay::frames

/*
 * Gives the StreamError values a Boost error category, so that they can travel as ordinary error
 * codes and be turned back into text.
 */
#include "core/bridge/relay/ws/beast_stream.hpp"

namespace desktop_core::bridge::relay::ws {

namespace {

class StreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "relay stream"; }
  std::string message(int value) const override {
    switch (static_cast<StreamError>(value)) {
      case StreamError::end: return "the transport ended";
      case StreamError::reset: return "the transport was reset";
      case StreamError::closed: return "the transport was closed";
      case StreamError::other: return "the transport failed";
      case StreamError::frames_over: return "a message of too many frames";
      case StreamError::not_upgrade: return "no synchronous transfer outside the upgrade";
    }
    // A number outside StreamError still gets a text.
    return "relay stream error";
  }
};

}  // namespace

// The category sets no id, so Boost compares it by address and all callers must share this one
// static object, built on the first call.
const boost::system::error_category& stream_category() {
  static const StreamCategory category;
  return category;
}

}  // namespace desktop_core::bridge::relay::ws

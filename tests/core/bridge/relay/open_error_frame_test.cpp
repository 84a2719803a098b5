// The relay-open-error frame written straight for a checked reqId is the frame the general encoder makes of the
// relay_open_error_value, byte for byte, and any other reqId still goes the general way.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/bridge/frames/reply.hpp"
#include "core/bridge/relay/relay_bridge.hpp"
#include "core/ipc/frame.hpp"

namespace {

namespace relay = desktop_core::bridge::relay;
namespace frames = desktop_core::bridge::frames;
namespace frame = desktop_core::ipc::frame;

std::optional<std::string> general(std::string_view req_id, frames::OpenErrorCode code) {
  auto encoded = frame::encode_message(frame::kControlChannel, frames::relay_open_error_value(req_id, code));
  if (!encoded) return std::nullopt;
  return *encoded;
}

TEST(RelayOpenErrorFrame, IsTheEncodedValueForEveryReqId) {
  const std::string reqids[] = {
      "r1",
      "A-z-0-9",
      std::string(64, 'x'),   // the longest checked reqId
      std::string(65, 'x'),   // too long to be checked: the general way
      "",                     // empty: the general way
      "a\"b\\c",              // escapes
      std::string("nul\0x", 5),
      "caf\xc3\xa9",          // a character beyond ASCII
      "bad\xff",              // not UTF-8: neither way builds a frame
  };
  for (const frames::OpenErrorCode code : {frames::OpenErrorCode::relay_unavailable,
                                           frames::OpenErrorCode::stt_not_configured}) {
    for (const std::string& req_id : reqids) {
      EXPECT_EQ(relay::open_error_frame(req_id, code), general(req_id, code))
          << "reqId of " << req_id.size() << " bytes, code " << frames::as_str(code);
    }
  }
}

TEST(RelayOpenErrorFrame, CarriesTheMessageOnTheControlChannel) {
  const std::optional<std::string> written = relay::open_error_frame("r1", frames::OpenErrorCode::relay_unavailable);
  ASSERT_TRUE(written);
  const std::string payload = R"({"code":"relay_unavailable","reqId":"r1","type":"relay-open-error"})";
  EXPECT_EQ(*written, *frame::encode_frame(frame::kControlChannel, 1, payload));
}

}  // namespace

// The frame count under Beast's WebSocket: however the server's bytes are cut into reads, a message trips the
// bound at the header of its frame after the 4096th, and only there.

#include "core/bridge/relay/ws/message_frames.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/bridge/relay/ws/socket.hpp"

namespace {

namespace ws = desktop_core::bridge::relay::ws;

// A server's frame: unmasked unless `masked`, the length in its shortest form unless `form` names 126 or 127.
std::string frame(std::uint8_t first, std::size_t size, bool masked = false, int form = 0) {
  std::string out(1, static_cast<char>(first));
  const char mask = masked ? static_cast<char>(0x80) : 0;
  if (form == 127 || size > 0xFFFF) {
    out += static_cast<char>(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((std::uint64_t{size} >> shift) & 0xFF);
  } else if (form == 126 || size >= 126) {
    out += static_cast<char>(mask | 126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
  } else {
    out += static_cast<char>(mask | size);
  }
  if (masked) out += std::string(4, '\x11');
  return out + std::string(size, 'p');
}

struct Fed {
  std::size_t kept = 0;  // the bytes handed up before the trip, or all of them
  bool tripped = false;
};

// Feeds `bytes` in reads of `piece` bytes, as a stream would, stopping at the trip.
Fed feed(const std::string& bytes, std::size_t piece, ws::MessageFrames& frames) {
  Fed out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    const std::size_t kept =
        frames.feed({reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n});
    out.kept += kept;
    if (kept < n) {
      out.tripped = true;
      return out;
    }
  }
  return out;
}

TEST(MessageFrames, TheBoundTripsAtTheSameHeaderWhateverTheReads) {
  const std::size_t most = ws::kMaxMessageFrames;
  struct Case {
    const char* name;
    std::string before;   // the frames up to the bound
    std::string over;     // the frame that goes over, if any
  };
  std::string masked_pieces;
  for (std::size_t i = 0; i + 1 < most; ++i) masked_pieces += frame(0x00, 130, true, 126);
  std::string pings_between;
  for (std::size_t i = 0; i < 2 * most; ++i) pings_between += frame(0x89, 3);
  std::string empties;
  for (std::size_t i = 0; i + 1 < most; ++i) empties += frame(0x00, 0);
  const Case cases[] = {
      {"empty continuations", frame(0x01, 1) + empties, frame(0x00, 0)},
      {"masked 126-form pieces", frame(0x02, 1, true) + masked_pieces, frame(0x80, 5, false, 127)},
      {"a ping as the frame over", frame(0x01, 1) + empties, frame(0x89, 0)},
      {"exactly the bound, then pings outside any message", frame(0x01, 1) + empties.substr(2) + frame(0x80, 1) +
                                                                pings_between,
       ""},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1536}, c.before.size() + 100}) {
      ws::MessageFrames frames;
      const Fed fed = feed(c.before + c.over, piece, frames);
      EXPECT_EQ(fed.tripped, !c.over.empty()) << c.name << ", reads of " << piece;
      // The bytes before the header that goes over are handed up; of that header at most what an earlier read
      // held of it.
      if (fed.tripped) {
        EXPECT_GE(fed.kept, c.before.size()) << c.name << ", reads of " << piece;
        EXPECT_LT(fed.kept, c.before.size() + 14) << c.name << ", reads of " << piece;
      } else {
        EXPECT_EQ(fed.kept, c.before.size()) << c.name << ", reads of " << piece;
      }
    }
  }
}

}  // namespace

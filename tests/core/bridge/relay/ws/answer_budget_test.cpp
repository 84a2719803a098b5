/*
 * Checks the running byte count kept over the head of a relay's HTTP upgrade answer. Heads padded
 * to an exact size are cut into reads of various lengths and fed to a fresh budget, with frame
 * bytes following so that counting past the head would show. A second table feeds short texts in
 * one call and looks only at the phase reached.
 */
#include "core/bridge/relay/ws/answer_budget.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

namespace ws = desktop_core::bridge::relay::ws;
using Phase = ws::AnswerBudget::Phase;

// A view, not a copy: the string must outlive the call it is passed to, which a temporary argument
// does.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A head of exactly `size` bytes after `leading` CR LF pairs, the pairs counted in the size.
std::string head_of(std::size_t size, std::size_t leading = 0) {
  std::string head(leading * 2, '\0');
  for (std::size_t i = 0; i < leading; ++i) head.replace(i * 2, 2, "\r\n");
  head += "HTTP/1.1 101 Switching Protocols\r\nX-Pad: ";
  // The 4 is the closing CR LF CR LF. For size 16384 with 3 pairs, 6 + 41 bytes stand already, so
  // 16333 pad bytes follow. A size under 45 plus the pairs would wrap around.
  head += std::string(size - head.size() - 4, 'p');
  head += "\r\n\r\n";
  return head;
}

TEST(RelayAnswerBudget, CountsLeadingLineEndsAndTheHeadOnly) {
  struct Case {
    const char* name;
    std::string head;
    std::size_t read_size;
    bool within;
  };
  const Case cases[] = {
      {"exactly the budget, after CR LFs", head_of(16384, 3), 16384, true},
      {"in small reads", head_of(16384, 3), 7, true},
      {"12000 bytes", head_of(12000), 512, true},
      {"one over", head_of(16385), 16385, false},
      {"one over by its leading CR LF", head_of(16385, 1), 100, false},
  };
  for (const Case& c : cases) {
    ws::AnswerBudget budget;
    bool within = true;
    const std::string after = c.head + std::string(40000, 'f');  // frames after the head are not counted
    // `within` is part of the condition, so the first refusal ends the loop and no later count can
    // overwrite it.
    for (std::size_t at = 0; at < after.size() && within; at += c.read_size)
      within = budget.count(bytes_of(after.substr(at, c.read_size)));
    EXPECT_EQ(within, c.within) << c.name;
    if (c.within) {
      EXPECT_EQ(budget.phase(), Phase::done) << c.name;
      EXPECT_EQ(budget.counted(), c.head.size()) << c.name;
    }
  }
}

TEST(RelayAnswerBudget, LineStates) {
  struct Case {
    const char* name;
    std::string text;
    Phase phase;
  };
  // A doubled CR is accepted at the end of a line with text, but on the blank line it keeps the
  // head open, as bare LFs do.
  const Case cases[] = {
      {"only line ends", "\r\n\n\r", Phase::leading},
      {"bare LF LF", "HTTP\n\n", Phase::head},
      {"CR CR LF CR LF ends", "HTTP\r\r\n\r\n", Phase::done},
      {"CR LF CR CR LF does not", "HTTP\r\n\r\r\n", Phase::head},
      {"CR LF LF does not", "HTTP\r\n\n", Phase::head},
  };
  for (const Case& c : cases) {
    ws::AnswerBudget budget;
    EXPECT_TRUE(budget.count(bytes_of(c.text)));
    EXPECT_EQ(budget.phase(), c.phase) << c.name;
  }
}

}  // namespace

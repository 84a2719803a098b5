// The upgrade's answer read as the dial reads it: in pieces, each counted against the budget until the head's
// end, then checked. The count agrees with a plain search for the head's end; a head that is taken ends exactly
// there, answered 101 with the key's accept; any bytes at all go through the check without harm.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/bridge/relay/ws/answer_budget.hpp"
#include "core/bridge/relay/ws/upgrade_answer.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {
namespace {

namespace ws = desktop_core::bridge::relay::ws;

// RFC 6455's example key.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Broken upgrade_answer(std::string_view input) {
  // [read size (0: all at once)][budget (0: the dialer's, else 16 bytes a step)][answer]
  if (input.size() < 2) return std::nullopt;
  const std::size_t read_size = static_cast<unsigned char>(input[0]);
  const auto pick = static_cast<unsigned char>(input[1]);
  const std::uint64_t budget = pick == 0 ? ws::kAnswerBudget : std::uint64_t{pick} * 16;
  const std::string_view answer = input.substr(2);

  // Any bytes, whole, head or not.
  (void)ws::check_upgrade_answer(bytes_of(answer), kKey, budget);

  // Where the head ends by the description: after the leading CR and LF bytes, at the first empty line.
  const std::size_t leading = std::min(answer.find_first_not_of("\r\n"), answer.size());
  const std::size_t found = answer.find("\r\n\r\n", leading);
  const std::size_t head_end = found == std::string_view::npos ? std::string_view::npos : found + 4;
  const bool within = head_end != std::string_view::npos ? head_end <= budget : answer.size() <= budget;

  ws::AnswerBudget counter(budget);
  std::size_t read = 0;
  bool over = false;
  while (counter.phase() != ws::AnswerBudget::Phase::done && read < answer.size()) {
    const std::size_t n = read_size == 0 ? answer.size() - read : std::min(read_size, answer.size() - read);
    if (!counter.count(bytes_of(answer.substr(read, n)))) {
      over = true;
      break;
    }
    read += n;
  }
  if (over == within) return over ? "a head within its budget counted over it" : "a head over its budget let through";
  if (over) return std::nullopt;
  const bool done = counter.phase() == ws::AnswerBudget::Phase::done;
  if (done != (head_end != std::string_view::npos)) {
    return done ? "a head's end counted where it has none" : "a head's end missed";
  }
  if (!done) {
    if (counter.counted() != answer.size()) return "bytes of an unfinished head not counted";
    return std::nullopt;
  }
  if (counter.counted() != head_end) {
    return fmt::format("the count stopped at {}, the head ends at {}", counter.counted(), head_end);
  }

  const auto used = ws::check_upgrade_answer(bytes_of(answer.substr(0, read)), kKey, budget);
  if (!used) {
    const ws::DialError& error = used.error();
    if (error.kind == ws::DialKind::upgrade_status && error.status == 101) return "101 refused as a status";
    if (error.kind != ws::DialKind::upgrade_status && error.kind != ws::DialKind::handshake)
      return "a check failure of another kind";
    return std::nullopt;
  }
  if (*used != head_end) return fmt::format("a taken head ends at {}, the count at {}", *used, head_end);
  const std::string_view taken = answer.substr(leading, head_end - leading);
  if (!taken.starts_with("HTTP/") || taken.substr(8, 4) != " 101") return "a taken head of another status";
  if (taken.find(ws::accept_for(kKey)) == std::string_view::npos) return "a taken head without the key's accept";
  return std::nullopt;
}

}  // namespace vq_fuzz

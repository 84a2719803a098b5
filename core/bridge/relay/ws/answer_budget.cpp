/*
 * Counts the upgrade answer byte by byte up to the empty line that ends its head, keeping the
 * line-end state between calls so that a CR LF CR LF split over two reads is still found.
 */
#include "core/bridge/relay/ws/answer_budget.hpp"

namespace desktop_core::bridge::relay::ws {

bool AnswerBudget::count(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    if (phase_ == Phase::done) return true;
    if (++counted_ > budget_) return false;
    const bool cr = byte == '\r';
    const bool lf = byte == '\n';
    if (phase_ == Phase::leading) {
      if (cr || lf) continue;
      phase_ = Phase::head;
    }
    if (cr) {
      // A CR that does not follow CR LF starts the match again, so CR CR LF CR LF still ends the
      // head.
      line_ = line_ == Line::cr_lf ? Line::cr_lf_cr : Line::cr;
    } else if (lf) {
      if (line_ == Line::cr) {
        line_ = Line::cr_lf;
      } else if (line_ == Line::cr_lf_cr) {
        phase_ = Phase::done;
      } else {
        line_ = Line::none;
      }
    } else {
      line_ = Line::none;
    }
  }
  return true;
}

}  // namespace desktop_core::bridge::relay::ws

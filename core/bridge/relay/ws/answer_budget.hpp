#pragma once

// The count of the upgrade answer's head against its byte budget: leading CR and LF bytes and the head up to and
// with its empty line; the frames after it are not counted.

#include <cstdint>
#include <span>
#include <string_view>

namespace desktop_core::bridge::relay::ws {

inline constexpr std::uint64_t kAnswerBudget = 16384;

// "the relay upgrade answer is over its budget"
inline constexpr std::string_view kOverBudget = "the relay upgrade answer is over its budget";

class AnswerBudget {
 public:
  enum class Line : std::uint8_t { none, cr, cr_lf, cr_lf_cr };
  enum class Phase : std::uint8_t { leading, head, done };

  explicit AnswerBudget(std::uint64_t budget = kAnswerBudget) : budget_(budget) {}

  // Counts the bytes of one read in order; false once the count passes the budget (the read fails then). Bytes
  // after the head's end are not looked at.
  bool count(std::span<const std::uint8_t> bytes);

  std::uint64_t counted() const { return counted_; }
  Phase phase() const { return phase_; }

 private:
  std::uint64_t budget_;
  std::uint64_t counted_ = 0;
  Line line_ = Line::none;
  Phase phase_ = Phase::leading;
};

}  // namespace desktop_core::bridge::relay::ws

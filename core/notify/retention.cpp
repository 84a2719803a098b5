/*
 * Tracks shown notices by token so that a later click can be matched to its action. show_notice
 * numbers a notice, withdraws the one it pushed out, if any, and then calls the shower; settle
 * takes the token back out and may open the dashboard. The set's mutex covers only its own short
 * operations, so the shower and the click sink run without it.
 */
#include "core/notify/retention.hpp"

#include <string>

#include "core/log/log.hpp"

namespace desktop_core::notify::retention {

namespace {

class NullClicks final : public ClickSink {
 public:
  void open_dashboard(std::uint8_t) override {}
};

}  // namespace

std::shared_ptr<ClickSink> ClickSink::null_object() {
  // One shared instance, created on the first call; it holds no state, so all callers can use it.
  static const auto null = std::make_shared<NullClicks>();
  return null;
}

RetainedSet::Numbered RetainedSet::number(ClickAction click) {
  std::lock_guard lock(mutex_);
  Numbered numbered{next_++, std::nullopt};
  if (kept_.size() >= kRetainedCap) {
    // Tokens only grow and the map is ordered by them, so the first entry is the oldest: with 1 to
    // 32 kept, token 33 evicts 1.
    const auto oldest = kept_.begin();
    numbered.evicted = oldest->first;
    kept_.erase(oldest);
  }
  kept_.emplace(numbered.token, click);
  return numbered;
}

std::optional<ClickAction> RetainedSet::take(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  const auto found = kept_.find(token);
  if (found == kept_.end()) return std::nullopt;
  const ClickAction click = found->second;
  kept_.erase(found);
  return click;
}

std::size_t RetainedSet::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

void show_notice(RetainedSet& set, NoticeShower& shower, ClickSink& clicks, const NoticeKind& kind,
                 std::string_view language) {
  // A panic here reaches the caller's guard (the effect's): nothing is numbered yet.
  const Notice notice = notice_text(kind, language);
  // Numbered before it is shown, so that a click arriving while show is still running finds its
  // token.
  const RetainedSet::Numbered numbered = set.number(notice.click);
  if (numbered.evicted) {
    try {
      // The evicted token has already left the set, so settling it later does nothing. A throw
      // here must not keep the new notice from being shown.
      shower.withdraw(*numbered.evicted);
    } catch (...) {
      VQ_WARN(kLogTarget, "notification withdraw panicked", {"token", *numbered.evicted});
    }
    VQ_INFO(kLogTarget, "notification evicted from the retained set", {"token", *numbered.evicted},
            {"outcome", "dismissed"});
  }
  std::optional<NotifyFailure> failure;
  try {
    failure = shower.show(notice, numbered.token);
  } catch (...) {
    VQ_WARN(kLogTarget, "notification backend panicked", {"token", numbered.token});
    // Frees the slot at once; otherwise the token would stay until eviction.
    settle(set, clicks, numbered.token, Outcome::not_shown);
    return;
  }
  if (failure) {
    VQ_WARN(kLogTarget, "notification not shown", {"token", numbered.token}, {"error", failure_text(*failure)});
    settle(set, clicks, numbered.token, Outcome::not_shown);
  }
}

void settle(RetainedSet& set, ClickSink& clicks, std::uint64_t token, Outcome outcome) {
  // Taking removes the token under the lock, so if two outcomes arrive for one notice, only the
  // first can act.
  const std::optional<ClickAction> click = set.take(token);
  if (!click) {
    VQ_DEBUG(kLogTarget, "notification settle for an unknown token", {"token", token});
    return;
  }
  if (outcome != Outcome::clicked || *click == ClickAction::nothing) return;
  try {
    // Nothing was ruled out above, so the 0 stands for reveal_status.
    clicks.open_dashboard(*click == ClickAction::reveal_updates ? 1 : 0);
  } catch (...) {
    VQ_ERROR(kLogTarget, "notification click handler panicked", {"token", token});
  }
}

}  // namespace desktop_core::notify::retention

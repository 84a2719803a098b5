/*
 * Routes notifications from a window label to its page channel. The map's lock covers only finding
 * or swapping the shared handle; numbering and sending follow under the subscription's own lock,
 * so a slow channel does not hold up other labels. A send that already has its handle may still
 * finish on a subscription that was just replaced or removed.
 */
#include "shell/windows/commands/subscriptions.hpp"

#include <charconv>
#include <optional>
#include <utility>

namespace velquarin_desktop_lib::windows::commands {

std::string_view wire_name(Notification notification) {
  switch (notification) {
    case Notification::state: return "state";
    case Notification::scrollToUpdates: return "scrollToUpdates";
    case Notification::scrollToStatus: return "scrollToStatus";
  }
  return "state";
}

std::string notification_text(Notification notification, std::uint64_t seq) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615, so to_chars cannot run out
  // of room.
  char digits[20];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), seq).ptr;
  std::string text = "{\"kind\":\"";
  text += wire_name(notification);
  text += "\",\"seq\":";
  text.append(digits, end);
  text += '}';
  return text;
}

Subscription::Subscription(std::unique_ptr<platform::Channel> channel, std::uint64_t first_seq)
    : channel_(std::move(channel)), seq_(first_seq) {}

bool Subscription::send(Notification notification) {
  std::lock_guard guard(mutex_);
  if (seq_ > kMaxSeq || !channel_) return false;
  const std::string text = notification_text(notification, seq_);
  if (text.size() >= kNotificationCap) return false;
  // Counted up before the channel is asked, so a refused send uses its number up: if 4 is refused,
  // the next notification is 5 and the page sees a gap.
  ++seq_;
  return channel_->send(text);
}

std::shared_ptr<Subscription> Subscriptions::find(std::string_view label) {
  std::lock_guard guard(map_mutex_);
  auto it = map_.find(label);
  return it == map_.end() ? nullptr : it->second;
}

void Subscriptions::subscribe(const std::string& label, std::unique_ptr<platform::Channel> channel) {
  auto fresh = std::make_shared<Subscription>(std::move(channel));
  std::shared_ptr<Subscription> earlier;
  {
    std::lock_guard guard(map_mutex_);
    auto& slot = map_[label];
    earlier = std::exchange(slot, fresh);
  }
  // Released here, outside the lock: a send still holding it finishes, then its channel ends.
  earlier.reset();
  // Looked up only after the new subscription is in the map: a notify_or_keep that missed it
  // stored its notification under the map's lock, so it is found here.
  std::optional<Notification> kept;
  {
    std::lock_guard guard(kept_mutex_);
    if (auto it = kept_.find(label); it != kept_.end()) {
      kept = it->second;
      kept_.erase(it);
    }
  }
  // Usually goes out as number 0, but a notify that found the new subscription in the meantime may
  // have taken that number first.
  if (kept) fresh->send(*kept);
}

void Subscriptions::notify(std::string_view label, Notification notification) {
  if (auto subscription = find(label)) subscription->send(notification);
}

void Subscriptions::notify_or_keep(std::string_view label, Notification notification) {
  std::shared_ptr<Subscription> subscription;
  {
    std::lock_guard guard(map_mutex_);
    if (auto it = map_.find(label); it != map_.end()) {
      subscription = it->second;
    } else {
      // Still under the map's lock: a subscribe of the label cannot slip in between the look and the keep.
      std::lock_guard keep(kept_mutex_);
      kept_.insert_or_assign(std::string(label), notification);
    }
  }
  if (subscription) subscription->send(notification);
}

void Subscriptions::unsubscribe(std::string_view label) {
  std::shared_ptr<Subscription> gone;
  {
    std::lock_guard guard(map_mutex_);
    if (auto it = map_.find(label); it != map_.end()) {
      gone = std::move(it->second);
      map_.erase(it);
    }
  }
  // Released after the map's lock, since this may be the last holder and then ends the channel.
  gone.reset();
  drop_kept(label);
}

void Subscriptions::drop_kept(std::string_view label) {
  std::lock_guard guard(kept_mutex_);
  if (auto it = kept_.find(label); it != kept_.end()) kept_.erase(it);
}

}  // namespace velquarin_desktop_lib::windows::commands

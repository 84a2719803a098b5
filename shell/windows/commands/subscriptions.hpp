#pragma once

// The dashboard's push subscriptions: at most one page channel per window label, over which the shell sends small
// numbered notifications that tell the page what to do next, and one kept notification per label for a window
// that has not subscribed yet (one being made).
//
// Locks: the subscription map, the kept map and each subscription have a mutex of their own, held for one read,
// store or take. Order: the subscription map before the kept map (nested only in notify_or_keep); a subscription's
// own mutex is never taken while the map is held, and sending happens under it, so one subscription's numbers
// reach its channel in increasing order.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/platform/shell.hpp"

namespace velquarin_desktop_lib::windows::commands {

enum class Notification : std::uint8_t { state, scrollToUpdates, scrollToStatus };

// "state", "scrollToUpdates", "scrollToStatus".
std::string_view wire_name(Notification notification);

// The largest number the page reads exactly (2^53 - 1); a subscription numbered past it sends nothing more.
inline constexpr std::uint64_t kMaxSeq = 9007199254740991;
// A notification text of this many bytes or more is never sent.
inline constexpr std::size_t kNotificationCap = 8192;

// {"kind":"<wire name>","seq":<seq>}, put together from fixed texts and the two values, not by a JSON writer.
std::string notification_text(Notification notification, std::uint64_t seq);

// One window's subscription. Shared by the table and a send in progress; dropping the last holder drops the
// channel, which tells the page that the channel ended.
class Subscription {
 public:
  explicit Subscription(std::unique_ptr<platform::Channel> channel, std::uint64_t first_seq = 0);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Numbers, writes and sends the notification; answers whether the channel took it. Past kMaxSeq, or for a text
  // of kNotificationCap bytes or more, nothing is sent and the number stays; a refused send keeps its number.
  bool send(Notification notification);

 private:
  std::mutex mutex_;
  std::unique_ptr<platform::Channel> channel_;  // guarded by mutex_
  std::uint64_t seq_;                           // guarded by mutex_: the number of the next notification
};

// None of the operations fails towards its caller. Thread-safe.
class Subscriptions {
 public:
  // A new subscription (numbered from 0) replaces the label's earlier one; a notification kept for the label is
  // sent on it at once.
  void subscribe(const std::string& label, std::unique_ptr<platform::Channel> channel);
  // Sends to the label's subscription; dropped without one.
  void notify(std::string_view label, Notification notification);
  // Sends to the label's subscription; without one, keeps it for the label (replacing one kept before).
  void notify_or_keep(std::string_view label, Notification notification);
  // Removes the label's subscription and its kept notification.
  void unsubscribe(std::string_view label);
  // Removes the label's kept notification only.
  void drop_kept(std::string_view label);

 private:
  std::shared_ptr<Subscription> find(std::string_view label);

  std::mutex map_mutex_;
  std::map<std::string, std::shared_ptr<Subscription>, std::less<>> map_;  // guarded by map_mutex_
  std::mutex kept_mutex_;
  std::map<std::string, Notification, std::less<>> kept_;  // guarded by kept_mutex_
};

}  // namespace velquarin_desktop_lib::windows::commands

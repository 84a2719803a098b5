/*
 * Checks how notifications to a page are numbered, kept back and delivered, by reading the texts a
 * recording channel took. Subscriptions are held by window label; a notification's text carries a
 * seq counted from zero, while the channel stamps its own index on what it accepts, so equal
 * numbers show that nothing was lost or reordered on the way. The channel adds an end record when
 * it is destroyed, which makes a replaced or removed subscription visible in the record the test
 * still holds. The later tests take the same path from several threads and at the top of the
 * number range.
 */
#include "shell/windows/commands/subscriptions.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/shell/windows/recording_channel.hpp"

namespace velquarin_desktop_lib::windows::commands {
namespace {

using testing::ElementsAre;
using vq_test::end;
using vq_test::message;

TEST(Subscriptions, NumberEachSubscriptionsNotificationsFromZeroAndASecondOneReplacesTheFirst) {
  Subscriptions subs;
  auto [first, first_got] = vq_test::recording_channel();
  subs.subscribe("dashboard", std::move(first));
  subs.notify("dashboard", Notification::state);
  subs.notify("dashboard", Notification::scrollToUpdates);
  subs.notify("dashboard", Notification::scrollToStatus);
  EXPECT_THAT(first_got->texts(),
              ElementsAre("{\"message\":{\"kind\":\"state\",\"seq\":0},\"index\":0}",
                          "{\"message\":{\"kind\":\"scrollToUpdates\",\"seq\":1},\"index\":1}",
                          "{\"message\":{\"kind\":\"scrollToStatus\",\"seq\":2},\"index\":2}"));

  auto [second, second_got] = vq_test::recording_channel();
  subs.subscribe("dashboard", std::move(second));
  subs.notify("dashboard", Notification::state);
  subs.notify("other", Notification::state);  // no subscription: dropped
  EXPECT_THAT(second_got->texts(), ElementsAre(message("state", 0, 0)));
  // The replaced channel ended; nothing more reached it.
  EXPECT_EQ(first_got->texts().size(), 4u);
  // The three messages used the indexes 0 to 2, so the end carries 3.
  EXPECT_EQ(first_got->texts().back(), end(3));
}

TEST(Subscriptions, KeepTheLatestRevealForAWindowUntilItSubscribes) {
  Subscriptions subs;
  subs.notify_or_keep("dashboard", Notification::scrollToStatus);
  subs.notify_or_keep("dashboard", Notification::scrollToUpdates);  // replaces the one kept
  subs.notify("dashboard", Notification::state);                    // not kept
  auto [channel, got] = vq_test::recording_channel();
  subs.subscribe("dashboard", std::move(channel));
  subs.notify("dashboard", Notification::state);
  // The kept reveal goes out while subscribing and takes seq 0; the state sent afterwards gets 1.
  EXPECT_THAT(got->texts(), ElementsAre(message("scrollToUpdates", 0, 0), message("state", 1, 1)));

  // A kept reveal goes with drop_kept and with unsubscribe; a subscription goes with unsubscribe.
  subs.notify_or_keep("settings", Notification::scrollToStatus);
  subs.drop_kept("settings");
  subs.notify_or_keep("window", Notification::scrollToStatus);
  subs.unsubscribe("window");
  subs.unsubscribe("dashboard");
  EXPECT_EQ(got->texts().back(), end(2));
  // An empty record for "dashboard" also shows that its kept reveal was used up by the first
  // subscription.
  for (const char* label : {"settings", "window", "dashboard"}) {
    auto [fresh, fresh_got] = vq_test::recording_channel();
    subs.subscribe(label, std::move(fresh));
    EXPECT_TRUE(fresh_got->texts().empty()) << label;
  }
}

TEST(Subscriptions, SendersOnManyThreadsReachEachChannelInTheOrderOfTheirNumbers) {
  Subscriptions subs;
  std::vector<std::shared_ptr<vq_test::ChannelRecord>> records;
  auto resubscribe = [&] {
    auto [channel, got] = vq_test::recording_channel();
    records.push_back(got);
    subs.subscribe("dashboard", std::move(channel));
  };
  resubscribe();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&subs, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) {
          subs.notify_or_keep("dashboard", Notification::scrollToStatus);
        } else {
          subs.notify("dashboard", Notification::state);
        }
      }
    });
  }
  for (int i = 0; i < 20; ++i) resubscribe();  // on this thread, while they send
  for (auto& t : senders) t.join();
  // With the senders joined, this ends the last channel, so the records are complete when they are
  // read.
  subs.unsubscribe("dashboard");
  // Every channel got the numbers 0, 1, 2, ... as its indexes, then its end.
  for (std::size_t r = 0; r < records.size(); ++r) {
    const auto texts = records[r]->texts();
    ASSERT_FALSE(texts.empty());
    // The bound leaves out the end record. A channel replaced before any send holds just that, and
    // the loop does not run.
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
      // For the third text this gives "seq":2},"index":2}. The kind is left out, since the senders
      // mix two of them.
      const std::string seq = fmt::format("\"seq\":{}}},\"index\":{}}}", i, i);
      EXPECT_TRUE(texts[i].ends_with(seq)) << "channel " << r << ": " << texts[i];
    }
    EXPECT_EQ(texts.back(), end(texts.size() - 1)) << "channel " << r;
  }
}

TEST(Subscription, SendsNothingPastTheLargestExactNumberAndKeepsTheNumberOfARefusedText) {
  auto [channel, got] = vq_test::recording_channel();
  // The refused send spends kMaxSeq - 1 and the next takes kMaxSeq itself, 9007199254740991. Its
  // index is still 0, because the recording channel does not count what it refuses.
  Subscription near_limit(std::move(channel), kMaxSeq - 1);
  got->refuse = true;
  EXPECT_FALSE(near_limit.send(Notification::state));  // the page is gone: the number is spent
  got->refuse = false;
  EXPECT_TRUE(near_limit.send(Notification::state));
  EXPECT_FALSE(near_limit.send(Notification::state));
  EXPECT_FALSE(near_limit.send(Notification::scrollToStatus));
  EXPECT_THAT(got->texts(), ElementsAre(message("state", 9007199254740991, 0)));
  // The limit belongs to the subscription: the text function alone writes any 64-bit number in
  // full.
  EXPECT_EQ(notification_text(Notification::scrollToStatus, 18446744073709551615u),
            "{\"kind\":\"scrollToStatus\",\"seq\":18446744073709551615}");
}

}  // namespace
}  // namespace velquarin_desktop_lib::windows::commands

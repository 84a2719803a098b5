// Funnel events: dropped before the binding, each queued once per process, given back when the outbox refuses
// (and then no wake), and the first binding kept.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/core/analytics/client_fixture.hpp"

namespace client_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
namespace funnel = desktop_core::analytics::funnel;
using Funnel = funnel::FunnelEvent;

constexpr std::string_view kFunnelTarget = "desktop_core::analytics::funnel";

TEST_F(ClientFixture, AFunnelEventBeforeTheBindingIsDroppedAndEachAfterItQueuedOnce) {
  // Dropping must not mark the event as taken: the same event is recorded again after the binding
  // and has to be queued then.
  client->record_funnel(Funnel::extension_connected);
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_THAT(logs.lines(kFunnelTarget), ElementsAre("INFO desktop_core::analytics::funnel: a funnel event before "
                                                     "the device id is known is dropped event=extension_connected"));

  funnel::bind_device(*client, std::string(kDevice));
  // Five records of three distinct events leave three entries, in the order in which each was
  // first recorded.
  for (const Funnel event : {Funnel::extension_connected, Funnel::meet_joined, Funnel::meet_joined,
                             Funnel::extension_store_open_requested, Funnel::extension_connected}) {
    client->record_funnel(event);
  }
  EXPECT_THAT(queued_types(), ElementsAre("extension_connected", "meet_joined", "extension_store_open_requested"));
  EXPECT_THAT(queued()[1], testing::StartsWith(R"({"type":"meet_joined","device_id":")" + std::string(kDevice)));
}

TEST_F(ClientFixture, ARefusedFunnelEventIsTriedAgainAndNeverWakesAClosedOutbox) {
  funnel::bind_device(*client, std::string(kDevice));
  // Makes the outbox's random source fail, so the outbox refuses the event. The client must then
  // give the event back, or the second record below would be skipped as a repeat.
  outbox_random->failure = 5;
  client->record_funnel(Funnel::meet_joined);
  EXPECT_THAT(queued(), IsEmpty());
  outbox_random->failure.reset();
  client->record_funnel(Funnel::meet_joined);
  EXPECT_THAT(queued_types(), ElementsAre("meet_joined"));

  static_cast<void>(outbox->close_and_flush(3s));
  // Read after the close, so that any wake the close itself causes isn't counted against the
  // record that follows.
  const std::uint64_t woken = outbox->wake_generation();
  client->record_funnel(Funnel::extension_connected);
  EXPECT_EQ(outbox->wake_generation(), woken);
  // funnel_taken keeps one bit per event, at the position of its enum value; an event with value 2
  // would use 1u << 2, which is 4. A clear bit means the event can still be recorded.
  const auto bit = 1u << static_cast<unsigned>(Funnel::extension_connected);
  EXPECT_EQ(client->funnel_taken().load() & bit, 0u) << "given back for a later record";
  // The event queued before the close is still there, so the refused one must show up as no second
  // entry.
  EXPECT_THAT(queued_types(), ElementsAre("meet_joined"));
}

TEST_F(ClientFixture, ASecondBindingIsIgnored) {
  funnel::bind_device(*client, std::string(kDevice));
  // A different id from kDevice, so the queued text below tells which binding won.
  funnel::bind_device(*client, "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  EXPECT_THAT(logs.lines(kFunnelTarget), ElementsAre("DEBUG desktop_core::analytics::funnel: the funnel is already "
                                                     "bound; the second device id is ignored"));
  client->record_funnel(Funnel::meet_joined);
  // ASSERT, since indexing an empty queue on the next line would be undefined.
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_THAT(queued()[0], testing::HasSubstr(R"("device_id":")" + std::string(kDevice) + "\""));
}

}  // namespace
}  // namespace client_test

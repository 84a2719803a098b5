// A relay session's channel registration, whose release takes the channel out of the worker link's registry: the
// IPC link's own ChannelRegistration, not a second registry of the relay's.

#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/ipc/reader.hpp"
#include "core/ipc/transport.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/memory_pipe.hpp"

namespace {

namespace ipc = desktop_core::ipc;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;

// Shows that a reader parked on an empty inbox is woken when its channel's registration goes away.
// The coroutine pops first and waits only when nothing is there, then pops again, so the kind it
// returns comes from the inbox and not from the wake itself. A wait that ends in any status but
// ready returns the empty kind, which the test tells apart from ended.
asio::awaitable<ipc::reader::ChannelInbox::PopKind> next_after_wake(std::shared_ptr<ipc::reader::ChannelInbox> inbox) {
  for (;;) {
    const ipc::reader::ChannelInbox::Pop popped = inbox->pop();
    if (popped.kind != ipc::reader::ChannelInbox::PopKind::empty) co_return popped.kind;
    const rt::WaitStatus woken = co_await inbox->data_ready();
    if (woken != rt::WaitStatus::ready) co_return popped.kind;
  }
}

TEST(SessionSlot, ReleasingTheRegistrationRemovesTheChannelClosesItsInboxAndWakesItsWaiter) {
  asio::io_context io;
  auto clock = std::make_shared<rt::VirtualClock>();
  auto out = vq_test::MemoryPipe::make();
  auto in = vq_test::MemoryPipe::make();
  auto transport = ipc::transport::Transport::start(io.get_executor(), out->source(), in->sink(), clock).transport;
  auto channel = transport->open_relay_channel();
  ASSERT_TRUE(channel);
  ASSERT_TRUE(channel->registry->find(channel->channel));

  auto waiter = rt::spawn(io.get_executor(), next_after_wake(channel->inbox), {"tests", "waiter escaped"});
  // This drain parks the waiter before the release; without it the first pop would already see the
  // closed inbox and no wake would be tested.
  vq_test::drain(io);
  EXPECT_FALSE(waiter.finished()) << "nothing queued yet";

  channel->registration.reset();
  // Checked before the next drain: the removal and the close happen inside the reset, while the
  // waiter needs the loop to run.
  EXPECT_FALSE(channel->registry->find(channel->channel));
  EXPECT_TRUE(channel->inbox->closed());
  vq_test::drain(io);
  ASSERT_TRUE(waiter.finished());
  EXPECT_EQ(waiter.take()->value(), ipc::reader::ChannelInbox::PopKind::ended);
  transport->hard_close();
  vq_test::drain(io);
}

}  // namespace

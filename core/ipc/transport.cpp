/*
 * Builds one worker link, sends on it, opens its relay channels and ends it. start creates the
 * shared parts, gives the writer task and then the reader task their own references to them, and
 * answers the transport together with the inbox's consumer. Outgoing messages are encoded here and
 * queued on the writer handle. Both host endings go through mark_closed and retire; close leaves
 * the reader running, whereas hard_close, which the destructor also calls, aborts the tasks and
 * closes the inbound side itself.
 */
#include "core/ipc/transport.hpp"

#include <utility>

#include "core/ipc/frame.hpp"

namespace desktop_core::ipc::transport {

using lifecycle::CloseReason;
using lifecycle::DeathReason;

// writer_ is built from the member outbound_, because the parameter has been moved from by then;
// this relies on outbound_ being declared before writer_.
Transport::Transport(std::shared_ptr<lifecycle::DeathCell> death, std::shared_ptr<writer::Outbound> outbound,
                     std::shared_ptr<rt::Clock> clock)
    : death_(std::move(death)),
      outbound_(std::move(outbound)),
      writer_(outbound_),
      clock_(std::move(clock)),
      closed_watch_(rt::make_watch<bool>(false).first) {}

Transport::Started Transport::start(const rt::Executor& executor, std::unique_ptr<port::ByteSource> source,
                                    std::unique_ptr<port::ByteSink> sink, std::shared_ptr<rt::Clock> clock) {
  auto death = std::make_shared<lifecycle::DeathCell>();
  auto outbound = std::make_shared<writer::Outbound>(death);
  // Abandoned part-way, the link is retired as when its last writer handle goes, so a writer task already
  // running shuts the worker's standard input down and ends.
  struct RetireUnlessDone {
    writer::Outbound& outbound;
    bool done = false;
    ~RetireUnlessDone() {
      if (!done) outbound.retire();
    }
  } guard{*outbound};

  // From here on an exception runs ~Transport, and so hard_close, on a half-built object; that is
  // why hard_close tests the later parts for null.
  std::shared_ptr<Transport> transport(new Transport(death, outbound, clock));
  transport->writer_task_ =
      rt::spawn(executor, writer::writer_task(outbound, std::move(sink), death->subscribe(), clock),
                rt::PanicNote{writer::kLogTarget, "IPC writer task panicked"});
  transport->registry_ = std::make_shared<reader::Registry>();
  transport->inbox_ = std::make_shared<reader::Inbox>();
  transport->close_ = std::make_shared<lifecycle::CloseCell>();
  transport->unknown_channels_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  reader::ReaderShares shares{transport->inbox_,  transport->registry_,         transport->writer_,
                              death,              transport->close_,            transport->unknown_channels_,
                              clock};
  transport->reader_task_ = rt::spawn(executor, reader::reader_loop(std::move(source), std::move(shares)),
                                      rt::PanicNote{reader::kLogTarget, "IPC reader task panicked"});
  transport->dispatcher_ = std::make_shared<dispatch::Dispatcher>();
  guard.done = true;
  reader::InboxConsumer consumer(transport->inbox_);
  return Started{std::move(transport), std::move(consumer)};
}

Transport::~Transport() { hard_close(); }

void Transport::retire() { outbound_->retire(); }

void Transport::die(DeathReason reason) { outbound_->die(reason); }

void Transport::mark_closed() {
  // The flag goes first, so whoever the watch wakes already finds closed() true.
  closed_.store(true, std::memory_order_release);
  closed_watch_.send_if_changed(true);
}

void Transport::close() {
  mark_closed();
  retire();
  if (dispatcher_) dispatcher_->retire();
}

void Transport::hard_close() {
  mark_closed();
  if (close_) close_->record(CloseReason::closed);
  reader_task_.abort();
  retire();
  if (!writer_task_.finished()) writer_task_.abort();
  // The parts are missing only when start was abandoned before it made them.
  if (registry_) registry_->close_all(writer_);
  if (inbox_) inbox_->close();
  if (dispatcher_) dispatcher_->retire_in_place();
}

SendCode Transport::send_json(const json::Value& message) const {
  auto frame = frame::encode_message(frame::kControlChannel, message);
  if (!frame) {
    if (frame.error() == DeathReason::length_out_of_range) return SendCode::too_large;
    // The number crosses from one enumeration to the other unchanged, so DeathReason and SendCode
    // must keep equal numbers for the encoder's errors.
    return static_cast<SendCode>(frame.error());
  }
  return writer_.send_control(std::move(*frame));
}

void Transport::close_channels() { registry_->close_all(writer_); }

void Transport::release_stream(std::string_view request_id, channels::Notifier notifier) const {
  writer_.release_stream(request_id, std::move(notifier));
}

std::expected<RelayChannel, SendCode> Transport::open_relay_channel() {
  // close() leaves the registry open, so this test is what refuses a channel after an orderly
  // close; the registry answers only for its own closing and for used-up numbers.
  if (death_->dead() || closed()) return std::unexpected(SendCode::closed);
  auto opened = registry_->open();
  if (!opened) return std::unexpected(opened.error());
  writer_.open_channel(opened->channel);
  return RelayChannel{writer_, std::move(opened->inbox), registry_, opened->channel,
                      reader::ChannelRegistration(registry_, opened->channel)};
}

}  // namespace desktop_core::ipc::transport

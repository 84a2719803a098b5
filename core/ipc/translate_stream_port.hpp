#pragma once

// What a translate fetch sees of its transport's writer: the three stream operations, each taking the message's
// payload (the frame header is added here: control channel, kind 1). Holding the port holds the writer handle.
//
//   TranslateStreamPort port(transport->writer());
//   port.send_frame(id, payload);            // queued, or a refusal code (over 1 MiB waiting, ended, closed)
//   port.send_terminal(id, payload);         // the stream's last message: supersedes what still waits
//   port.register_stream(id, Notifier(...)); // fired once the stream's last message is written

#include <optional>
#include <string_view>

#include "core/ipc/channels.hpp"
#include "core/ipc/writer.hpp"

namespace desktop_core::ipc::writer {

class TranslateStreamPort {
 public:
  explicit TranslateStreamPort(WriterHandle writer) : writer_(std::move(writer)) {}

  SendCode send_frame(std::string_view request_id, std::string_view payload) const;
  // With no payload (the message could not be encoded) the writer drops the stream's waiting messages and its
  // record, and logs the refusal.
  SendCode send_terminal(std::string_view request_id, std::optional<std::string_view> payload) const;
  // Hands over what the stream holds (its permit and pending entry) as `release`, fired once nothing of the
  // stream is waiting any more: at once when nothing is.
  void register_stream(std::string_view request_id, channels::Notifier release) const;

 private:
  WriterHandle writer_;
};

}  // namespace desktop_core::ipc::writer

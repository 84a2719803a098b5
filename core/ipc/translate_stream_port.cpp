#include "core/ipc/translate_stream_port.hpp"

#include <string>
#include <utility>

#include "core/ipc/frame.hpp"

namespace desktop_core::ipc::writer {

namespace {

// An empty frame for a payload that has no frame: the writer refuses it as a terminal like any bad frame.
std::string frame_of(std::optional<std::string_view> payload) {
  if (!payload) return {};
  auto frame = frame::encode_frame(frame::kControlChannel, 1, *payload);
  return frame ? std::move(*frame) : std::string();
}

}  // namespace

SendCode TranslateStreamPort::send_frame(std::string_view request_id, std::string_view payload) const {
  auto frame = frame::encode_frame(frame::kControlChannel, 1, payload);
  if (!frame) return SendCode::too_large;
  return writer_.send_stream_frame(request_id, std::move(*frame));
}

SendCode TranslateStreamPort::send_terminal(std::string_view request_id,
                                            std::optional<std::string_view> payload) const {
  return writer_.send_stream_terminal(request_id, frame_of(payload));
}

void TranslateStreamPort::register_stream(std::string_view request_id, channels::Notifier release) const {
  writer_.release_stream(request_id, std::move(release));
}

}  // namespace desktop_core::ipc::writer

/*
 * Plays the worker's end of the framed protocol over two in-memory pipes. Playing a scenario
 * writes its opening frames at once; everything after that happens when the test calls pump(),
 * which parses the host's new bytes, answers each complete frame once and then sends the relay
 * frames that are due. There is no timer or thread here, so pacing is counted in pumps. The
 * scenario's name is kept, because it decides whether pump() reads at all and whether a shutdown
 * or the end of input closes the output.
 */
#include "fake_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "worker/mini_json.hpp"
#include "worker/relay_frames.hpp"

namespace vq_test {

namespace {

// Four bytes of length, four of channel and one of kind. The length counts channel, kind and
// payload but not itself, so an empty frame has length 5.
constexpr std::size_t kHeader = 9;

std::uint32_t be32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the higher
  // bits.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The bytes of the fault scenarios, as the stand-in program writes them.
std::string fault_bytes(std::string_view scenario) {
  // The size is given because the literal contains zero bytes and would otherwise end at the
  // first. Length 4 is one below the smallest frame.
  if (scenario == "frame-length-4") return std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x01", 9);
  // 0x00800001 is 8388609, one above the largest length collect() accepts.
  if (scenario == "frame-length-over") return std::string("\x00\x80\x00\x01\x00\x00\x00\x00\x01", 9);
  if (scenario == "frame-kind-0") return encode_wire_frame(0, 0, "");
  if (scenario == "frame-kind-4") return encode_wire_frame(0, 4, "");
  if (scenario == "frame-data-on-control") return encode_wire_frame(0, 2, "A");
  if (scenario == "frame-close-on-control") return encode_wire_frame(0, 3, "");
  if (scenario == "frame-close-with-payload") return encode_wire_frame(7, 3, "A");
  // The header announces 100 bytes of payload and only 10 follow.
  if (scenario == "frame-truncated") return encode_wire_frame(0, 1, std::string(100, ' ')).substr(0, kHeader + 10);
  std::string payload;
  if (scenario == "json-invalid-utf8") {
    // The byte 0xff occurs nowhere in valid UTF-8.
    payload = "{\"type\":\"probe-note\",\"v\":\"\xff\"}";
  } else if (scenario == "json-syntax") {
    payload = "{\"type\":";
  } else if (scenario == "json-lone-surrogate") {
    // In a raw string the backslash stays, so the JSON carries the escape of a high surrogate with
    // no low one after it.
    payload = R"({"type":"probe-note","v":"\ud800"})";
  } else if (scenario == "json-huge-number") {
    // Valid JSON syntax, but beyond the range of a double, which ends near 1.8e308.
    payload = R"({"type":"probe-note","v":1e400})";
  } else if (scenario == "json-proto-key") {
    payload = R"({"type":"probe-note","v":{"__proto__":1}})";
  } else if (scenario == "json-too-deep") {
    payload = std::string(65, '[') + std::string(65, ']');
  } else {
    throw std::invalid_argument("fake worker: unknown scenario " + std::string(scenario));
  }
  return encode_wire_frame(0, 1, payload);
}

namespace mini_json = velquarin_worker::mini_json;

// None for text that does not parse and for other JSON values, such as "[1]".
std::optional<mini_json::Value> object_of(std::string_view payload) {
  auto value = mini_json::parse(payload);
  if (!value || value->kind != mini_json::Value::Kind::object) return std::nullopt;
  return value;
}

// Looks at the prefix only; an unknown name behind it is refused by fault_bytes.
bool is_fault(std::string_view scenario) { return scenario.starts_with("frame-") || scenario.starts_with("json-"); }

}  // namespace

FakeWorker::FakeWorker(FakeWorkerOptions options) : options_(options) {}

FakeWorker::FakeWorker(std::shared_ptr<MemoryPipe> output, std::shared_ptr<MemoryPipe> input,
                       FakeWorkerOptions options)
    : options_(options), output_(std::move(output)), input_(std::move(input)) {}

FakeWorker::~FakeWorker() = default;

void FakeWorker::say_hello(std::uint32_t protocol, std::string_view runtime, std::string_view version) {
  // The runtime and version go in unescaped, so they must not hold quotes, backslashes or control
  // characters.
  send_message(R"({"protocol":)" + std::to_string(protocol) + R"(,"runtime":")" + std::string(runtime) +
               R"(","type":"worker-hello","version":")" + std::string(version) + R"("})");
}

void FakeWorker::send_run_messages() {
  send_message(R"({"extensionConnected":false,"firstSubtitle":false,"meetJoined":false,)"
               R"("sttConfigured":false,"type":"setup-progress"})");
  send_message(R"({"activeSessions":0,"connectionLost":false,"extensionDetected":false,"type":"desktop-presence"})");
}

void FakeWorker::send_frame(std::uint32_t channel, std::uint8_t kind, std::string_view payload) {
  output_->write(encode_wire_frame(channel, kind, payload));
}

void FakeWorker::close_output() {
  // Several paths may close the output, for instance a shutdown followed by the end of input in
  // one pump; only the first has an effect.
  if (output_closed_) return;
  output_closed_ = true;
  output_->close_write();
}

void FakeWorker::play(std::string_view scenario) {
  scenario_ = std::string(scenario);
  if (scenario == "normal") {
    say_hello();
    send_run_messages();
  } else if (scenario == "silent") {
  } else if (scenario == "exit-before-hello") {
    close_output();
  } else if (scenario == "wrong-protocol") {
    say_hello(2);
  } else if (scenario == "crash") {
    say_hello();
    send_run_messages();
    close_output();
  } else if (scenario == "no-read") {
    // Set before the hello, so that it already applies when the host reacts.
    input_->set_allowance(0);
    say_hello();
  } else if (scenario == "flood") {
    say_hello();
    send_run_messages();
    const std::string pad(options_.size, 'x');
    for (std::size_t i = 0; i < options_.count; ++i) {
      send_message(R"({"n":)" + std::to_string(i) + R"(,"pad":")" + pad + R"(","type":"flood"})");
    }
  } else if (is_fault(scenario)) {
    // Built before anything is written, so an unknown fault name throws without a hello having
    // gone out.
    const std::string fault = fault_bytes(scenario);
    if (!options_.fault_first) {
      say_hello();
      send_run_messages();
    }
    write_raw(fault);
    // Without the end of the stream a reader would just wait for the rest of the frame.
    if (scenario == "frame-truncated") close_output();
  } else {
    throw std::invalid_argument("fake worker: unknown scenario " + std::string(scenario));
  }
}

// Moves new input into the full record and the parse buffer, then cuts complete frames off the
// latter. An incomplete tail waits for the next call.
void FakeWorker::collect() {
  std::string fresh = input_->take();
  raw_ += fresh;
  pending_ += fresh;
  std::size_t at = 0;
  while (pending_.size() - at >= kHeader) {
    const std::uint32_t length = be32(pending_, at);
    // After a bad length the next frame's start cannot be found, so the buffered bytes are dropped
    // and the test fails. Frames parsed before it and the raw record stay.
    if (length < 5 || length > 8388608) {
      ADD_FAILURE() << "fake worker: the host wrote a frame of length " << length;
      pending_.clear();
      return;
    }
    // A length of 6 needs 10 bytes in all; with 9 the header is there but the payload byte is not.
    if (pending_.size() - at < 4 + std::size_t{length}) break;
    WireFrame frame{be32(pending_, at + 4), static_cast<std::uint8_t>(pending_[at + 8]),
                    pending_.substr(at + kHeader, length - 5)};
    frames_.push_back(std::move(frame));
    at += 4 + std::size_t{length};
  }
  // Erased once after the loop rather than for each frame, which would shift the rest every time.
  pending_.erase(0, at);
}

// The vector grows with later calls and pumps, so references to its elements should not be kept
// across them.
const std::vector<WireFrame>& FakeWorker::received() {
  collect();
  return frames_;
}

const std::string& FakeWorker::received_bytes() {
  collect();
  return raw_;
}

void FakeWorker::pump() {
  if (scenario_ == "no-read") return;
  collect();
  // The index outlives the call: frames already collected by received() are still answered here,
  // and none twice.
  for (; answered_ < frames_.size(); ++answered_) {
    const WireFrame frame = frames_[answered_];
    // Compared byte for byte. In other scenarios a shutdown falls through to the grant handler,
    // which ignores it for its type.
    if (frame.channel == 0 && frame.kind == 1 && frame.payload == R"({"type":"shutdown"})" &&
        scenario_ == "normal") {
      close_output();
    } else if (frame.channel == 0 && frame.kind == 1) {
      on_relay_grant(frame.payload);
    } else if (frame.channel != 0 && frame.kind == 1) {
      on_relay_message(frame.channel, frame.payload);
    } else if (frame.channel != 0 && frame.kind == 3 && relays_.contains(frame.channel)) {
      relays_[frame.channel].waiting_ready = false;  // the host's close ends the play; its count stays
      relays_[frame.channel].pacing = false;
    }
    // Separate from the chain above, so a close that ended a relay's play is echoed as well.
    if (options_.echo && frame.channel != 0 && frame.kind == 2) {
      send_frame(frame.channel, 2, frame.payload);
    } else if (options_.echo && frame.channel != 0 && frame.kind == 3) {
      send_frame(frame.channel, 3, "");
    }
  }
  if (input_ended() && scenario_ == "normal") close_output();
  // Last, so that a ready, pause or close taken in this pump already applies to the frames sent
  // now.
  send_due_relay_frames();
}

std::uint32_t FakeWorker::relay_frames_sent(std::uint32_t channel) const {
  const auto relay = relays_.find(channel);
  return relay == relays_.end() ? 0 : relay->second.sent;
}

void FakeWorker::on_relay_grant(std::string_view payload) {
  const auto grant = object_of(payload);
  if (!grant || grant->string_member("type") != "relay-open-grant") return;
  const auto channel = grant->number_member("channel");
  // The range is checked before the cast, as converting a double that does not fit is undefined. 0
  // is the control channel, and 1.5 fails the floor comparison.
  if (!channel || *channel < 1 || *channel > 4294967295.0 || *channel != std::floor(*channel)) return;
  const auto n = static_cast<std::uint32_t>(*channel);
  // A second grant for the same channel starts over, with the count at its initial value and no
  // pause.
  relays_[n] = Relay{};
  if (options_.relay_wait_ready) {
    relays_[n].waiting_ready = true;
  } else {
    start_relay(n);
  }
}

// Ready starts a waiting relay; back-pressure pauses or resumes its numbered frames when asked to honour it, kept
// from the grant on, so a pause before ready holds them too.
void FakeWorker::on_relay_message(std::uint32_t channel, std::string_view payload) {
  const auto relay = relays_.find(channel);
  const auto message = object_of(payload);
  if (relay == relays_.end() || !message) return;
  // The flag is cleared by the first ready, so a repeated one does not send the opening frames
  // again.
  if (relay->second.waiting_ready && message->string_member("t") == "ready") {
    relay->second.waiting_ready = false;
    start_relay(channel);
  }
  const mini_json::Value* pause = message->member("pause");
  if (options_.relay_honour_pause && message->string_member("t") == "backpressure" && pause != nullptr &&
      pause->kind == mini_json::Value::Kind::boolean) {
    relay->second.paused = pause->boolean;
  }
}

void FakeWorker::start_relay(std::uint32_t channel) {
  if (output_closed_) return;
  for (const std::string& data : options_.relay_data) send_frame(channel, 2, data);
  for (const std::string& text : options_.relay_messages) send_frame(channel, 1, text);
  // Numbered frames and the close that follows them are left to the pumps. With relay_close_after
  // set and no frames asked for, the close still goes out that way.
  if (options_.relay_frames > 0 || options_.relay_close_after) {
    relays_[channel].pacing = true;
  } else if (options_.relay_close) {
    send_frame(channel, 3, "");
  }
}

void FakeWorker::send_due_relay_frames() {
  // The smaller number wins: closing after 3 of 10 frames stops at 3, closing after 10 of 4 stops
  // at 4.
  const std::uint32_t last = options_.relay_close_after ? std::min(*options_.relay_close_after, options_.relay_frames)
                                                        : options_.relay_frames;
  for (auto& [channel, relay] : relays_) {
    if (!relay.pacing || output_closed_) continue;
    // With 3 frames a pump and 7 in all, three pumps send 3, 3 and 1, and the third also sends the
    // ending. A pause keeps the count, so numbering resumes where it stopped.
    for (std::uint32_t i = 0; i < options_.relay_frames_per_pump && !relay.paused && relay.sent < last; ++i) {
      send_frame(channel, 2, velquarin_worker::relay_frames::numbered(relay.sent, options_.relay_frame_size));
      ++relay.sent;
    }
    if (relay.sent < last) continue;
    // This ending is a message on the relay's channel, not a close frame, and takes precedence
    // over relay_close.
    if (options_.relay_close_after) {
      send_frame(channel, 1, R"({"t":"close"})");
    } else if (options_.relay_close) {
      send_frame(channel, 3, "");
    }
    // Keeps later pumps from sending the ending again.
    relay.pacing = false;
  }
}

}  // namespace vq_test

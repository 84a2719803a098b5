#include "fake_worker.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vq_test {

namespace {

constexpr std::size_t kHeader = 9;

std::uint32_t be32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The bytes of the fault scenarios, as the stand-in program writes them.
std::string fault_bytes(std::string_view scenario) {
  if (scenario == "frame-length-4") return std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x01", 9);
  if (scenario == "frame-length-over") return std::string("\x00\x80\x00\x01\x00\x00\x00\x00\x01", 9);
  if (scenario == "frame-kind-0") return encode_wire_frame(0, 0, "");
  if (scenario == "frame-kind-4") return encode_wire_frame(0, 4, "");
  if (scenario == "frame-data-on-control") return encode_wire_frame(0, 2, "A");
  if (scenario == "frame-close-on-control") return encode_wire_frame(0, 3, "");
  if (scenario == "frame-close-with-payload") return encode_wire_frame(7, 3, "A");
  if (scenario == "frame-truncated") return encode_wire_frame(0, 1, std::string(100, ' ')).substr(0, kHeader + 10);
  std::string payload;
  if (scenario == "json-invalid-utf8") {
    payload = "{\"type\":\"probe-note\",\"v\":\"\xff\"}";
  } else if (scenario == "json-syntax") {
    payload = "{\"type\":";
  } else if (scenario == "json-lone-surrogate") {
    payload = R"({"type":"probe-note","v":"\ud800"})";
  } else if (scenario == "json-huge-number") {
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

bool is_fault(std::string_view scenario) { return scenario.starts_with("frame-") || scenario.starts_with("json-"); }

}  // namespace

FakeWorker::FakeWorker(FakeWorkerOptions options) : options_(options) {}

FakeWorker::~FakeWorker() = default;

void FakeWorker::say_hello(std::uint32_t protocol, std::string_view runtime, std::string_view version) {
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
    const std::string fault = fault_bytes(scenario);
    if (!options_.fault_first) {
      say_hello();
      send_run_messages();
    }
    write_raw(fault);
    if (scenario == "frame-truncated") close_output();
  } else {
    throw std::invalid_argument("fake worker: unknown scenario " + std::string(scenario));
  }
}

void FakeWorker::collect() {
  std::string fresh = input_->take();
  raw_ += fresh;
  pending_ += fresh;
  std::size_t at = 0;
  while (pending_.size() - at >= kHeader) {
    const std::uint32_t length = be32(pending_, at);
    if (length < 5 || length > 8388608) {
      ADD_FAILURE() << "fake worker: the host wrote a frame of length " << length;
      pending_.clear();
      return;
    }
    if (pending_.size() - at < 4 + std::size_t{length}) break;
    WireFrame frame{be32(pending_, at + 4), static_cast<std::uint8_t>(pending_[at + 8]),
                    pending_.substr(at + kHeader, length - 5)};
    frames_.push_back(std::move(frame));
    at += 4 + std::size_t{length};
  }
  pending_.erase(0, at);
}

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
  for (; answered_ < frames_.size(); ++answered_) {
    const WireFrame frame = frames_[answered_];
    if (frame.channel == 0 && frame.kind == 1 && frame.payload == R"({"type":"shutdown"})" &&
        scenario_ == "normal") {
      close_output();
    } else if (options_.echo && frame.channel != 0 && frame.kind == 2) {
      send_frame(frame.channel, 2, frame.payload);
    } else if (options_.echo && frame.channel != 0 && frame.kind == 3) {
      send_frame(frame.channel, 3, "");
    }
  }
  if (input_ended() && scenario_ == "normal") close_output();
}

}  // namespace vq_test

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/fake_worker.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/worker_pipe.hpp"
#include "worker/options.hpp"

namespace {

using namespace std::chrono_literals;
using vq_test::WireFrame;
using vq_test::WorkerPipe;
using vq_test::WorkerSpawn;

// Host messages are kept as finished text, because the record test expects the worker to store
// exactly the bytes it was sent.
const std::string kHostHelloRun = R"({"mode":"run","protocol":1,"type":"host-hello"})";
const std::string kHostHelloProbe = R"({"mode":"probe","protocol":1,"type":"host-hello"})";
const std::string kShutdown = R"({"type":"shutdown"})";
// The two messages that follow a run-mode host-hello, in this order. They are compared as text, so
// the keys must stay sorted and without spaces.
const std::string kSetupProgress =
    R"({"extensionConnected":false,"firstSubtitle":false,"meetJoined":false,"sttConfigured":false,)"
    R"("type":"setup-progress"})";
const std::string kPresence = R"({"activeSessions":0,"connectionLost":false,"extensionDetected":false,)"
                              R"("type":"desktop-presence"})";

WorkerSpawn spawn_args(std::vector<std::string> args = {}) { return vq_test::stand_in_spawn(std::move(args)); }

// Channel 0 is the control channel and kind 1 a JSON message; in the relay tests kind 2 is data
// and kind 3 a close.
WireFrame message(std::string json) { return WireFrame{0, 1, std::move(json)}; }

// The in-process fake worker given the stand-in's relay arguments sends the same frames on a grant (one numbered
// frame per pump), so tests that use it see what the program's worker does.
void expect_fake_plays_the_same(const std::vector<std::string>& args, const std::string& grant,
                                const std::vector<WireFrame>& frames) {
  // The parser takes arguments as main does, so a program name fills the first place.
  std::vector<std::string> argv_text{"velquarin-worker"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_text, which must not change from here until
  // parsing is done.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  std::string error;
  const auto parsed = velquarin_worker::parse_options(static_cast<int>(argv.size()), argv.data(), error);
  ASSERT_TRUE(parsed) << error;
  // The interval between paced frames is not handed over: the fake is driven by pump() and not by
  // time.
  vq_test::FakeWorker fake({.relay_data = parsed->relay_data,
                            .relay_messages = parsed->relay_messages,
                            .relay_close = parsed->relay_close,
                            .relay_wait_ready = parsed->relay_wait_ready,
                            .relay_frames = parsed->relay_frames,
                            .relay_frame_size = parsed->relay_frame_size,
                            .relay_honour_pause = parsed->relay_honour_pause,
                            .relay_close_after = parsed->relay_close_after});
  fake.input().write(vq_test::encode_wire_frame(0, 1, grant));
  std::string expected;
  for (const WireFrame& frame : frames) expected += vq_test::encode_wire_frame(frame.channel, frame.kind, frame.payload);
  // One pump more than there are expected frames, so a surplus frame would appear in the output
  // and fail the comparison. Four frames get five pumps.
  for (std::size_t i = 0; i <= frames.size(); ++i) fake.pump();
  EXPECT_EQ(fake.output().take(), expected);
}

// Reads the hello, answers with host-hello in run mode and reads the two run messages.
void open_run(WorkerPipe& w) {
  // A failed ASSERT leaves only this helper; the calling test carries on after it.
  ASSERT_TRUE(w.read_frame().has_value());
  w.send_message(kHostHelloRun);
  EXPECT_EQ(w.read_frame(), message(kSetupProgress));
  EXPECT_EQ(w.read_frame(), message(kPresence));
}

// Nothing is written to the worker before its hello is read, so a worker that waited for the host
// would fail here.
TEST(StandInWorker, SaysAValidHelloFirstWithoutWaitingForTheHost) {
  WorkerPipe w(spawn_args());
  // The header bytes are checked one by one so that a codec fault shared with the test helper shows up.
  std::string expected_payload = std::string(R"({"protocol":1,"runtime":"standin/1.0.0","type":"worker-hello",)") +
                                 R"("version":")" + VQ_PROJECT_VERSION + "\"}";
  auto hello = w.read_frame();
  ASSERT_TRUE(hello.has_value());
  std::string raw = vq_test::encode_wire_frame(hello->channel, hello->kind, hello->payload);
  // The length field counts the four channel bytes and the kind byte besides the payload. A
  // payload of 75 bytes gives 80, so the header starts 0, 0, 0, 80. Only the two low bytes are
  // filled in, which holds for payloads below 65531 bytes.
  std::size_t length = expected_payload.size() + 5;
  const unsigned char header[9] = {0, 0, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length),
                                   0, 0, 0, 0, 1};
  EXPECT_EQ(raw.substr(0, 9), std::string(reinterpret_cast<const char*>(header), 9));
  EXPECT_EQ(hello->payload, expected_payload);
  std::smatch m;
  // The first group is the runtime and the second the version. The patterns below fix their form:
  // a lower-case name, a slash and a version for the one, three dotted numbers with an optional
  // suffix for the other.
  ASSERT_TRUE(std::regex_search(hello->payload, m, std::regex(R"re("runtime":"([^"]*)".*"version":"([^"]*)")re")));
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"([a-z]{1,32}/[A-Za-z0-9+.\-]{1,64})")));
  EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(R"([0-9]+\.[0-9]+\.[0-9]+(-[A-Za-z0-9.\-]+)?)")));
}

TEST(StandInWorker, RunModeSendsProgressAndPresenceAndExitsPromptlyOnShutdown) {
  WorkerPipe w(spawn_args());
  open_run(w);
  w.send_message(kShutdown);
  EXPECT_EQ(w.wait_exit(), 0);
  // Read after the exit, when the pipe would still hold any late output: nothing may follow the
  // two run messages.
  EXPECT_EQ(w.read_frame(), std::nullopt);
  std::string log = w.read_stderr_to_end();
  EXPECT_NE(log.find(" INFO velquarin-worker: worker starting"), std::string::npos) << log;
  EXPECT_NE(log.find("shutdown requested"), std::string::npos) << log;
}

// Closing stdin must be a normal end both before the host has said anything and after the run has
// opened.
TEST(StandInWorker, EndOfStdinEndsItWithCodeZero) {
  for (bool after_hello : {false, true}) {
    SCOPED_TRACE(after_hello);
    WorkerPipe w(spawn_args());
    if (after_hello) {
      open_run(w);
    }
    w.close_stdin();
    EXPECT_EQ(w.wait_exit(), 0);
  }
}

// A probe gets one result and then the end of stdout. A failed check is reported in the result and
// leaves the exit code at 0; only --exit-code changes it. The cases also cover both spellings of
// an option, `--checks=1` and `--exit-code 1`.
TEST(StandInWorker, ProbeModeAnswersOneResultAndExits) {
  struct Case {
    std::vector<std::string> args;
    std::string checks;
    int code;
  };
  const std::string ok1 = R"({"detail":"stand-in check 1","id":"check-1","ok":true})";
  const std::string ok2 = R"({"detail":"stand-in check 2","id":"check-2","ok":true})";
  const std::string bad2 = R"({"detail":"stand-in check 2","id":"check-2","ok":false})";
  const std::vector<Case> cases = {
      {{}, ok1 + "," + ok2, 0},
      {{"--fail-check", "2"}, ok1 + "," + bad2, 0},
      {{"--checks=1", "--exit-code", "1"}, ok1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    vq_test::TempDir dir;
    WorkerSpawn spawn = spawn_args(c.args);
    // The probe must leave a file at the path this variable names; the last check of the loop
    // looks for it. A fresh directory per case keeps an earlier file from passing for a new one.
    spawn.env.emplace_back("ANALYTICS_BUFFER_PATH", (dir / "analytics-buffer.json").string());
    WorkerPipe w(spawn);
    ASSERT_TRUE(w.read_frame().has_value());
    w.send_message(kHostHelloProbe);
    EXPECT_EQ(w.read_frame(), message(R"({"checks":[)" + c.checks + R"(],"type":"probe-result"})"));
    EXPECT_EQ(w.read_frame(), std::nullopt);
    EXPECT_EQ(w.wait_exit(), c.code);
    EXPECT_TRUE(std::filesystem::exists(dir / "analytics-buffer.json"));
  }
}

TEST(StandInWorker, ProbeWithSixtyFiveChecks) {
  WorkerPipe w(spawn_args({"--checks", "65"}));
  ASSERT_TRUE(w.read_frame().has_value());
  w.send_message(kHostHelloProbe);
  auto result = w.read_frame();
  ASSERT_TRUE(result.has_value());
  std::ptrdiff_t ids = 0;
  // The pattern includes the quotes and the colon, so it counts keys and not values such as
  // check-1. Stepping `at` past each match keeps find from returning the same one again.
  for (std::size_t at = 0; (at = result->payload.find("\"id\":", at)) != std::string::npos; ++at) {
    ++ids;
  }
  EXPECT_EQ(ids, 65);
  EXPECT_NE(result->payload.find(R"("id":"check-65")"), std::string::npos);
  EXPECT_EQ(w.wait_exit(), 0);
}

TEST(StandInWorker, RecordsItsEnvironmentAndEveryFrameFromTheHost) {
  vq_test::TempDir dir;
  WorkerSpawn spawn = spawn_args({"--record", (dir / "record.txt").string()});
  // Replaces the environment instead of adding to it. The values hold a space, a line break, a
  // backslash and nothing at all, and the names are out of order: the record must give back the
  // same values in the same order.
  spawn.env = {{"WS_PORT", "18900"}, {"B_SECOND", "two words"}, {"A_THIRD", "line\nbreak\\"}, {"EMPTY", ""}};
  spawn.cwd = dir.path();
  WorkerPipe w(spawn);
  ASSERT_TRUE(w.read_frame().has_value());
  // host-hello one byte per write: the worker's decoder must join the pieces.
  for (char c : vq_test::encode_wire_frame(0, 1, kHostHelloRun)) {
    w.write_bytes(std::string(1, c));
  }
  EXPECT_EQ(w.read_frame(), message(kSetupProgress));
  EXPECT_EQ(w.read_frame(), message(kPresence));
  // The data payload starts with a NUL, so its length is given; without it the string would end
  // before the first byte. The shutdown comes last because the worker leaves on it.
  const std::vector<WireFrame> sent = {
      {3, 2, std::string("\x00\xff\x01", 3)}, {3, 1, R"({"type":"relay-note"})"}, {3, 3, ""}, message(kShutdown)};
  // The opposite of the single-byte writes above: several frames in one write, which the decoder
  // must take apart.
  std::string all;
  for (const auto& f : sent) {
    all += vq_test::encode_wire_frame(f.channel, f.kind, f.payload);
  }
  w.write_bytes(all);
  EXPECT_EQ(w.wait_exit(), 0);

  auto record = vq_test::read_worker_record(dir / "record.txt");
  EXPECT_EQ(record.argv, (std::vector<std::string>{vq_test::stand_in_worker_program().string(), "--record",
                                                   (dir / "record.txt").string()}));
  EXPECT_EQ(record.cwd, dir.path().string());
  EXPECT_EQ(record.env, spawn.env);
  // The record starts with the host-hello, although that frame arrived in pieces.
  std::vector<WireFrame> expected{message(kHostHelloRun)};
  expected.insert(expected.end(), sent.begin(), sent.end());
  EXPECT_EQ(record.frames, expected);
  EXPECT_TRUE(record.bad_frames.empty());
  EXPECT_EQ(record.exit_code, 0);
}

// A frame that breaks the wire format ends the run with code 1. The first fault is a bare length
// field, so the worker must reject it from those four bytes, without waiting for a channel or a
// kind.
TEST(StandInWorker, MalformedFrameFromTheHostIsRecordedAndEndsIt) {
  const std::vector<std::string> faults = {
      std::string("\x00\x00\x00\x04", 4),       // length below 5
      vq_test::encode_wire_frame(0, 2, "x"),   // data on the control channel
      vq_test::encode_wire_frame(4, 3, "x"),   // close with a payload
      vq_test::encode_wire_frame(4, 9, ""),    // unknown kind
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(testing::PrintToString(fault));
    vq_test::TempDir dir;
    WorkerPipe w(spawn_args({"--record", (dir / "r.txt").string()}));
    open_run(w);
    w.write_bytes(fault);
    EXPECT_EQ(w.wait_exit(), 1);
    auto record = vq_test::read_worker_record(dir / "r.txt");
    // The one good frame is the host-hello from open_run; the faulty one goes to a list of its
    // own.
    EXPECT_EQ(record.frames.size(), 1u);
    EXPECT_EQ(record.bad_frames.size(), 1u);
  }
}

// Covers workers that leave without a hello and workers whose hello is wrong. Where output is
// expected, the hello is compared as encoded bytes and the host still answers it, so the exit code
// shows what the worker does next.
TEST(StandInWorker, HelloFaults) {
  struct Case {
    std::vector<std::string> args;
    std::string stdout_before_host_hello;  // empty: the worker says nothing
    int code;
  };
  const std::string hello2 = R"({"protocol":2,"runtime":"standin/1.0.0","type":"worker-hello","version":")" +
                             std::string(VQ_PROJECT_VERSION) + "\"}";
  const std::vector<Case> cases = {
      {{"--scenario", "exit-before-hello"}, "", 0},
      {{"--scenario", "exit-before-hello", "--exit-code", "76"}, "", 76},
      {{"--scenario", "exit-before-hello", "--exit-code", "3"}, "", 3},
      {{"--scenario", "wrong-protocol"}, vq_test::encode_wire_frame(0, 1, hello2), 76},
      {{"--hello", R"({"protocol":"1","type":"worker-hello"})"},
       vq_test::encode_wire_frame(0, 1, R"({"protocol":"1","type":"worker-hello"})"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    WorkerPipe w(spawn_args(c.args));
    if (c.stdout_before_host_hello.empty()) {
      // Reading to the end proves that stdout stayed empty up to its close, not merely that no
      // frame had come yet.
      EXPECT_EQ(w.read_stdout_to_end(), "");
      EXPECT_EQ(w.wait_exit(), c.code);
      continue;
    }
    auto first = w.read_frame();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(vq_test::encode_wire_frame(first->channel, first->kind, first->payload), c.stdout_before_host_hello);
    w.send_message(kHostHelloRun);
    // Only the --hello case gets here with code 0: that worker sends the given text and keeps
    // running, so it needs the end of stdin. The wrong-protocol worker leaves by itself with 76.
    if (c.code == 0) {
      w.close_stdin();
    }
    EXPECT_EQ(w.wait_exit(), c.code);
  }
}

// The host speaks first here, since no hello will come to wait for. Stdout is read after the exit,
// so it covers the worker's whole life.
TEST(StandInWorker, SilentWorkerNeverWritesAndEndsWithItsStdin) {
  WorkerPipe w(spawn_args({"--scenario", "silent"}));
  w.send_message(kHostHelloRun);
  w.close_stdin();
  EXPECT_EQ(w.wait_exit(), 0);
  EXPECT_EQ(w.read_stdout_to_end(), "");
}

// Turns pairs of hex digits into bytes, so "41" becomes "A"; a lone last digit is dropped. Frames
// written this way read as four bytes of length, four of channel, one of kind, then the payload,
// and can hold values that contradict each other.
std::string frame_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(StandInWorker, FaultScenariosWriteTheirBadBytes) {
  struct Case {
    std::string scenario;
    std::string bytes;
  };
  // The JSON cases travel in a well-formed frame, so that only the payload is at fault.
  auto msg = [](std::string payload) { return vq_test::encode_wire_frame(0, 1, payload); };
  // A correct length is at least 5, and 00800001 is 8 MiB plus one. 00000006 is right for one
  // payload byte, so the fault in those cases is the kind on its channel or the payload on a
  // close. The truncated frame announces 0x69 = 105, which means 100 payload bytes, and delivers
  // ten. Of the JSON cases, the last opens 65 arrays inside one another.
  const std::vector<Case> cases = {
      {"frame-length-4", frame_hex("000000040000000001")},
      {"frame-length-over", frame_hex("008000010000000001")},
      {"frame-kind-0", frame_hex("000000050000000000")},
      {"frame-kind-4", frame_hex("000000050000000004")},
      {"frame-data-on-control", frame_hex("00000006000000000241")},
      {"frame-close-on-control", frame_hex("000000050000000003")},
      {"frame-close-with-payload", frame_hex("00000006000000070341")},
      {"frame-truncated", frame_hex("000000690000000001") + std::string(10, ' ')},
      {"json-invalid-utf8", msg("{\"type\":\"probe-note\",\"v\":\"\xff\"}")},
      {"json-syntax", msg("{\"type\":")},
      {"json-lone-surrogate", msg(R"({"type":"probe-note","v":"\ud800"})")},
      {"json-huge-number", msg(R"({"type":"probe-note","v":1e400})")},
      {"json-proto-key", msg(R"({"type":"probe-note","v":{"__proto__":1}})")},
      {"json-too-deep", msg(std::string(65, '[') + std::string(65, ']'))},
  };
  for (const auto& c : cases) {
    // With --fault-first the bad bytes take the place of the hello: no host-hello is sent, and
    // stdout must hold these bytes and nothing else. Without it they follow the two run messages
    // that open_run has already read.
    for (bool first : {false, true}) {
      SCOPED_TRACE(c.scenario + (first ? " --fault-first" : ""));
      std::vector<std::string> args{"--scenario", c.scenario};
      if (first) {
        args.push_back("--fault-first");
      }
      WorkerPipe w(spawn_args(args));
      if (!first) {
        open_run(w);
      }
      // For the truncated frame stdin stays open during the read, so the end of stdout has to come
      // from the worker itself and not from the end of its input.
      if (c.scenario != "frame-truncated") {
        w.close_stdin();
      }
      EXPECT_EQ(w.read_stdout_to_end(), c.bytes);
      w.close_stdin();
      EXPECT_EQ(w.wait_exit(), 0);
    }
  }
}

TEST(StandInWorker, ProbeResultFollowedByAFault) {
  WorkerPipe w(spawn_args({"--scenario", "frame-kind-4"}));
  ASSERT_TRUE(w.read_frame().has_value());
  w.send_message(kHostHelloProbe);
  std::string rest = w.read_stdout_to_end();
  // The rest is taken as raw bytes, as it ends in a broken frame. With the fault at the very end,
  // the probe result found below must have come before it.
  EXPECT_TRUE(rest.ends_with(frame_hex("000000050000000004")));
  EXPECT_NE(rest.find("probe-result"), std::string::npos);
  EXPECT_EQ(w.wait_exit(), 0);
}

TEST(StandInWorker, ClosedStdoutWhileAliveIgnoresShutdownAndEndOfStdin) {
  for (bool first : {false, true}) {
    SCOPED_TRACE(first);
    std::vector<std::string> args{"--scenario", "close-stdout"};
    if (first) {
      args.push_back("--fault-first");
    }
    WorkerPipe w(spawn_args(args));
    if (!first) {
      open_run(w);
    }
    // No frame here means stdout has ended, although the process is still alive, as the wait below
    // shows.
    EXPECT_EQ(w.read_frame(), std::nullopt);
    if (!first) {
      w.send_message(kShutdown);
    }
    w.close_stdin();
    // An empty result means the worker was still running when the bound passed.
    EXPECT_EQ(w.wait_exit(100ms), std::nullopt);
    w.kill_group();
    // Death by a signal is reported as 128 plus its number, so SIGKILL gives 137.
    EXPECT_EQ(w.wait_exit(), 128 + SIGKILL);
  }
}

// Each flag turns off one way of ending. With --ignore-shutdown the end of stdin still works,
// which shows that the worker was not simply stuck.
TEST(StandInWorker, IgnoreFlagsKeepItRunning) {
  {
    WorkerPipe w(spawn_args({"--ignore-shutdown"}));
    open_run(w);
    w.send_message(kShutdown);
    EXPECT_EQ(w.wait_exit(100ms), std::nullopt);
    w.close_stdin();
    EXPECT_EQ(w.wait_exit(), 0);
  }
  {
    WorkerPipe w(spawn_args({"--ignore-eof"}));
    open_run(w);
    w.close_stdin();
    EXPECT_EQ(w.wait_exit(100ms), std::nullopt);
  }
}

TEST(StandInWorker, NoReadLeavesStdinFull) {
  WorkerPipe w(spawn_args({"--scenario", "no-read"}));
  ASSERT_TRUE(w.read_frame().has_value());
  // A pipe holds 64 KiB by default; a reading worker would take all of these 4 MiB.
  std::size_t written = w.fill_stdin(4 << 20);
  EXPECT_LT(written, std::size_t{4 << 20});
  // Looks without waiting: the worker is still alive, so the short count comes from a full pipe
  // and not from a reader that has gone.
  EXPECT_EQ(w.wait_exit(0ms), std::nullopt);
}

TEST(StandInWorker, FloodWritesTheRequestedFrames) {
  {
    WorkerPipe w(spawn_args({"--scenario", "flood", "--count", "300", "--size", "3"}));
    open_run(w);
    // The number in each message shows a lost, doubled or reordered frame at the place where it
    // happens.
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(w.read_frame(), message(R"({"n":)" + std::to_string(i) + R"(,"pad":"xxx","type":"flood"})"));
    }
    w.send_message(kShutdown);
    EXPECT_EQ(w.read_frame(), std::nullopt);
    EXPECT_EQ(w.wait_exit(), 0);
  }
  {
    // With --channel the flood is raw data on that channel instead of JSON messages on channel 0.
    // Each payload is larger than the default 64 KiB of a pipe, so a frame cannot pass in one
    // piece.
    WorkerPipe w(spawn_args({"--scenario", "flood", "--count", "5", "--size", "70000", "--channel", "4"}));
    open_run(w);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(w.read_frame(), (WireFrame{4, 2, std::string(70000, 'x')}));
    }
  }
}

TEST(StandInWorker, AddressInUseOnStderrThenExitOne) {
  WorkerSpawn spawn = spawn_args({"--scenario", "addr-in-use"});
  // The address and port must turn up in the error line, which shows that the worker took them
  // from its environment.
  spawn.env = {{"WS_HOST", "127.0.0.9"}, {"WS_PORT", "4321"}};
  WorkerPipe w(spawn);
  open_run(w);
  EXPECT_EQ(w.wait_exit(), 1);
  EXPECT_NE(w.read_stderr_to_end().find("Error: listen EADDRINUSE: address already in use 127.0.0.9:4321\n"),
            std::string::npos);
}

// The error word is cut between two writes, so no single chunk contains it and only the joined
// text does. The delay of 300 ms keeps the writes apart; without it the reader could receive both
// as one chunk.
TEST(StandInWorker, AddressInUseSplitAcrossTwoWrites) {
  WorkerPipe w(spawn_args({"--scenario", "addr-in-use", "--split", "--split-delay-ms", "300"}));
  open_run(w);
  auto chunks = w.read_stderr_chunks();
  std::string all;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.find("EADDRINUSE"), std::string::npos) << c;
    all += c;
  }
  EXPECT_NE(all.find("listen EADDRINUSE"), std::string::npos) << all;
  EXPECT_EQ(w.wait_exit(), 1);
}

// The worker leaves by itself after the run messages: no shutdown is sent and stdin stays open.
TEST(StandInWorker, CrashAfterTheHello) {
  WorkerPipe w(spawn_args({"--scenario", "crash", "--exit-code", "9"}));
  open_run(w);
  EXPECT_EQ(w.read_frame(), std::nullopt);
  EXPECT_EQ(w.wait_exit(), 9);
}

// The --send message comes right after the two run messages. The payload has a NUL in the middle,
// so an echo that treated it as a C string would come back short, and the close must return on the
// channel it came in on.
TEST(StandInWorker, EchoesRelayDataAndAnswersAClose) {
  WorkerPipe w(spawn_args({"--echo", "--send", R"({"type":"relay-open-request"})"}));
  open_run(w);
  EXPECT_EQ(w.read_frame(), message(R"({"type":"relay-open-request"})"));
  w.send_frame(6, 2, std::string("a\0b", 3));
  EXPECT_EQ(w.read_frame(), (WireFrame{6, 2, std::string("a\0b", 3)}));
  w.send_frame(6, 3, "");
  EXPECT_EQ(w.read_frame(), (WireFrame{6, 3, ""}));
}

TEST(StandInWorker, RelayGrantStartsTheScriptedChannelTraffic) {
  WorkerPipe w(spawn_args({"--relay-data", "pcm-1", "--relay-data", "pcm-2", "--relay-message",
                           R"({"type":"relay-note"})", "--relay-close"}));
  open_run(w);
  w.send_message(R"({"type":"relay-open-grant","reqId":"r1","channel":"9"})");  // not a number: ignored
  // The grant's number selects the channel for the scripted frames. Repeated --relay-data options
  // keep their order, then come the messages and the close. Had the earlier grant with "9" as a
  // string been taken too, its frames would break this sequence.
  w.send_message(R"({"channel":9,"reqId":"r1","type":"relay-open-grant"})");
  EXPECT_EQ(w.read_frame(), (WireFrame{9, 2, "pcm-1"}));
  EXPECT_EQ(w.read_frame(), (WireFrame{9, 2, "pcm-2"}));
  EXPECT_EQ(w.read_frame(), (WireFrame{9, 1, R"({"type":"relay-note"})"}));
  EXPECT_EQ(w.read_frame(), (WireFrame{9, 3, ""}));
  w.send_message(kShutdown);
  EXPECT_EQ(w.read_frame(), std::nullopt);
  expect_fake_plays_the_same({"--relay-data", "pcm-1", "--relay-data", "pcm-2", "--relay-message",
                              R"({"type":"relay-note"})", "--relay-close"},
                             R"({"channel":9,"reqId":"r1","type":"relay-open-grant"})",
                             {{9, 2, "pcm-1"}, {9, 2, "pcm-2"}, {9, 1, R"({"type":"relay-note"})"}, {9, 3, ""}});
}

// The paced frames carry their number (from 0) big-endian in their first four bytes, then filler.
TEST(StandInWorker, PacedRelayFramesAreNumberedAndEndAsAsked) {
  const std::string grant = R"({"channel":4,"reqId":"r1","type":"relay-open-grant"})";
  // Only the last byte of the number varies, which is enough for these short runs. The explicit
  // length 3 keeps the zero bytes, which would otherwise end the string.
  auto frame = [](char n, std::string filler) { return WireFrame{4, 2, std::string("\0\0\0", 3) + n + filler}; };
  const WireFrame close_message{4, 1, R"({"t":"close"})"};
  struct Case {
    std::vector<std::string> args;
    std::vector<WireFrame> frames;
  };
  // --relay-close ends with a close frame, --relay-close-after with a {"t":"close"} message on the
  // channel. A size of 6 leaves two filler bytes after the number. Closing after 2 cuts five
  // frames down to two; closing after 9 with only two frames closes once those are out. Closing
  // after 0 still lets the --relay-data payload go first.
  const std::vector<Case> cases = {
      {{"--relay-frames", "3", "--relay-frame-size", "4", "--relay-interval-ms", "0", "--relay-close"},
       {frame(0, ""), frame(1, ""), frame(2, ""), {4, 3, ""}}},
      {{"--relay-frames=5", "--relay-frame-size=6", "--relay-interval-ms=1", "--relay-close-after=2"},
       {frame(0, "xx"), frame(1, "xx"), close_message}},
      {{"--relay-frames", "2", "--relay-close-after", "9", "--relay-frame-size", "5"},
       {frame(0, "x"), frame(1, "x"), close_message}},
      {{"--relay-close-after", "0", "--relay-data", "d"}, {{4, 2, "d"}, close_message}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    WorkerPipe w(spawn_args(c.args));
    open_run(w);
    w.send_message(grant);
    for (const WireFrame& expected : c.frames) EXPECT_EQ(w.read_frame(), expected);
    w.send_message(kShutdown);
    EXPECT_EQ(w.read_frame(), std::nullopt);  // nothing after the end
    EXPECT_EQ(w.wait_exit(), 0);
    expect_fake_plays_the_same(c.args, grant, c.frames);
  }
}

// With --relay-honour-pause the host's {"t":"backpressure"} holds the paced frames until it says pause false; an
// echo on another channel shows that nothing went out meanwhile.
TEST(StandInWorker, PacedRelayFramesHonourTheHostsPause) {
  // --relay-wait-ready holds the frames back after the grant. The pause can thus arrive before
  // `ready`, and no frame slips out between the two.
  WorkerPipe w(spawn_args({"--echo", "--relay-wait-ready", "--relay-honour-pause", "--relay-frames", "2",
                           "--relay-frame-size", "4", "--relay-interval-ms", "0"}));
  open_run(w);
  w.send_message(R"({"channel":4,"reqId":"r1","type":"relay-open-grant"})");
  w.send_frame(4, 1, R"({"pause":true,"t":"backpressure"})");
  w.send_frame(4, 1, R"({"t":"ready"})");
  w.send_frame(4, 1, R"({"pause":"no","t":"backpressure"})");  // not a flag: still paused
  w.send_frame(5, 2, "marker");
  // Input is handled in order, so this echo shows that the pause, the `ready` and the malformed
  // message were already processed. With an interval of 0, frames let go too early would have come
  // before it.
  EXPECT_EQ(w.read_frame(), (WireFrame{5, 2, "marker"}));
  w.send_frame(4, 1, R"({"pause":false,"t":"backpressure"})");
  // Numbering starts at 0 after the pause: it delays the frames and drops none.
  EXPECT_EQ(w.read_frame(), (WireFrame{4, 2, std::string("\0\0\0\0", 4)}));
  EXPECT_EQ(w.read_frame(), (WireFrame{4, 2, std::string("\0\0\0\1", 4)}));
  w.send_message(kShutdown);
  EXPECT_EQ(w.read_frame(), std::nullopt);
}

// Each --send-after entry answers one message of its type and is then spent. Entries of the same
// type go in the order given, so the two token responses get n 1 and n 3, with n 2 sent for the
// other type between them. The unrelated message must use up nothing.
TEST(StandInWorker, SendAfterAnswersEachMessageOfItsTypeOnceInOrder) {
  WorkerPipe w(spawn_args({"--send-after", "tts-token-response", R"({"n":1})", "--send-after", "other", R"({"n":2})",
                           "--send-after", "tts-token-response", R"({"n":3})"}));
  open_run(w);
  w.send_message(R"({"type":"unrelated"})");
  w.send_message(R"({"id":"a","type":"tts-token-response"})");
  EXPECT_EQ(w.read_frame(), message(R"({"n":1})"));
  w.send_message(R"({"type":"other"})");
  EXPECT_EQ(w.read_frame(), message(R"({"n":2})"));
  w.send_message(R"({"id":"b","type":"tts-token-response"})");
  EXPECT_EQ(w.read_frame(), message(R"({"n":3})"));
  w.send_message(R"({"id":"c","type":"tts-token-response"})");  // every entry spent: nothing more
  w.send_message(kShutdown);
  EXPECT_EQ(w.read_frame(), std::nullopt);
  EXPECT_EQ(w.wait_exit(), 0);
}

TEST(StandInWorker, GrandchildStaysInTheWorkersProcessGroup) {
  vq_test::TempDir dir;
  // Declared outside the block because the last check needs it after the pipe object is gone.
  pid_t grandchild = 0;
  {
    WorkerPipe w(spawn_args({"--grandchild", (dir / "pid").string()}));
    ASSERT_TRUE(w.read_frame().has_value());  // the pid file is written before the hello
    std::ifstream in(dir / "pid");
    in >> grandchild;
    ASSERT_GT(grandchild, 0);
    // The group id equals the worker's own pid, so the worker leads the group and a signal to it
    // reaches the grandchild too.
    EXPECT_EQ(::getpgid(grandchild), w.pid());
    w.close_stdin();
    EXPECT_EQ(w.wait_exit(), 0);
    // The worker's normal exit alone does not end the grandchild.
    EXPECT_FALSE(vq_test::process_ended(grandchild, 0ms));
  }
  // Leaving the block destroyed the pipe object, and after that the grandchild must end as well,
  // although the worker had exited earlier.
  EXPECT_TRUE(vq_test::process_ended(grandchild));
}

TEST(StandInWorker, BadUsageExitsTwo) {
  // Covers unknown names, a stray word, missing values and numbers out of range. A frame size of 3
  // cannot hold the four-byte number. 8388604 plus the five bytes for channel and kind is 8388609,
  // the same length that the frame-length-over fault announces.
  for (std::vector<std::string> args : {std::vector<std::string>{"--scenario", "nope"},
                                        std::vector<std::string>{"--bogus"}, std::vector<std::string>{"probe"},
                                        std::vector<std::string>{"--send-after", "tts-usage"},
                                        std::vector<std::string>{"--relay-frames", "many"},
                                        std::vector<std::string>{"--relay-frame-size", "3"},
                                        std::vector<std::string>{"--relay-frame-size", "8388604"},
                                        std::vector<std::string>{"--relay-interval-ms", "-1"},
                                        std::vector<std::string>{"--relay-close-after"}}) {
    WorkerPipe w(spawn_args(args));
    // Arguments are checked before the hello, so a refused command line leaves stdout empty.
    EXPECT_EQ(w.read_stdout_to_end(), "");
    // One line that names what was wrong.
    const std::string error = w.read_stderr_to_end();
    EXPECT_NE(error.find(args.front()), std::string::npos) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_EQ(w.wait_exit(), 2);
  }
}

}  // namespace

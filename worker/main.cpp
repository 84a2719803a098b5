// velquarin-worker.exe: a stand-in for the worker server that the desktop app starts beside itself. It keeps the
// worker's side of the link so that the host code runs for real, and on request misbehaves in the ways the host must
// survive. The real worker (the browser extension's local server) is not part of this tree.
//
// Link: frames on stdin (host to worker) and stdout (worker to host); 9-byte header of a u32 big-endian length
// (5 + payload size), a u32 big-endian channel and a kind byte (1 message, 2 data, 3 close). Control messages are
// JSON objects with a "type" on channel 0.
//
// With no arguments (what the packaged app passes):
//   - says worker-hello at once: {"protocol":1,"runtime":"standin/1.0.0","type":"worker-hello","version":<app>};
//   - waits for host-hello; a protocol other than its own ends it with exit code 76;
//   - mode "probe": writes "[]" to ANALYTICS_BUFFER_PATH when its folder exists, answers one probe-result and exits 0;
//   - mode "run" (or any other mode): sends one setup-progress and one desktop-presence (all false, no sessions), then
//     serves: {"type":"shutdown"} or the end of stdin makes it exit 0 (output flushed for at most 1 s);
//   - writes a few server-style log lines to stderr; data and close frames from the host are only recorded;
//   - a malformed frame from the host is logged and recorded as "bad-frame" and ends it with exit code 1.
//
// Scenarios, chosen with --scenario NAME (arguments, because the host hands the worker a cleared environment):
//   normal              the behaviour above (default)
//   silent              never writes to stdout; reads stdin, exits at its end
//   exit-before-hello   exits at once, before writing anything, with --exit-code (default 0)
//   wrong-protocol      says hello with protocol 2; the host's protocol 1 then ends it with --exit-code (default 76)
//   crash               after host-hello and the run messages, exits with --exit-code (default 1)
//   close-stdout        after the hello and the run messages (or the probe-result) closes stdout and keeps running:
//                       it still records stdin but ignores shutdown and the end of stdin, until it is killed;
//                       with --fault-first it closes stdout before the hello
//   flood               after the run messages writes --count frames (default 20000) as fast as the host reads them:
//                       control messages {"n":i,"pad":"x..","type":"flood"} with --size pad bytes (default 1024), or
//                       data frames of --size bytes on --channel N when N > 0
//   no-read             says hello, then never reads stdin and never exits by itself
//   addr-in-use         after host-hello writes "Error: listen EADDRINUSE: address already in use <host>:<port>" to
//                       stderr (with --split in two writes --split-delay-ms apart, default 200, cut inside the word)
//                       and exits with --exit-code (default 1)
//   frame-length-4, frame-length-over (length 0x800001), frame-kind-0, frame-kind-4, frame-data-on-control,
//   frame-close-on-control, frame-close-with-payload (channel 7), frame-truncated (a header announcing 100 bytes,
//   10 of them, then stdout is closed),
//   json-invalid-utf8, json-syntax, json-lone-surrogate ("\ud800"), json-huge-number (1e400), json-proto-key,
//   json-too-deep (65 nested arrays)
//                       the fault is written after the run messages (after the probe-result in probe mode, which then
//                       exits with --exit-code, default 0); with --fault-first it replaces the hello. Either way the
//                       worker then says nothing more and exits at the end of stdin with --exit-code (default 0).
//
// Options (any scenario):
//   --record FILE       appends to FILE, one line each, flushed at once: "argv <arg>" per argument, "cwd <dir>",
//                       "env NAME=VALUE" per variable in environment order, then "frame <channel> <kind> <hex payload>"
//                       per frame received, "bad-frame <reason>", "eof" at the end of stdin, "grandchild <pid>",
//                       "exit <code>". Texts escape backslash, control bytes and DEL as \\, \n, \r, \t or \xHH.
//   --exit-code N       the exit code of the ending the scenario describes (shutdown, end of stdin, probe end, ...)
//   --hello TEXT        sends TEXT verbatim as the first message in place of the worker-hello
//   --send TEXT         (repeatable) sends TEXT verbatim as a control message after the run messages
//   --send-after TYPE TEXT  (repeatable) sends TEXT verbatim as a control message once a control message of type
//                       TYPE came from the host; the entries of one TYPE go out one per such message, in order
//   --no-run-messages   no setup-progress and desktop-presence in run mode
//   --checks N          probe-result carries N checks "check-1".."check-N" (default 2; 65 makes it invalid)
//   --fail-check I      (repeatable) check I (from 1) reports ok false
//   --echo              data frames from the host on a channel are sent back on that channel; a close from the host
//                       is answered with a close on the same channel
//   --relay-data TEXT   (repeatable) on each relay-open-grant {"channel":N,...} from the host, TEXT goes out as a
//                       data frame on channel N
//   --relay-message TEXT  (repeatable) then TEXT as a message frame on channel N
//   --relay-close       then a close frame on channel N
//   --relay-wait-ready  all relay sending on channel N starts only once the host's message {"t":"ready"} came on it
//   --relay-frames N    then N paced data frames on channel N, one each --relay-interval-ms (default 20; 0: as fast
//                       as the host reads; time lost while the host did not read is not made up in a burst), of
//                       --relay-frame-size bytes (default 640, at least 4): frame i (from 0)
//                       carries i as a 4-byte big-endian number, then "x" filler (worker/relay_frames.hpp)
//   --relay-honour-pause  no paced frame goes out while the host's last {"t":"backpressure"} message on channel N
//                       said "pause":true; they go on at "pause":false
//   --relay-close-after N  once N paced frames are out (or the last, if fewer), {"t":"close"} as a message frame on
//                       channel N, and no more paced frames
//                       --relay-close's close frame follows the paced frames; a close from the host on channel N
//                       stops them
//   --ignore-shutdown   the shutdown message is logged and otherwise ignored
//   --ignore-eof        the end of stdin is recorded; the worker then keeps running until it is killed
//   --grandchild FILE   first starts a grandchild (same process group, std streams on /dev/null) that sleeps for
//                       300 s, and writes its pid to FILE
//
// Bad usage prints one line on stderr and exits with code 2.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "worker/frames.hpp"
#include "worker/mini_json.hpp"
#include "worker/options.hpp"
#include "worker/relay_frames.hpp"

extern char** environ;

namespace velquarin_worker {
namespace {

using Clock = std::chrono::steady_clock;
using frames::Frame;

constexpr std::string_view kRuntime = "standin/1.0.0";
constexpr std::chrono::milliseconds kExitFlushLimit{1000};
constexpr std::size_t kReadChunk = 65536;
// Paced relay frames written ahead of what the host has read; a host that stops reading soon stops them.
constexpr std::size_t kPacedBacklog = 64 * 1024;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void log_line(std::string_view level, std::string_view message) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  ::gmtime_r(&ts.tv_sec, &parts);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ts.tv_nsec / 1000000);
  std::string line = std::string(stamp) + " " + std::string(level) + " velquarin-worker: " + std::string(message) +
                     "\n";
  write_all(STDERR_FILENO, line);
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 0xf]);
  }
  return out;
}

// Appends lines to the --record file; a worker without --record records nothing.
class Recorder {
 public:
  explicit Recorder(const std::optional<std::string>& path) {
    if (path) {
      fd_ = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd_ < 0) {
        log_line("WARN", "the record file could not be opened: " + std::string(std::strerror(errno)));
      }
    }
  }
  ~Recorder() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void line(std::string_view text) {
    if (fd_ >= 0) {
      write_all(fd_, std::string(text) + "\n");
    }
  }

 private:
  int fd_ = -1;
};

// The fault scenarios' bytes, each a complete write.
std::string fault_bytes(const std::string& scenario) {
  using frames::encode;
  if (scenario == "frame-length-4") {
    return std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x01", 9);
  }
  if (scenario == "frame-length-over") {
    return std::string("\x00\x80\x00\x01\x00\x00\x00\x00\x01", 9);
  }
  if (scenario == "frame-kind-0") {
    return encode(0, 0, "");
  }
  if (scenario == "frame-kind-4") {
    return encode(0, 4, "");
  }
  if (scenario == "frame-data-on-control") {
    return encode(0, frames::kData, "A");
  }
  if (scenario == "frame-close-on-control") {
    return encode(0, frames::kClose, "");
  }
  if (scenario == "frame-close-with-payload") {
    return encode(7, frames::kClose, "A");
  }
  if (scenario == "frame-truncated") {
    return encode(0, frames::kMessage, std::string(100, ' ')).substr(0, frames::kHeaderSize + 10);
  }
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
  }
  return encode(0, frames::kMessage, payload);
}

class Worker {
 public:
  explicit Worker(Options options)
      : o_(std::move(options)), recorder_(o_.record), sent_after_(o_.sends_after.size(), false) {}

  int run(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
      recorder_.line("argv " + escape(argv[i]));
    }
    std::error_code ec;
    recorder_.line("cwd " + escape(std::filesystem::current_path(ec).string()));
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      recorder_.line("env " + escape(*e));
    }
    host_ = env_or("WS_HOST", "127.0.0.1");
    port_ = env_or("WS_PORT", "18900");
    log_line("INFO", "worker starting pid=" + std::to_string(::getpid()) + " scenario=" + o_.scenario +
                         " ipc=" + env_or("VELQUARIN_HOST_IPC", "none"));

    if (o_.grandchild_pid_file) {
      start_grandchild(*o_.grandchild_pid_file);
    }
    if (o_.scenario == "exit-before-hello") {
      int code = o_.exit_code_or(0);
      log_line("WARN", "exiting before the hello with code " + std::to_string(code));
      recorder_.line("exit " + std::to_string(code));
      return code;
    }
    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);

    quiet_ = o_.scenario == "silent";
    if (o_.scenario == "no-read") {
      reading_ = false;
    }
    if (o_.fault_first && o_.scenario == "close-stdout") {
      quiet_ = true;
      close_stdout_when_flushed_ = true;
    } else if (o_.fault_first && is_fault_scenario(o_.scenario)) {
      quiet_ = true;
      queue_fault();
    } else if (!quiet_) {
      queue_hello();
    }
    return loop();
  }

 private:
  void queue_message(std::string_view json) { out_ += frames::encode(0, frames::kMessage, json); }

  int own_protocol() const { return o_.scenario == "wrong-protocol" ? 2 : 1; }

  void queue_hello() {
    if (o_.hello) {
      queue_message(*o_.hello);
      return;
    }
    queue_message("{\"protocol\":" + std::to_string(own_protocol()) + ",\"runtime\":" + mini_json::quote(kRuntime) +
                  ",\"type\":\"worker-hello\",\"version\":" + mini_json::quote(VQ_WORKER_VERSION) + "}");
  }

  void queue_fault() {
    out_ += fault_bytes(o_.scenario);
    log_line("WARN", "wrote the fault " + o_.scenario);
    if (o_.scenario == "frame-truncated") {
      close_stdout_when_flushed_ = true;
    }
  }

  void start_grandchild(const std::string& pid_file) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) {
        ::dup2(null_fd, fd);
      }
      timespec left{300, 0};
      while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    if (pid < 0) {
      log_line("WARN", "the grandchild could not be started");
      return;
    }
    int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all(fd, std::to_string(pid) + "\n");
      ::close(fd);
    }
    recorder_.line("grandchild " + std::to_string(pid));
    log_line("INFO", "helper process started pid=" + std::to_string(pid));
  }

  // Exit with `code` once the pending output is written, or after kExitFlushLimit if the host does not read it.
  void finish(int code) {
    if (exit_code_) {
      return;
    }
    exit_code_ = code;
    exit_deadline_ = Clock::now() + kExitFlushLimit;
  }

  bool hanging() const { return o_.scenario == "close-stdout" || o_.scenario == "no-read"; }

  void on_eof() {
    reading_ = false;
    recorder_.line("eof");
    if (o_.ignore_eof || hanging()) {
      log_line("INFO", "stdin ended; staying alive");
      return;
    }
    log_line("INFO", "stdin ended; exiting");
    finish(o_.exit_code_or(o_.scenario == "wrong-protocol" ? 76 : 0));
  }

  void on_frame(const Frame& f) {
    recorder_.line("frame " + std::to_string(f.channel) + " " + std::to_string(f.kind) + " " + hex(f.payload));
    if (f.channel != 0) {
      if (f.kind == frames::kMessage && waiting_ready_.erase(f.channel) > 0) {
        auto message = mini_json::parse(f.payload);
        if (message && message->kind == mini_json::Value::Kind::object && message->string_member("t") == "ready") {
          send_relay(f.channel);
        } else {
          waiting_ready_.insert(f.channel);
        }
      }
      if (f.kind == frames::kMessage) {
        on_relay_message(f.channel, f.payload);
      } else if (f.kind == frames::kClose) {
        waiting_ready_.erase(f.channel);
        paced_.erase(f.channel);
        paused_.erase(f.channel);
      }
      if (o_.echo && f.kind == frames::kData) {
        out_ += frames::encode(f.channel, frames::kData, f.payload);
      } else if (o_.echo && f.kind == frames::kClose) {
        out_ += frames::encode(f.channel, frames::kClose, "");
      }
      return;
    }
    auto message = mini_json::parse(f.payload);
    if (!message || message->kind != mini_json::Value::Kind::object) {
      log_line("WARN", "invalid control message from the host");
      return;
    }
    auto type = message->string_member("type").value_or("");
    on_control(type, *message);
    send_after(type);
  }

  void on_control(const std::string& type, const mini_json::Value& message) {
    if (type == "host-hello") {
      on_host_hello(message);
    } else if (type == "relay-open-grant") {
      on_relay_grant(message);
    } else if (type == "shutdown") {
      if (o_.ignore_shutdown || hanging()) {
        log_line("INFO", "shutdown requested; ignoring it");
        return;
      }
      log_line("INFO", "shutdown requested; exiting");
      finish(o_.exit_code_or(0));
    }
  }

  // The first --send-after entry of this type not yet sent goes out now.
  void send_after(const std::string& type) {
    for (std::size_t i = 0; i < o_.sends_after.size(); ++i) {
      if (!sent_after_[i] && o_.sends_after[i].type == type) {
        sent_after_[i] = true;
        queue_message(o_.sends_after[i].text);
        return;
      }
    }
  }

  void on_relay_grant(const mini_json::Value& grant) {
    auto channel = grant.number_member("channel");
    if (!channel || *channel < 1 || *channel > 4294967295.0 || *channel != std::floor(*channel)) {
      log_line("WARN", "relay-open-grant without a usable channel");
      return;
    }
    auto n = static_cast<std::uint32_t>(*channel);
    log_line("INFO", "relay channel granted channel=" + std::to_string(n));
    if (o_.relay_wait_ready) {
      waiting_ready_.insert(n);
    } else {
      send_relay(n);
    }
  }

  void send_relay(std::uint32_t n) {
    for (const auto& data : o_.relay_data) {
      out_ += frames::encode(n, frames::kData, data);
    }
    for (const auto& text : o_.relay_messages) {
      out_ += frames::encode(n, frames::kMessage, text);
    }
    if (o_.relay_frames > 0 || o_.relay_close_after) {
      paced_[n] = Paced{Clock::now()};
      send_paced(Clock::now());
    } else if (o_.relay_close) {
      out_ += frames::encode(n, frames::kClose, "");
    }
  }

  // The host's back-pressure message pauses or resumes the channel's paced frames when asked to honour it; the
  // state is kept from the grant on, so a pause that came before the frames started holds them too.
  void on_relay_message(std::uint32_t n, const std::string& payload) {
    if (!o_.relay_honour_pause) {
      return;
    }
    auto message = mini_json::parse(payload);
    if (!message || message->kind != mini_json::Value::Kind::object || message->string_member("t") != "backpressure") {
      return;
    }
    const mini_json::Value* pause = message->member("pause");
    if (pause == nullptr || pause->kind != mini_json::Value::Kind::boolean || pause->boolean == paused_.contains(n)) {
      return;
    }
    auto paced = paced_.find(n);
    const std::uint32_t sent = paced == paced_.end() ? 0 : paced->second.sent;
    log_line("INFO", std::string("relay ") + (pause->boolean ? "paused" : "resumed") + " channel=" +
                         std::to_string(n) + " sent=" + std::to_string(sent));
    if (pause->boolean) {
      paused_.insert(n);
      return;
    }
    paused_.erase(n);
    if (paced != paced_.end()) {
      paced->second.due = Clock::now();  // on at once, not in a burst of the frames the pause held back
    }
  }

  // Sends every paced frame that is due, and the ends of the relays whose frames are all out.
  void send_paced(Clock::time_point now) {
    const auto interval = std::chrono::milliseconds(o_.relay_interval_ms);
    const std::uint32_t last =
        o_.relay_close_after ? std::min(*o_.relay_close_after, o_.relay_frames) : o_.relay_frames;
    for (auto it = paced_.begin(); it != paced_.end();) {
      auto& [n, p] = *it;
      while (!paused_.contains(n) && p.sent < last && p.due <= now && out_.size() < kPacedBacklog) {
        out_ += frames::encode(n, frames::kData, relay_frames::numbered(p.sent, o_.relay_frame_size));
        ++p.sent;
        // Time lost to a stall is not made up in a burst: like a live source, the worker goes on at its pace.
        p.due = interval > Clock::duration::zero() && p.due + interval <= now ? now + interval : p.due + interval;
      }
      if (p.sent < last) {
        ++it;
        continue;
      }
      if (o_.relay_close_after) {
        out_ += frames::encode(n, frames::kMessage, R"({"t":"close"})");
      } else if (o_.relay_close) {
        out_ += frames::encode(n, frames::kClose, "");
      }
      log_line("INFO", "relay frames sent channel=" + std::to_string(n) + " count=" + std::to_string(p.sent));
      it = paced_.erase(it);
    }
  }

  // The next instant a paced frame is due, if one can go out.
  std::optional<Clock::time_point> next_paced() const {
    std::optional<Clock::time_point> next;
    for (const auto& [n, p] : paced_) {
      if (!paused_.contains(n)) {
        next = next ? std::min(*next, p.due) : p.due;
      }
    }
    return next;
  }

  void on_host_hello(const mini_json::Value& hello) {
    if (host_hello_seen_) {
      log_line("WARN", "a second host-hello was ignored");
      return;
    }
    host_hello_seen_ = true;
    auto protocol = hello.number_member("protocol");
    auto mode = hello.string_member("mode").value_or("run");
    if (!protocol || *protocol != own_protocol()) {
      log_line("ERROR", "the host speaks another protocol; this worker speaks " + std::to_string(own_protocol()));
      finish(o_.exit_code_or(76));
      return;
    }
    log_line("INFO", "host hello received mode=" + mode);
    if (quiet_) {
      return;
    }
    if (mode == "probe") {
      probe();
    } else {
      serve();
    }
  }

  void probe() {
    const char* buffer = std::getenv("ANALYTICS_BUFFER_PATH");
    if (buffer != nullptr && *buffer != '\0') {
      std::error_code ec;
      std::filesystem::path path(buffer);
      if (std::filesystem::is_directory(path.parent_path(), ec)) {
        int fd = ::open(buffer, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
          write_all(fd, "[]\n");
          ::close(fd);
        }
      }
    }
    std::string checks;
    for (unsigned i = 1; i <= o_.checks; ++i) {
      bool ok = std::find(o_.failing_checks.begin(), o_.failing_checks.end(), i) == o_.failing_checks.end();
      std::string n = std::to_string(i);
      checks += (i > 1 ? "," : "") + std::string("{\"detail\":\"stand-in check ") + n + "\",\"id\":\"check-" + n +
                "\",\"ok\":" + (ok ? "true" : "false") + "}";
    }
    queue_message("{\"checks\":[" + checks + "],\"type\":\"probe-result\"}");
    log_line("INFO", "probe answered checks=" + std::to_string(o_.checks));
    if (is_fault_scenario(o_.scenario)) {
      queue_fault();
    }
    if (o_.scenario == "close-stdout") {
      close_stdout_when_flushed_ = true;
      return;
    }
    finish(o_.exit_code_or(0));
  }

  void serve() {
    if (!o_.no_run_messages) {
      queue_message(R"({"extensionConnected":false,"firstSubtitle":false,"meetJoined":false,)"
                    R"("sttConfigured":false,"type":"setup-progress"})");
      queue_message(R"({"activeSessions":0,"connectionLost":false,"extensionDetected":false,)"
                    R"("type":"desktop-presence"})");
    }
    for (const auto& text : o_.sends) {
      queue_message(text);
    }
    const std::string& s = o_.scenario;
    if (s == "crash") {
      log_line("ERROR", "the worker fails on purpose");
      finish(o_.exit_code_or(1));
    } else if (s == "addr-in-use") {
      std::string text = "Error: listen EADDRINUSE: address already in use " + host_ + ":" + port_ + "\n";
      if (o_.split) {
        write_all(STDERR_FILENO, text.substr(0, 19));  // "Error: listen EADDR"
        stderr_tail_ = text.substr(19);
        stderr_tail_at_ = Clock::now() + std::chrono::milliseconds(o_.split_delay_ms);
      } else {
        write_all(STDERR_FILENO, text);
        finish(o_.exit_code_or(1));
      }
    } else if (s == "flood") {
      flood_left_ = o_.count;
    } else if (s == "close-stdout") {
      close_stdout_when_flushed_ = true;
    } else if (is_fault_scenario(s)) {
      queue_fault();
    } else {
      log_line("INFO", "server ready on " + host_ + ":" + port_ + " (stand-in: no socket is opened)");
    }
  }

  void refill_flood() {
    while (flood_left_ > 0 && out_.size() < 256 * 1024) {
      std::uint64_t n = o_.count - flood_left_;
      if (o_.channel == 0) {
        queue_message("{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(o_.size, 'x') +
                      "\",\"type\":\"flood\"}");
      } else {
        out_ += frames::encode(o_.channel, frames::kData, std::string(o_.size, 'x'));
      }
      --flood_left_;
    }
  }

  void read_stdin() {
    char buf[kReadChunk];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      return;
    }
    if (n <= 0) {
      on_eof();
      return;
    }
    std::vector<Frame> got;
    bool ok = decoder_.push(std::string_view(buf, static_cast<std::size_t>(n)), got);
    for (const auto& f : got) {
      on_frame(f);
    }
    if (!ok) {
      recorder_.line("bad-frame " + escape(decoder_.error()));
      log_line("ERROR", "bad frame from the host: " + decoder_.error());
      reading_ = false;
      exit_code_.reset();
      finish(1);
    }
  }

  void write_stdout() {
    ssize_t n = ::write(STDOUT_FILENO, out_.data(), out_.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      return;
    }
    if (n < 0) {
      log_line("WARN", std::string("stdout write failed: ") + std::strerror(errno));
      out_.clear();
      flood_left_ = 0;
      stdout_open_ = false;
      ::close(STDOUT_FILENO);
      if (!hanging()) {
        finish(1);
      }
      return;
    }
    out_.erase(0, static_cast<std::size_t>(n));
  }

  int loop() {
    while (true) {
      auto now = Clock::now();
      if (stdout_open_ && out_.size() < 64 * 1024) {
        refill_flood();
        if (!exit_code_) {
          send_paced(now);  // a worker on its way out starts no new frames
        }
      }
      bool flushed = out_.empty() && flood_left_ == 0;
      if (exit_code_ && (flushed || !stdout_open_ || now >= exit_deadline_)) {
        log_line("INFO", "worker exiting code=" + std::to_string(*exit_code_));
        recorder_.line("exit " + std::to_string(*exit_code_));
        return *exit_code_;
      }
      if (flushed && close_stdout_when_flushed_ && stdout_open_) {
        ::close(STDOUT_FILENO);
        stdout_open_ = false;
        log_line("INFO", "stdout closed");
      }
      if (stderr_tail_at_ && now >= *stderr_tail_at_) {
        write_all(STDERR_FILENO, stderr_tail_);
        stderr_tail_at_.reset();
        finish(o_.exit_code_or(1));
        continue;
      }

      pollfd fds[2];
      nfds_t count = 0;
      int in_slot = -1;
      int out_slot = -1;
      if (reading_) {
        in_slot = static_cast<int>(count);
        fds[count++] = pollfd{STDIN_FILENO, POLLIN, 0};
      }
      if (stdout_open_ && !out_.empty()) {
        out_slot = static_cast<int>(count);
        fds[count++] = pollfd{STDOUT_FILENO, POLLOUT, 0};
      }
      std::optional<Clock::time_point> wake;
      if (exit_code_) {
        wake = exit_deadline_;
      }
      if (stderr_tail_at_) {
        wake = wake ? std::min(*wake, *stderr_tail_at_) : *stderr_tail_at_;
      }
      if (auto paced = next_paced(); paced && !exit_code_ && stdout_open_ && out_.size() < 64 * 1024) {
        wake = wake ? std::min(*wake, *paced) : *paced;
      }
      int timeout = -1;
      if (wake) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
      }
      if (count == 0 && timeout < 0) {
        // Nothing left to do but stay alive until someone ends the process.
        ::pause();
        continue;
      }
      int rc = ::poll(fds, count, timeout);
      if (rc < 0) {
        continue;
      }
      if (in_slot >= 0 && (fds[in_slot].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        read_stdin();
      }
      if (out_slot >= 0 && (fds[out_slot].revents & (POLLOUT | POLLHUP | POLLERR)) != 0 && stdout_open_) {
        write_stdout();
      }
    }
  }

  Options o_;
  Recorder recorder_;
  std::vector<bool> sent_after_;  // one mark per --send-after entry
  std::set<std::uint32_t> waiting_ready_;  // granted relay channels that wait for the host's ready message
  // A relay channel whose paced frames are not all out yet.
  struct Paced {
    Clock::time_point due;  // of the next frame
    std::uint32_t sent = 0;
  };
  std::map<std::uint32_t, Paced> paced_;
  std::set<std::uint32_t> paused_;  // relay channels the host's last back-pressure message paused
  std::string host_;
  std::string port_;
  frames::Decoder decoder_;
  std::string out_;
  bool stdout_open_ = true;
  bool close_stdout_when_flushed_ = false;
  bool reading_ = true;
  bool quiet_ = false;
  bool host_hello_seen_ = false;
  std::uint64_t flood_left_ = 0;
  std::optional<int> exit_code_;
  Clock::time_point exit_deadline_{};
  std::string stderr_tail_;
  std::optional<Clock::time_point> stderr_tail_at_;
};

}  // namespace
}  // namespace velquarin_worker

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string error;
  auto options = velquarin_worker::parse_options(argc, argv, error);
  if (!options) {
    velquarin_worker::write_all(STDERR_FILENO, error + "\n");
    return 2;
  }
  return velquarin_worker::Worker(std::move(*options)).run(argc, argv);
}

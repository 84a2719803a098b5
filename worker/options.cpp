/*
 * Turns the command line into an Options record in one left-to-right pass, starting from the
 * defaults in the struct. Each argument must start with "--" and is split into a name and an
 * optional inline value. Options without a value are matched first; for the others a value is
 * fetched and then checked or converted before it is stored. The first problem ends the pass with
 * an error line and no Options, so callers don't see a half-filled record. The scenario tables
 * here both limit what --scenario accepts and let callers tell the fault scenarios from the rest.
 */
#include "worker/options.hpp"

#include <array>
#include <charconv>
#include <string_view>

#include "worker/frames.hpp"
#include "worker/relay_frames.hpp"

namespace velquarin_worker {
namespace {

constexpr std::array kPlainScenarios{
    "normal", "silent", "exit-before-hello", "wrong-protocol", "crash", "close-stdout", "flood", "no-read",
    "addr-in-use",
};

// A name added here is accepted by --scenario without being repeated in the plain list, and
// is_fault_scenario then returns true for it.
constexpr std::array kFaultScenarios{
    "frame-length-4",      "frame-length-over",      "frame-kind-0",           "frame-kind-4",
    "frame-data-on-control", "frame-close-on-control", "frame-close-with-payload", "frame-truncated",
    "json-invalid-utf8",   "json-syntax",            "json-lone-surrogate",    "json-huge-number",
    "json-proto-key",      "json-too-deep",
};

template <typename T>
bool parse_number(std::string_view text, T& out) {
  // from_chars skips no whitespace and takes no plus sign, and it accepts a minus only for signed
  // types. The end check refuses trailing text: "20ms" stops after "20" and fails. Empty or
  // out-of-range text fails through ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

bool is_fault_scenario(const std::string& name) {
  for (std::string_view s : kFaultScenarios) {
    if (s == name) {
      return true;
    }
  }
  return false;
}

std::optional<Options> parse_options(int argc, char** argv, std::string& error) {
  // Repeating a single-valued option overwrites the earlier value, while the vector fields collect
  // every occurrence in order.
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      error = "velquarin-worker: unknown argument " + std::string(arg);
      return std::nullopt;
    }
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    // Only the first '=' splits, so "--send=a=b" gives the name "--send" and the value "a=b".
    // "--hello=" gives an empty value, which still counts as present.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    // The captures are by reference so that taking the next argument also advances the loop's i;
    // otherwise the value would be parsed again as an option. That next argument is taken as it
    // stands, even if it starts with "--".
    auto value = [&](std::string_view& out) {
      if (inline_value) {
        out = *inline_value;
        return true;
      }
      if (i + 1 >= argc) {
        error = "velquarin-worker: " + std::string(name) + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    auto bad = [&](std::string_view v) {
      error = "velquarin-worker: bad value for " + std::string(name) + ": " + std::string(v);
      return std::nullopt;
    };
    std::string_view v;
    // These flags must stay ahead of the value(v) call in this chain, or they would swallow the
    // argument that follows them.
    if (name == "--fault-first") {
      o.fault_first = true;
    } else if (name == "--ignore-shutdown") {
      o.ignore_shutdown = true;
    } else if (name == "--ignore-eof") {
      o.ignore_eof = true;
    } else if (name == "--echo") {
      o.echo = true;
    } else if (name == "--no-run-messages") {
      o.no_run_messages = true;
    } else if (name == "--split") {
      o.split = true;
    } else if (name == "--relay-close") {
      o.relay_close = true;
    } else if (name == "--relay-wait-ready") {
      o.relay_wait_ready = true;
    } else if (name == "--relay-honour-pause") {
      o.relay_honour_pause = true;
    } else if (!value(v)) {
      if (error.empty()) {
        error = "velquarin-worker: unknown argument " + std::string(arg);
      }
      return std::nullopt;
    } else if (name == "--scenario") {
      bool known = is_fault_scenario(std::string(v));
      for (std::string_view s : kPlainScenarios) {
        known = known || s == v;
      }
      if (!known) {
        return bad(v);
      }
      o.scenario = v;
    } else if (name == "--record") {
      o.record = std::string(v);
    } else if (name == "--exit-code") {
      // Parsed into a local so that o.exit_code is set only by an accepted number. The type is
      // signed, so "-1" parses and is then refused by the range test, as is "256".
      int code = 0;
      if (!parse_number(v, code) || code < 0 || code > 255) {
        return bad(v);
      }
      o.exit_code = code;
    } else if (name == "--hello") {
      o.hello = std::string(v);
    } else if (name == "--send") {
      o.sends.emplace_back(v);
    } else if (name == "--send-after") {
      // Two values: the trigger type, then the text.
      if (i + 1 >= argc) {
        error = "velquarin-worker: --send-after needs a type and a text";
        return std::nullopt;
      }
      // v already holds the type, so the next argument is the text. This also works for the inline
      // form, where "--send-after=TYPE" leaves i on the option itself.
      o.sends_after.push_back(Options::SendAfter{std::string(v), argv[++i]});
    } else if (name == "--relay-data") {
      o.relay_data.emplace_back(v);
    } else if (name == "--relay-message") {
      o.relay_messages.emplace_back(v);
    } else if (name == "--relay-frames") {
      if (!parse_number(v, o.relay_frames)) {
        return bad(v);
      }
    } else if (name == "--relay-frame-size") {
      // The number takes the first bytes; a frame cannot be shorter, nor longer than a link frame may carry.
      if (!parse_number(v, o.relay_frame_size) || o.relay_frame_size < relay_frames::kNumberSize ||
          o.relay_frame_size > frames::kMaxLength - frames::kMinLength) {
        return bad(v);
      }
    } else if (name == "--relay-interval-ms") {
      // The field is a signed int, so a negative number parses and needs its own test; zero is
      // allowed.
      if (!parse_number(v, o.relay_interval_ms) || o.relay_interval_ms < 0) {
        return bad(v);
      }
    } else if (name == "--relay-close-after") {
      std::uint32_t n = 0;
      if (!parse_number(v, n)) {
        return bad(v);
      }
      o.relay_close_after = n;
    } else if (name == "--checks") {
      if (!parse_number(v, o.checks)) {
        return bad(v);
      }
    } else if (name == "--fail-check") {
      unsigned index = 0;
      // Check numbers start at 1. The index isn't compared with o.checks, which a later --checks
      // may still change.
      if (!parse_number(v, index) || index == 0) {
        return bad(v);
      }
      o.failing_checks.push_back(index);
    } else if (name == "--count") {
      if (!parse_number(v, o.count)) {
        return bad(v);
      }
    } else if (name == "--size") {
      if (!parse_number(v, o.size)) {
        return bad(v);
      }
    } else if (name == "--channel") {
      if (!parse_number(v, o.channel)) {
        return bad(v);
      }
    } else if (name == "--split-delay-ms") {
      if (!parse_number(v, o.split_delay_ms) || o.split_delay_ms < 0) {
        return bad(v);
      }
    } else if (name == "--grandchild") {
      o.grandchild_pid_file = std::string(v);
    } else {
      error = "velquarin-worker: unknown argument " + std::string(arg);
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace velquarin_worker

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velquarin_worker {

// What the command line asked for; the meaning of each field is documented at the top of main.cpp.
struct Options {
  std::string scenario = "normal";
  std::optional<std::string> record;
  std::optional<int> exit_code;
  bool fault_first = false;
  bool ignore_shutdown = false;
  bool ignore_eof = false;
  bool echo = false;
  std::vector<std::string> relay_data;
  std::vector<std::string> relay_messages;
  bool relay_close = false;
  bool relay_wait_ready = false;
  std::uint32_t relay_frames = 0;
  std::size_t relay_frame_size = 640;
  int relay_interval_ms = 20;
  bool relay_honour_pause = false;
  std::optional<std::uint32_t> relay_close_after;
  bool no_run_messages = false;
  bool split = false;
  int split_delay_ms = 200;
  std::optional<std::string> hello;
  std::vector<std::string> sends;
  // --send-after TYPE TEXT, in command-line order.
  struct SendAfter {
    std::string type;
    std::string text;
  };
  std::vector<SendAfter> sends_after;
  unsigned checks = 2;
  std::vector<unsigned> failing_checks;
  std::uint64_t count = 20000;
  std::size_t size = 1024;
  std::uint32_t channel = 0;
  std::optional<std::string> grandchild_pid_file;

  int exit_code_or(int fallback) const { return exit_code.value_or(fallback); }
};

// Parses argv[1..]. On an error returns nullopt and sets `error` to a line for standard error.
std::optional<Options> parse_options(int argc, char** argv, std::string& error);

// True for the scenario names that write a malformed frame or message.
bool is_fault_scenario(const std::string& name);

}  // namespace velquarin_worker

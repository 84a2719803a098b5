#pragma once

// What the program suite's cases check again and again: the lines a user's log shows, and the two proofs that a
// program is alive and well (it takes a second launch over) and ends well (exit 0, the clean-exit mark, nothing
// left running).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {

// The control messages the worker received, in order, that mention `needle`: the record's "frame 0 1 <hex>" lines.
inline std::vector<std::string> control_messages_mentioning(const vq_test::ProgramCase& c, std::string_view needle) {
  std::vector<std::string> texts;
  std::istringstream record(vq_test::read_file(c.worker_record()));
  for (std::string line; std::getline(record, line);) {
    constexpr std::string_view kControl = "frame 0 1 ";
    if (!line.starts_with(kControl)) continue;
    std::string text;
    for (std::size_t at = kControl.size(); at + 1 < line.size(); at += 2) {
      text.push_back(static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16)));
    }
    if (text.find(needle) != std::string::npos) texts.push_back(std::move(text));
  }
  return texts;
}

inline constexpr std::string_view kHello = "INFO desktop_core::worker::handshake: worker hello received";
inline constexpr std::string_view kLaunchRecorded = "INFO desktop_core::app::tracker: launch recorded";
inline constexpr std::string_view kPainted = "the page painted its first frame window=dashboard";
inline constexpr std::string_view kCleanExit = "INFO desktop_core::app::tracker: launch marked mark=clean-exit";
inline constexpr std::string_view kFinalLine =
    "velquarin_desktop_lib::restart: final line: the process hands over to the native exit";
inline constexpr std::string_view kHandedOver = "a second launch was handed to this instance";
inline constexpr std::string_view kLockHeld = "another instance holds the app lock; exiting";
inline constexpr std::string_view kSafeMode = "INFO velquarin_desktop_lib::safe_mode: safe mode";
inline constexpr std::string_view kCrashLoop =
    "WARN desktop_core::worker::supervisor::exit: worker crash loop: no further restart until a start from the app";
inline constexpr const char* kDashboardTitle = "Velquarin";

inline std::string notice(std::string_view body) { return "a notice is shown body=" + std::string(body); }

// How many times the stand-in worker was started in this case (its record holds one "cwd" line a start, after
// the start's "argv" lines).
inline int worker_starts(const vq_test::ProgramCase& c) {
  const std::string record = vq_test::read_file(c.worker_record());
  int n = 0;
  for (std::size_t at = record.find("\ncwd "); at != std::string::npos; at = record.find("\ncwd ", at + 1)) ++n;
  return n;
}

// Whether the dashboard window is shown on the case's display.
inline bool dashboard_shown(vq_test::ProgramCase& c) {
  const auto shown = c.windows();
  return std::find(shown.begin(), shown.end(), kDashboardTitle) != shown.end();
}

// The case's web engine processes alive now, as "pid command line".
inline std::vector<std::string> web_engine_processes(vq_test::ProgramCase& c) {
  std::vector<std::string> found;
  for (const std::string& process : c.leftovers(std::chrono::milliseconds(0))) {
    if (process.find("WebKitWebProcess") != std::string::npos) found.push_back(process);
  }
  return found;
}

// How long a start that opens no window may keep the web engine process the shell readied for one; the shell lets
// an unused one go by itself 30 s after it started, so a wait beyond this would hide a start that never says so.
inline constexpr std::chrono::seconds kNoWindowBound{20};

// The running program takes a second launch over: the second one ends with 0 at once, and the first says so.
inline testing::AssertionResult hands_over_a_second_launch(vq_test::ProgramCase& c, vq_test::ProgramRun& running) {
  if (!running.running()) return testing::AssertionFailure() << "the program is not running\n" << running.err();
  const std::size_t before = running.count(kHandedOver);
  vq_test::ProgramRun& second = c.launch();
  const auto end = second.wait();
  if (!end) return testing::AssertionFailure() << "the second launch did not end\n" << second.err();
  if (end->exit_code != 0 || end->err.find(kLockHeld) == std::string::npos) {
    return testing::AssertionFailure() << "the second launch ended with " << end->exit_code << " signal "
                                       << end->signal << "\n" << end->err;
  }
  // The running instance notices the request on its next look at it.
  if (!vq_test::eventually([&] { return running.count(kHandedOver) > before || !running.running(); }) ||
      running.count(kHandedOver) == before) {
    return testing::AssertionFailure() << "the running program did not take the second launch over\n"
                                       << running.err();
  }
  return testing::AssertionSuccess();
}

enum class Mark { required, if_recorded };

// Checks that a program whose end the test has asked for ends well: exit code 0, the clean-exit mark
// (Mark::if_recorded: only when its log shows the launch recorded), its final line, no process of the case left.
// `bound`: the time its exit may take.
inline testing::AssertionResult ended_cleanly(vq_test::ProgramCase& c, vq_test::ProgramRun& run,
                                              std::chrono::milliseconds bound = vq_test::kProgramEventBound,
                                              Mark mark = Mark::required) {
  const auto end = run.wait(bound);
  if (!end) return testing::AssertionFailure() << "the program did not end in time\n" << run.err();
  auto failure = testing::AssertionFailure();
  bool failed = false;
  if (end->exit_code != 0 || end->signal != 0) {
    failure << "ended with exit code " << end->exit_code << " signal " << end->signal << "; ";
    failed = true;
  }
  const bool recorded = end->err.find(kLaunchRecorded) != std::string::npos;
  for (std::string_view line : {kCleanExit, kFinalLine}) {
    if (line == kCleanExit && mark == Mark::if_recorded && !recorded) continue;
    if (end->err.find(line) == std::string::npos) {
      failure << "no \"" << line << "\"; ";
      failed = true;
    }
  }
  const auto left = c.leftovers();
  for (const std::string& process : left) {
    failure << "left running: " << process << "; ";
    failed = true;
  }
  if (failed) return failure << "\n" << end->err;
  return testing::AssertionSuccess();
}

// Ends the program with `signal` (SIGTERM by default) and checks that it ends well, as ended_cleanly.
inline testing::AssertionResult ends_cleanly(vq_test::ProgramCase& c, vq_test::ProgramRun& run, int signal = SIGTERM,
                                             std::chrono::milliseconds bound = vq_test::kProgramEventBound,
                                             Mark mark = Mark::required) {
  if (!run.signal(signal)) return testing::AssertionFailure() << "the program was not running\n" << run.err();
  return ended_cleanly(c, run, bound, mark);
}

// The install record of the case's install folder, as this build's installer writes it, in the stand-in registry
// and followed by `more` (further records there): the case's program is then the installed app.
inline void record_install(const vq_test::ProgramCase& c, const std::string& more = {}) {
  vq_test::write_file(c.data_dir().parent_path() / "registry-standin.ini",
                      "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velquarin]\n"
                      "InstallLocation=sz:" + c.install_dir().string() + "\n" + more);
}

// Makes a browser of the case's own the default for https links in the case's XDG folders: it records the
// address it was given in the file this answers (written whole, so a reader never sees half of it).
inline std::filesystem::path record_opened_links(const vq_test::ProgramCase& c) {
  const auto record = c.root() / "opened";
  const auto handler = c.root() / "browser.sh";
  vq_test::write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".part' && mv '" +
                                   record.string() + ".part' '" + record.string() + "'\n");
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(c.home() / ".local/share/applications");
  std::filesystem::create_directories(c.home() / ".config");
  vq_test::write_file(c.home() / ".local/share/applications/vq-browser.desktop",
                      "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + handler.string() +
                          " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
  vq_test::write_file(c.home() / ".config/mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/https=vq-browser.desktop\n");
  return record;
}

// Two unstable launches before this one: the next start counts three and goes to safe mode.
inline void mark_two_unstable_launches(const vq_test::ProgramCase& c) {
  namespace json = desktop_core::json;
  const std::filesystem::path path = c.data_dir() / "launch-state.json";
  auto state = json::parse(vq_test::read_file(path));
  ASSERT_TRUE(state && state->if_object()) << vq_test::read_file(path);
  json::Object& object = *state->if_object();
  object.insert_or_assign("stable", json::Value(false));
  object.insert_or_assign("cleanExit", json::Value(false));
  object.insert_or_assign("unstableStreak", json::Value(std::uint64_t{2}));
  auto text = json::to_pretty(*state);
  ASSERT_TRUE(text);
  vq_test::write_file(path, *text);
}

}  // namespace program_suite

#pragma once

// The real program as a user meets it, for tests that check only what a user or an operator can see: exit status
// and signal, log lines, files on disk, the window, the processes left.
//
// A ProgramCase is one machine of its own: a fresh profile (HOME, the XDG folders, APPDATA, LOCALAPPDATA, a private
// runtime folder), namespaces of its own (a network with its own loopback, so that cases in parallel never meet on
// the worker's port, and a private X socket folder), a virtual display in them, and an install folder holding the program (a hard link of the built one) with
// whatever the case puts in place of the worker beside it. Every launch runs inside the case's namespace, by
// default inside dbus-run-session, under a small reaper that tells the program's own exit status and pid.
//
//   vq_test::ProgramCase c(vq_test::WorkerSetup::stand_in({"--scenario", "crash"}));
//   ASSERT_EQ(c.setup_error(), "");
//   vq_test::ProgramRun& app = c.launch();
//   ASSERT_TRUE(app.wait_for("worker hello received")) << app.err();
//
// When the case ends it stops whatever still runs, then fails the test on any sanitizer report (the program's
// standard error, server.log) and on any death by a signal the test did not send as a kill (kill_now).
// Not thread-safe: one test thread drives a case.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "tests/support/https_server.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_signer.hpp"
#include "tests/support/virtual_display.hpp"

namespace vq_test {

// How long a case waits for one event (a log line, a file, an end). Generous: the sanitizer build under load
// takes seconds for what the optimised build does in a fraction of one.
inline constexpr std::chrono::milliseconds kProgramEventBound{60'000};

// One interval of a poll on an event (10 ms): what a wait does between two looks, never the synchronisation.
void poll_interval();

// vq_test::eventually (patience.hpp) looks at a condition that shows in files or in /proc rather than in a log
// line, within the same bound.
static_assert(kProgramEventBound == kPatience);

// The markers of a sanitizer report in a process's standard error.
bool has_sanitizer_report(std::string_view text);

// What stands beside the program under the worker's file name.
struct WorkerSetup {
  enum class Form : std::uint8_t { stand_in, missing, not_executable };
  Form form = Form::stand_in;
  // The stand-in worker's scenario and options; a record file of the case (worker_record()) is always added.
  std::vector<std::string> args;
  // Shell text the wrapper runs before it becomes the stand-in worker (for faults the stand-in has no option for).
  std::string prelude;

  static WorkerSetup stand_in(std::vector<std::string> args = {}, std::string prelude = {});
  static WorkerSetup missing();
  // The wrapper's text without the execute permission.
  static WorkerSetup not_executable();
};

struct LaunchOptions {
  std::vector<std::string> args;
  // The executable to start (an absolute path), for a program the case put elsewhere (an installed copy); empty:
  // the case's own copy, exe().
  std::filesystem::path program;
  // Inside dbus-run-session, as scripts/run starts it without a session bus (a bus that activates no service of the
  // machine's, but the accessibility bus when `accessibility` is on); false: straight on the display with no
  // session bus at all.
  bool session_bus = true;
  // Added to the case's environment, replacing what it sets under the same names; then `unset` taken out.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  // The desktop's accessibility service on, as for a user with a screen reader: the case reads the program's
  // windows and page through it (read_accessible). Off by default: it adds seconds to a start under load.
  bool accessibility = false;
  // As an ordinary user: when the test runs as the superuser, the launch runs as user 1000 of a user namespace of
  // its own, in which the superuser's files are that user's, so that the program does not run elevated. Without
  // the superuser the launch runs as the test's user anyway.
  bool ordinary_user = false;
  // The bytes on the program's standard input (a file of the case's); none: /dev/null.
  std::optional<std::string> stdin_bytes;
  // The program starts with its standard output closed (file descriptor 1 not open).
  bool close_stdout = false;
  // DISPLAY set to the case's display; false: no display at all (nor a Wayland one).
  bool display = true;
  // The launch arms a crash point to end the program by SIGKILL (VQ_CRASH_KILL_AT): that end is no fault.
  bool sigkill_expected = false;
};

// One stage of the import mode as the older build starts it: "--import-electron" and `words`, `input` on standard
// input, no display and no session bus.
LaunchOptions import_stage(std::vector<std::string> words, std::optional<std::string> input = std::nullopt);

// What a case asks of the accessibility reader: the texts to wait for (a node's name or text, all of them), then
// the nodes to press by name ("#" and an id: the page's element of that id, where two share a name), in turn, all
// within the bound.
struct AccessibleAsk {
  std::vector<std::string> until{};
  std::vector<std::string> checked{};  // names of boxes that must be checked before the presses
  std::vector<std::string> press{};
  std::chrono::milliseconds within = kProgramEventBound;
};

struct AccessibleReading {
  bool done = false;  // every text seen and every press made within the bound
  std::string tree;   // the last tree read: "role\tname\ttext" a node, one a line
  std::string err;    // what the reader said of what it missed
};

struct ProgramEnd {
  int exit_code = -1;  // the program's own exit code; -1 after a signal
  int signal = 0;      // the signal that ended it, 0 after an exit
  std::string err;     // everything it wrote to standard error
};

// One launch of the program. Owned by its case; the reference stays valid while the case lives.
class ProgramRun {
 public:
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // The program's own pid once it runs (the launch wrapper and the reaper sit above it); -1 when it never ran.
  pid_t pid();
  std::string err() const;
  // Everything it wrote to standard output.
  std::string out() const;
  // Waits until the program's standard error holds `text`; stops early when the program has ended without it.
  bool wait_for(std::string_view text, std::chrono::milliseconds bound = kProgramEventBound);
  std::size_t count(std::string_view text) const;
  // Sends `signal` to the program itself; false when it is not running.
  bool signal(int signal);
  // SIGKILL on purpose: the death it causes is what the test wants, not a fault.
  void kill_now();
  // Waits for the program's end (and its wrapper's); none when it did not end within the bound.
  std::optional<ProgramEnd> wait(std::chrono::milliseconds bound = kProgramEventBound);
  bool running();
  // The program's resident set size in KiB (VmRSS), none when it is not running.
  std::optional<std::uint64_t> resident_kib();

 private:
  friend class ProgramCase;
  ProgramRun() = default;
  bool reap_wrapper(bool block);
  void read_status();
  void stop_tree();

  pid_t wrapper_ = -1;  // dbus-run-session, or the reaper without a session bus; a child of the test
  pid_t program_ = -1;
  int wrapper_status_ = 0;
  bool wrapper_reaped_ = false;
  bool killed_on_purpose_ = false;
  bool sigkill_expected_ = false;
  bool ordinary_user_ = false;
  std::optional<ProgramEnd> end_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  std::filesystem::path status_path_;
};

// Which build of the program a case runs: the program as it ships from this build folder, or the test build's
// configured program, whose analytics, cloud and update hosts are "localhost" (served by the case's https_host()).
enum class ProgramBuild : std::uint8_t { plain, configured };

// The key pair whose public half the configured program's updater trusts (its build made it); none when the build
// folder does not hold it.
std::optional<UpdateSigner> configured_update_signer();

class ProgramCase {
 public:
  explicit ProgramCase(WorkerSetup worker = {}, ProgramBuild build = ProgramBuild::plain);
  ~ProgramCase();
  ProgramCase(const ProgramCase&) = delete;
  ProgramCase& operator=(const ProgramCase&) = delete;

  // Empty when the display, the namespace, the profile and the install folder are ready; otherwise why not.
  // Tests assert it empty: the machine's setup installs everything a case needs, so nothing here is skipped.
  const std::string& setup_error() const { return setup_error_; }

  ProgramRun& launch(LaunchOptions options = {});
  // Puts another worker beside the program, for the launches after this one.
  void set_worker(const WorkerSetup& worker);
  // A listener on 127.0.0.1:port inside the case's namespace until the case ends; false when it could not be
  // made (the reason in setup_error()).
  bool hold_port(std::uint16_t port);
  // The case's HTTPS host: a server on 127.0.0.1:443 and [::1]:443 inside the case's namespace, presenting the
  // test authority's loopback leaf, until the case ends. Made on the first call; from then on every launch finds
  // the authority in the file that SSL_CERT_FILE names, which OpenSSL reads in place of the system's store. Null
  // when it could not be made (the reason in setup_error()).
  HttpsServer* https_host();

  // The processes still alive that belong to this case (its HOME in their environment, or its folder as their
  // executable, their working directory or in their command line), as "pid command line". Waits until there are
  // none or the bound has passed: a program's helpers end a moment after it.
  std::vector<std::string> leftovers(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // The stand-in worker processes of this case that are alive now.
  std::vector<pid_t> worker_pids() const;
  // Titles of the top-level windows shown on the case's display.
  std::vector<std::string> windows();
  // Starts a small window manager on the case's display (so that windows get focus as on a desktop) and waits
  // until it manages the display; false when it did not (the reason in setup_error()). It runs until the case
  // ends and is no leftover of the program.
  bool start_window_manager();
  // Starts a session bus of the case's own inside its namespaces (a dbus-daemon listening under the case's folder,
  // activating nothing),
  // for a service the test puts on it before the program comes: launch with session_bus off and
  // DBUS_SESSION_BUS_ADDRESS set to the answer. Its address, or none (the reason in setup_error()). It runs until
  // the case ends and is no leftover of the program.
  std::optional<std::string> start_session_bus();
  // Asks the window manager to close the shown windows titled `title`, as their close button does; false when
  // none is shown.
  bool close_window(std::string_view title);
  // The icon of the shown window titled `title` as a window manager draws it: each of its images written as
  // dir/<width>x<height>.png, and their sizes ("16x16", ...) in the window's order; empty when the window or its
  // icon is not there.
  std::vector<std::string> window_icon(std::string_view title, const std::filesystem::path& dir);
  // The WM_CLASS of the shown window titled `title`: its instance and its class; none when it is not shown.
  std::optional<std::pair<std::string, std::string>> window_class(std::string_view title);
  // Reads the accessible tree of `run` (started with accessibility on) from its session bus, as a screen reader
  // does, waiting for and pressing what `ask` says.
  AccessibleReading read_accessible(ProgramRun& run, const AccessibleAsk& ask);
  // Runs a tool (an absolute path) inside the case's namespaces with this environment and waits for its end, at
  // most `bound`: its standard output, or none when it failed or did not end in time (then it is killed).
  std::optional<std::string> run_inside(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& env,
                                        std::chrono::milliseconds bound = std::chrono::seconds(30));

  // The case's display as its processes name it.
  const std::string& display() const;
  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path install_dir() const { return root() / "install"; }
  std::filesystem::path exe() const { return install_dir() / "VelquarinDesktop.exe"; }
  // $APPDATA/<app id>: launch-state.json, current, gen/<id>/config.json, app.lock.
  std::filesystem::path data_dir() const;
  // $LOCALAPPDATA/<app id>/logs: the daily logs and server.log.
  std::filesystem::path logs_dir() const;
  // What the stand-in worker records of each of its starts (argv, cwd, env, frames, exit).
  std::filesystem::path worker_record() const { return root() / "worker.record"; }

  // The generation `current` names (its first line), and that generation's config.json.
  std::string current_generation() const;
  std::filesystem::path config_path() const;
  // Every daily log (velquarin.*.log) in name order, concatenated.
  std::string daily_logs() const;
  // The bytes of server.log and its rotated copies together.
  std::uint64_t worker_log_bytes() const;

 private:
  class Namespace;

  // `in`: the file on standard input, empty for /dev/null; an empty `out` leaves standard output closed.
  pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::filesystem::path& out, const std::filesystem::path& err, bool ordinary_user = false,
              const std::filesystem::path& in = {});
  void check_reports();
  // The configuration of the session bus a launch runs in (dbus-run-session), written once per form.
  std::filesystem::path session_bus_config(bool accessibility);
  // Runs a helper inside the case's namespaces until it ends (within `bound`); its exit code, -1 when it did not end.
  int run_helper(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& name, std::chrono::milliseconds bound, bool ordinary_user = false);

  TempDir root_;
  std::unique_ptr<Namespace> namespace_;
  std::unique_ptr<VirtualDisplay> display_;  // inside the namespaces; ends before them
  std::string setup_error_;
  std::vector<std::unique_ptr<ProgramRun>> runs_;
  std::vector<std::pair<pid_t, int>> port_holders_;  // pid and the pipe end whose closing ends it
  std::unique_ptr<HttpsServer> https_host_;
  std::filesystem::path ca_file_;  // set with https_host_
  pid_t window_manager_ = -1;
  pid_t session_bus_ = -1;
};

// The whole of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Replaces the file's content with `bytes`, as a user's editor or a damaged disk would leave it.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vq_test

/*
 * Checks the worker's log from opening to overflow: preparing and rotating server.log, writing a
 * note into it, and copying a worker's stderr into it while watching for a port conflict. The
 * rotation tests work on real files in a temporary directory. The copy tests feed an in-memory
 * pipe to the copy task, drain io after each chunk so that it becomes a read of its own, and then
 * look at the files, the captured log and a small supervisor state. A last test joins the same
 * pieces to a real child process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/rt/spawn.hpp"
#include "core/worker/log.hpp"
#include "core/worker/process.hpp"
#include "core/worker/process_linux.hpp"
#include "tests/core/worker/worker_fixture.hpp"
#include "tests/support/in_the_way.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_pipe.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/worker_pipe.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace wlog = desktop_core::worker::log;
namespace rt = desktop_core::rt;

// A missing file reads as an empty string, just like an empty one, so tests that care about the
// difference also check existence or size. Binary mode keeps line endings and zero bytes as they
// are.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file of `size` bytes without writing them.
void sized_file(const fs::path& path, std::uint64_t size) {
  // resize_file needs an existing file. The bytes it adds read as zeros, which is what the chain
  // test sees after its short text.
  write_file(path, "");
  fs::resize_file(path, size);
}

// Which files of the chain exist, with their first bytes.
std::map<std::string, std::string> chain(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // The iteration order is unspecified; collecting into a map sorts the names, so the result can
  // be compared as a whole.
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Eight bytes are enough to tell the copies apart without printing a full-size log on failure.
    // Shorter contents such as "copy-1" come back whole, since substr stops at the end.
    files[entry.path().filename().string()] = read_file(entry.path()).substr(0, 8);
  }
  return files;
}

TEST(PrepareServerLog, RotatesFromExactlyTheThreshold) {
  struct Case {
    std::uint64_t size;
    bool rotated;
  };
  // The pair straddles the boundary: a file of exactly kRotateBytes is rotated, one byte less is
  // kept and appended to.
  for (const Case c : {Case{wlog::kRotateBytes, true}, Case{wlog::kRotateBytes - 1, false}}) {
    vq_test::TempDir dir;
    sized_file(dir / "server.log", c.size);
    auto log = wlog::prepare_server_log(dir.path());
    ASSERT_TRUE(log);
    EXPECT_EQ(fs::exists(dir / "server.1.log"), c.rotated) << c.size;
    // After a rotation the new file starts empty; without one the old size must be intact, which
    // rules out truncation on opening.
    EXPECT_EQ(fs::file_size(dir / "server.log"), c.rotated ? 0 : c.size) << c.size;
  }
}

TEST(PrepareServerLog, ShiftsTheFullChainAndSkipsGaps) {
  {
    vq_test::TempDir dir;
    write_file(dir / "server.log", "current");
    // Grows the file to the threshold behind its seven letters, so it counts as full but can still
    // be recognised by its start.
    fs::resize_file(dir / "server.log", wlog::kRotateBytes);
    for (int n = 1; n <= 5; ++n) write_file(wlog::rotated_log_path(dir.path(), n), "copy-" + std::to_string(n));
    // Ties the numbers used by rotated_log_path to the literal names in the expectations below.
    ASSERT_TRUE(fs::is_regular_file(dir / "server.5.log"));
    {
      vq_test::LogCapture logs;
      // Called directly instead of through prepare_server_log, which would create a new server.log
      // at once and hide that the rotation leaves none.
      wlog::rotate_server_log(dir.path());
      EXPECT_THAT(logs.lines(), ::testing::IsEmpty());
    }
    // Copies 4 to 1 each move up one number, the log becomes server.1.log and the old copy 5 drops
    // out. The explicit length 8 keeps the zero after "current", where a plain literal would end.
    EXPECT_EQ(chain(dir.path()), (std::map<std::string, std::string>{{"server.1.log", std::string("current\0", 8)},
                                                                     {"server.2.log", "copy-1"},
                                                                     {"server.3.log", "copy-2"},
                                                                     {"server.4.log", "copy-3"},
                                                                     {"server.5.log", "copy-4"}}))
        << "the old server.5.log is gone and no server.log is left";
    ASSERT_TRUE(wlog::prepare_server_log(dir.path()));
    EXPECT_EQ(fs::file_size(dir / "server.log"), 0u);
  }
  {
    vq_test::TempDir dir;
    sized_file(dir / "server.log", wlog::kRotateBytes);
    // Copies 1, 3, 4 and 5 are absent. A gap neither stops the rotation nor gets closed: copy 2
    // still moves to 3, and the log takes number 1.
    write_file(dir / "server.2.log", "copy-2");
    ASSERT_TRUE(wlog::prepare_server_log(dir.path()));
    EXPECT_FALSE(fs::exists(dir / "server.2.log"));
    EXPECT_EQ(read_file(dir / "server.3.log"), "copy-2");
    EXPECT_EQ(fs::file_size(dir / "server.1.log"), wlog::kRotateBytes);
  }
}

TEST(PrepareServerLog, AFailedRotationStepStopsItAndTheLogIsAppendedTo) {
  vq_test::TempDir dir;
  vq_test::LogCapture logs;
  sized_file(dir / "server.log", wlog::kRotateBytes);
  // The oldest place has to be cleared before anything can move up, so blocking it fails the
  // rotation before server.log is touched.
  fs::create_directories(dir / "server.5.log" / "blocker");  // a directory that cannot be unlinked
  auto log = wlog::prepare_server_log(dir.path());
  ASSERT_TRUE(log);
  EXPECT_TRUE(logs.contains("DEBUG desktop_core::worker::log: worker log rotation failed"));
  // The full size shows that the log was neither moved nor truncated. Going over the limit is
  // preferred to having no log for the new worker.
  EXPECT_EQ(fs::file_size(dir / "server.log"), wlog::kRotateBytes);
}

TEST(PrepareServerLog, CreatesTheDirectoryAndReportsWhatItCannotOpen) {
  vq_test::TempDir dir;
  ASSERT_TRUE(wlog::prepare_server_log(dir / "a" / "b"));
  EXPECT_TRUE(fs::is_regular_file(dir / "a" / "b" / "server.log"));

  vq_test::LogCapture logs;
  // A regular file used as a parent directory makes the path impossible to create, whatever rights
  // the test runs with.
  write_file(dir / "file", "x");
  auto failed = wlog::prepare_server_log(dir / "file" / "logs");
  ASSERT_FALSE(failed);
  EXPECT_THAT(logs.lines(), ::testing::ElementsAre(
                                "WARN desktop_core::worker::log: worker log could not be prepared kind=NotADirectory"));
}

TEST(PrepareServerLog, NothingInTheWayOfServerLogIsOpenedRotatedOrWrittenThrough) {
  using Kind = vq_test::InTheWay::Kind;
  // FilesystemLoop is the kind for ELOOP, the error open gives for a final symbolic link it was
  // told not to follow. The dangling link is a case of its own because creating a file through it
  // would make a new one at the target.
  const std::pair<Kind, std::string> cases[] = {
      {Kind::link, "FilesystemLoop"},
      {Kind::dangling_link, "FilesystemLoop"},
      {Kind::directory, "IsADirectory"},
      {Kind::fifo, "InvalidInput"},
  };
  for (const auto& [kind, kind_name] : cases) {
    vq_test::TempDir dir;
    const vq_test::InTheWay planted(kind, dir / "server.log", dir / "outside.txt");
    vq_test::LogCapture logs;
    auto log = wlog::prepare_server_log(dir.path());
    ASSERT_FALSE(log) << planted.name();
    EXPECT_EQ(desktop_core::util::io::kind_name(log.error().kind()), kind_name) << planted.name();
    // Returns nothing to check, so its refusal shows up as the second identical warning expected
    // below.
    wlog::write_note(dir.path(), wlog::NoteReason::packaged_worker_missing);
    const std::string warn = "WARN desktop_core::worker::log: worker log could not be prepared kind=" + kind_name;
    EXPECT_THAT(logs.lines(), ::testing::ElementsAre(warn, warn)) << planted.name();
    EXPECT_TRUE(planted.untouched()) << planted.name();
    // symlink_status does not follow links, so a dangling link that had been moved to server.1.log
    // would still count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "server.1.log"))) << planted.name();
  }
}

TEST(PrepareServerLog, TheRotationMovesLinksAsTheyAreAndNeverWritesThroughThem) {
  vq_test::TempDir dir;
  write_file(dir / "kept.txt", "kept");
  write_file(dir / "oldest.txt", "oldest");
  sized_file(dir / "server.log", wlog::kRotateBytes);
  fs::create_symlink(dir / "kept.txt", dir / "server.2.log");
  // Sits in the place that is dropped. Removing it must unlink the link itself and leave
  // oldest.txt alone, which the last read checks.
  fs::create_symlink(dir / "oldest.txt", dir / "server.5.log");
  auto log = wlog::prepare_server_log(dir.path());
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write_all(std::string_view("fresh")));
  EXPECT_EQ(read_file(dir / "server.log"), "fresh");
  EXPECT_EQ(fs::file_size(dir / "server.1.log"), wlog::kRotateBytes);
  // Number 2 moved to 3 and is still a link, so it was renamed and not copied. Number 4 was
  // absent, which leaves 5 empty once the old link is gone.
  EXPECT_TRUE(fs::is_symlink(dir / "server.3.log"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "server.5.log")));
  EXPECT_EQ(read_file(dir / "kept.txt"), "kept");
  EXPECT_EQ(read_file(dir / "oldest.txt"), "oldest");

  // A link named server.log is no server.log, however big the file it points at: it is not rotated.
  vq_test::TempDir other;
  sized_file(other / "big.txt", wlog::kRotateBytes);
  // Following the link would report a size at the threshold and trigger a rotation, so the type of
  // the entry has to be judged before its size.
  fs::create_symlink(other / "big.txt", other / "server.log");
  EXPECT_FALSE(wlog::prepare_server_log(other.path()));
  EXPECT_TRUE(fs::is_symlink(other / "server.log"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(other / "server.1.log")));
  EXPECT_EQ(fs::file_size(other / "big.txt"), wlog::kRotateBytes);
}

TEST(AddrInUse, ExactCaseAnywhereInTheChunk) {
  // The lower-case spelling and the name short of its last letter guard against a looser match,
  // and the empty chunk must simply be no match.
  const std::pair<std::string, bool> cases[] = {
      {"Error: listen EADDRINUSE: address already in use 127.0.0.1:18900", true},
      {"EADDRINUSE", true},
      {"eaddrinuse", false},
      {"EADDRINUS", false},
      {"", false},
  };
  for (const auto& [chunk, found] : cases) EXPECT_EQ(wlog::contains_addr_in_use(chunk), found) << chunk;
}

// The supervisor's side of the mark: its state as the copy task finds it.
struct SupervisorState final : wlog::PortInUseMark {
  std::mutex lock;
  bool stopping = false;
  // Starts at 2 so that 1 is available as the generation of an older worker.
  std::uint64_t current = 2;
  bool port_in_use = false;
  void mark_port_in_use(std::uint64_t generation) override {
    std::lock_guard guard(lock);
    // The check and the write happen under one lock, so a stop or a newer start cannot slip in
    // between and have a late message from an old worker mark its port.
    if (!stopping && generation == current) port_in_use = true;
  }
};

// Holds everything a copy task shares with its surroundings. Tests may replace the pipe or the
// supervisor, but only before start(), which hands the current ones to the task.
class StderrCopy : public ::testing::Test {
 protected:
  asio::io_context io;
  vq_test::TempDir dir;
  std::shared_ptr<vq_test::MemoryPipe> pipe = vq_test::MemoryPipe::make();
  std::shared_ptr<SupervisorState> supervisor = std::make_shared<SupervisorState>();
  std::shared_ptr<std::atomic<bool>> port_watch = std::make_shared<std::atomic<bool>>(true);
  rt::CancelToken stop;

  // Without a log it prepares server.log itself, so a test that wants earlier content or a given
  // size has to write the file first. A file at the threshold would already be rotated here.
  rt::JoinHandle<void> start(std::uint64_t generation, std::optional<wlog::ServerLog> log = std::nullopt) {
    if (!log) {
      auto prepared = wlog::prepare_server_log(dir.path());
      if (!prepared) throw std::runtime_error("no log");
      log.emplace(std::move(*prepared));
    }
    wlog::StderrCopy copy{pipe->source(), std::move(log), stop, port_watch, supervisor, generation, dir.path()};
    return rt::spawn(io.get_executor(), wlog::pipe_stderr(std::move(copy)), {"test", "copy panicked"});
  }
};

TEST_F(StderrCopy, CopiesTheChunksVerbatimUntilTheEnd) {
  write_file(dir / "server.log", "before\n");
  auto task = start(2);
  // Mixes a CRLF, a zero byte with other non-text bytes, and a missing newline, none of which may
  // be changed or held back. The length 10 counts the three escapes, the space and the six
  // letters.
  const std::string chunks[] = {"line one\r\n", std::string("\0\x01\xff binary", 10), "no newline"};
  std::string all = "before\n";
  for (const auto& chunk : chunks) {
    pipe->write(chunk);
    all += chunk;
    vq_test::drain(io);
  }
  EXPECT_EQ(read_file(dir / "server.log"), all);
  // A quiet pipe is not the end: the task finishes only when the write end is closed.
  EXPECT_FALSE(task.finished());
  pipe->close_write();
  vq_test::drain(io);
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(supervisor->port_in_use);
}

TEST_F(StderrCopy, TheStopTokenEndsTheCopy) {
  auto task = start(2);
  pipe->write("a");
  vq_test::drain(io);
  // The pipe stays open here, so the token alone must wake a copy that is waiting for its next
  // read.
  stop.cancel();
  vq_test::drain(io);
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(read_file(dir / "server.log"), "a");
}

TEST_F(StderrCopy, MarksThePortOnlyForTheCurrentGenerationWhileTheFlagIsUp) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::uint64_t generation;
    bool stopping;
    bool flag;
    bool marked;
  };
  // The split cases need the end of one read to be joined to the start of the next, down to single
  // bytes. "EADDR", " ", "INUSE" shows that only directly adjoining bytes count.
  const Case cases[] = {
      {"current", {"Error: listen EADDRINUSE: address already in use\n"}, 2, false, true, true},
      {"split across two reads", {"Error: listen EADDR", "INUSE: address already in use\n"}, 2, false, true, true},
      {"split at every byte", {"E", "A", "D", "D", "R", "I", "N", "U", "S", "E"}, 2, false, true, true},
      {"words apart", {"EADDR", " ", "INUSE"}, 2, false, true, false},
      {"during a stop", {"listen EADDRINUSE"}, 2, true, true, false},
      {"an older generation", {"listen EADDRINUSE"}, 1, false, true, false},
      {"the flag is down", {"listen EADDRINUSE"}, 2, false, false, false},
  };
  for (const auto& c : cases) {
    // The previous case closed its pipe and may have set the mark, so both objects are made anew.
    // The directory is shared, and server.log simply grows from case to case.
    pipe = vq_test::MemoryPipe::make();
    supervisor = std::make_shared<SupervisorState>();
    supervisor->stopping = c.stopping;
    port_watch->store(c.flag);
    auto task = start(c.generation);
    for (const auto& chunk : c.chunks) {
      pipe->write(chunk);
      // Draining between chunks keeps the pieces apart; written back to back they could be read as
      // one and the split would not be tested.
      vq_test::drain(io);
    }
    pipe->close_write();
    vq_test::drain(io);
    EXPECT_TRUE(task.finished()) << c.name;
    EXPECT_EQ(supervisor->port_in_use, c.marked) << c.name;
  }
}

TEST_F(StderrCopy, AfterAFailedWriteTheRestIsReadAndDropped) {
  vq_test::LogCapture logs;
  // Every write to /dev/full fails with ENOSPC, which gives a full disk without filling one.
  auto task = start(2, wlog::ServerLog::adopt(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
  pipe->write("first");
  vq_test::drain(io);
  EXPECT_TRUE(logs.contains(
      "WARN desktop_core::worker::log: worker log write failed; later stderr is discarded kind=StorageFull"));
  pipe->write("listen EADDRINUSE");  // still seen
  vq_test::drain(io);
  // Reading must go on after the log is lost, because a worker whose stderr pipe fills up would
  // block on its next message.
  EXPECT_EQ(pipe->buffered(), 0u) << "the pipe is drained";
  pipe->close_write();
  vq_test::drain(io);
  EXPECT_TRUE(task.finished());
  // The conflict arrived after the failed write, so the scan for it does not depend on the log.
  EXPECT_TRUE(supervisor->port_in_use);
  // The second chunk must not repeat the warning, or a chatty worker on a full disk would flood
  // the host's log.
  EXPECT_EQ(logs.count("WARN desktop_core::worker::log: worker log write failed; later stderr is discarded kind=StorageFull"),
            1u);
}

TEST_F(StderrCopy, ALongRunningWorkerRotatesTheLogAtTheLimit) {
  // Four bytes below the threshold, so preparing the log does not rotate it and the first chunk
  // crosses the limit while the copy is running.
  sized_file(dir / "server.log", wlog::kRotateBytes - 4);
  auto task = start(2);
  pipe->write("12345");  // reaches the limit
  vq_test::drain(io);
  pipe->write("next");
  vq_test::drain(io);
  // The five bytes stay together and take the file to kRotateBytes - 4 + 5, one over the limit.
  // Chunks are not cut at the boundary, so a copy can exceed it by part of a chunk.
  EXPECT_EQ(fs::file_size(dir / "server.1.log"), wlog::kRotateBytes + 1);
  EXPECT_EQ(read_file(dir / "server.log"), "next");
  pipe->close_write();
  vq_test::drain(io);
  EXPECT_TRUE(task.finished());
}

// The open descriptor follows the renamed file, so the old task keeps writing to server.1.log. At
// the limit it must not rotate, since server.log now belongs to the newer worker and would be
// shifted away from it; it drops the rest instead.
TEST_F(StderrCopy, AFileRotatedAwayByANewerStartStopsGrowingAtTheLimit) {
  vq_test::LogCapture logs;
  sized_file(dir / "server.log", wlog::kRotateBytes - 4);
  auto task = start(1);
  // A newer start rotates server.log away from under this task.
  fs::rename(dir / "server.log", dir / "server.1.log");
  // Gives the path a different file from the one the task holds open, with content that would show
  // any stray write.
  write_file(dir / "server.log", "new generation\n");
  pipe->write("12345");
  vq_test::drain(io);
  pipe->write("dropped");
  vq_test::drain(io);
  // The chunk that crosses the limit is still written in full, and "dropped" is the first to be
  // discarded.
  EXPECT_EQ(fs::file_size(dir / "server.1.log"), wlog::kRotateBytes + 1);
  EXPECT_EQ(read_file(dir / "server.log"), "new generation\n");
  // As after a failed write, discarded output is still read so that the old worker does not block.
  EXPECT_EQ(pipe->buffered(), 0u);
  EXPECT_TRUE(logs.contains("WARN desktop_core::worker::log: worker log reached its size limit; later stderr is discarded"));
  pipe->close_write();
  vq_test::drain(io);
  EXPECT_TRUE(task.finished());
}

TEST(WriteNote, TheMissingWorkerLineIsSeventyBytes) {
  vq_test::TempDir dir;
  write_file(dir / "server.log", "old\n");
  wlog::write_note(dir.path(), wlog::NoteReason::packaged_worker_missing);
  const std::string line = "worker command: the packaged worker is missing next to the app binary\n";
  // The count includes the newline: 69 characters of text plus one.
  EXPECT_EQ(line.size(), 70u);
  EXPECT_EQ(wlog::note_line(wlog::NoteReason::packaged_worker_missing), line);
  // The note is appended, so what an earlier worker wrote remains above it.
  EXPECT_EQ(read_file(dir / "server.log"), "old\n" + line);
}

TEST(StderrCopyEndToEnd, TheStandInsSplitPortConflictIsSeen) {
  asio::io_context io;
  vq_test::TempDir dir;
  namespace proc = desktop_core::worker::process;
  proc::WorkerEnvConfig config;
  proc::WorkerLaunch launch{vq_test::stand_in_worker_program(),
                            std::nullopt,
                            {"--scenario", "addr-in-use", "--split", "--split-delay-ms", "50"},
                            dir.path()};
  auto process = proc::spawn_worker(io.get_executor(), launch, proc::worker_env_for_run(config),
                                    *desktop_core::worker::process_linux::linux_process_port());
  ASSERT_TRUE(process);
  // The stand-in speaks only after host-hello.
  const std::string hello = vq_test::encode_wire_frame(0, 1, R"({"mode":"run","protocol":1,"type":"host-hello"})");
  // io, the pipe and the bytes must all stay alive until the write completes, which running it to
  // the end here ensures.
  auto sent = vq_worker_test::run_task(io, [&]() -> asio::awaitable<bool> {
    auto r = co_await process->stdin_pipe->write_some(std::span<const char>(hello.data(), hello.size()));
    // A partial write counts as a failure, since the worker would wait for the rest of the frame.
    co_return !r.error && r.bytes == hello.size();
  }());
  ASSERT_TRUE(sent && *sent);
  auto supervisor = std::make_shared<SupervisorState>();
  auto log = wlog::prepare_server_log(dir.path());
  ASSERT_TRUE(log);
  // Only the stderr pipe is moved out. The process object stays in this scope, because destroying
  // it would kill the worker before it has spoken. Generation 2 matches the supervisor's current
  // one, without which the mark would be ignored.
  wlog::StderrCopy copy{std::move(process->stderr_pipe), std::move(*log), rt::CancelToken(),
                        std::make_shared<std::atomic<bool>>(true), supervisor, 2, dir.path()};
  auto task = rt::spawn(io.get_executor(), wlog::pipe_stderr(std::move(copy)), {"test", "copy panicked"});
  // The task finishes when the worker's end of stderr closes, so by then every piece has been read
  // and both checks below look at a final state.
  ASSERT_TRUE(vq_worker_test::run_until(io, [&] { return task.finished(); }));
  EXPECT_TRUE(supervisor->port_in_use);
  EXPECT_THAT(read_file(dir / "server.log"), ::testing::HasSubstr("listen EADDRINUSE: address already in use"));
}

}  // namespace

// The check and stage pass over a fake feed, backend and mark store on the virtual clock: each end of the pass,
// the stage refusal mark kept in step with its file, the OS version cache, the drain during a download and an
// install under way.

#include "core/updater/machine/check.hpp"

#include <algorithm>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/net/url.hpp"
#include "tests/core/updater/machine/machine_rig.hpp"

namespace {

using namespace machine_rig;
namespace up = desktop_core::updater;
namespace fetch = desktop_core::updater::fetch;
namespace rm = desktop_core::updater::refusal_mark;
using testing::ElementsAre;
using testing::IsEmpty;
using Kind = um::CheckReply::Kind;
using Place = rm::Place;
using Stage = um::FailureStage;

// Above kRunning, so by default the feed offers something new.
constexpr Version kOffered{3, 0, 3};

// One call log shared by the fakes, so that the order of the pass's steps shows.
struct Calls {
  // Locked because the machine runs part of its work on pool threads while the test reads from its
  // own.
  void add(std::string call) {
    std::lock_guard guard(lock);
    seen.push_back(std::move(call));
  }
  std::vector<std::string> all() const {
    std::lock_guard guard(lock);
    return seen;
  }
  // Counts entries that match the whole string, working on a copy so that the lock is not held
  // meanwhile.
  std::size_t count(const std::string& call) const {
    const auto got = all();
    return static_cast<std::size_t>(std::count(got.begin(), got.end(), call));
  }
  mutable std::mutex lock;
  std::vector<std::string> seen;
};

// The default minimum of 19045 lies below the 22631 of kWindows, so an offer suits the rig's
// system unless a test raises it.
fetch::UpdateManifest manifest_for(Version version, std::uint64_t min_build = 19045) {
  fetch::UpdateManifest manifest;
  manifest.version = version;
  manifest.min_os = up::WindowsBuild{min_build};
  manifest.url = *desktop_core::net::url::parse("https://updates.example/velquarin-setup.exe");
  manifest.file_name = "velquarin-setup.exe";
  manifest.signature = "sig";
  return manifest;
}

// Logs each fetch with its bucket and each download with its version. An empty manifest stands for
// a failed fetch, and download_waits_for_close holds the pass inside the download.
class FakeFeed final : public fetch::UpdateFeed {
 public:
  explicit FakeFeed(Calls* calls) : calls_(calls) {}
  asio::awaitable<std::expected<fetch::UpdateManifest, fetch::FetchError>> fetch_manifest(
      std::uint8_t bucket, rt::CancelToken) override {
    calls_->add("fetch b" + std::to_string(bucket));
    if (!manifest) co_return std::unexpected(fetch::FetchError::of(fetch::FetchErrorKind::network));
    co_return *manifest;
  }
  asio::awaitable<std::expected<fetch::Downloaded, fetch::FetchError>> download_installer(
      fetch::UpdateManifest offer, fetch::Progress progress, rt::CancelToken cancel) override {
    calls_->add("download " + offer.version.fmt());
    progress(0);
    // The 0 has been reported by now, so the machine shows a download under way. It stays there
    // until the token is cancelled, and no real time passes.
    if (download_waits_for_close) {
      (void)co_await cancel.cancelled();
      co_return std::unexpected(fetch::FetchError::of(fetch::FetchErrorKind::cancelled));
    }
    progress(100);
    co_return fetch::Downloaded{"/downloads/" + offer.file_name, offer.version};
  }
  void remove_artifact(const std::filesystem::path&) override {}

  std::optional<fetch::UpdateManifest> manifest = manifest_for(kOffered);
  bool download_waits_for_close = false;

 private:
  Calls* calls_;
};

// Answers the queued stage results in turn, then success; every call is logged with the gate's count seen.
class StagingBackend final : public um::InstallerBackend {
 public:
  explicit StagingBackend(Calls* calls) : calls_(calls) {}
  bool available() override { return true; }
  um::PreflightVerdict preflight() override {
    calls_->add("preflight");
    // The pointer is null until the rig has built the machine. Read here, the count shows what the
    // gate holds while the preflight is still running.
    if (gate) gate_seen = gate->value().count;
    if (preflight_throws) throw std::runtime_error("preflight");
    return verdict;
  }
  std::expected<nsis::CandidateToken, Stage> stage(const std::filesystem::path& source,
                                                   const fetch::UpdateManifest& offer,
                                                   const std::optional<up::OsVersion>& running_os,
                                                   const rt::CancelToken&) override {
    // Logs the file name without its directory, so expected lists do not depend on the download
    // path.
    calls_->add("stage " + source.filename().string());
    staged_os = running_os;
    std::unique_lock guard(lock_);
    if (!stages.empty()) {
      const Stage failure = stages.front();
      stages.pop_front();
      return std::unexpected(failure);
    }
    // The name has the form c3.0.3, the same that make_ready gives its candidate, so a later
    // discard call can be matched by version.
    return candidate("c" + offer.version.fmt(), offer.version);
  }
  std::expected<void, Stage> verify(const nsis::CandidateToken&) override { return {}; }
  std::expected<void, Stage> launch(const nsis::CandidateToken&, up::LaunchGate&, bool) override { return {}; }
  void discard(const nsis::CandidateToken& token) override { calls_->add("discard " + token.path.string()); }
  void sweep(bool) override {}

  // Ready by default, so a pass goes on to the download unless a test sets a refusal or a throw.
  um::PreflightVerdict verdict = um::PreflightVerdict::ready();
  bool preflight_throws = false;
  std::deque<Stage> stages;
  const rt::InFlightGate* gate = nullptr;
  std::uint64_t gate_seen = 0;
  std::optional<up::OsVersion> staged_os;

 private:
  Calls* calls_;
  std::mutex lock_;
};

// Keeps the mark in memory as if it were the file. read, write and clear are the machine's calls
// and go into the log; file and put are for the tests and stay out of it, so checking the mark
// does not disturb the recorded order.
class MemoryMarks final : public rm::RefusalMarkStore {
 public:
  explicit MemoryMarks(Calls* calls) : calls_(calls) {}
  std::optional<rm::RefusalMark> read() override {
    calls_->add("mark read");
    // The call is logged before the throw, so a failed read still shows in the order of steps.
    if (read_throws) throw std::runtime_error("read");
    return file();
  }
  void write(const rm::RefusalMark& written) override {
    calls_->add("mark write " + rm::encode_mark(written));
    std::lock_guard guard(lock_);
    mark = written;
  }
  void clear() override {
    calls_->add("mark clear");
    std::lock_guard guard(lock_);
    mark.reset();
  }
  std::optional<rm::RefusalMark> file() {
    std::lock_guard guard(lock_);
    return mark;
  }
  void put(rm::RefusalMark stored) {
    std::lock_guard guard(lock_);
    mark = stored;
  }
  bool read_throws = false;

 private:
  Calls* calls_;
  std::mutex lock_;
  std::optional<rm::RefusalMark> mark;
};

// Answers the queued versions in turn, then none.
class QueuedOs final : public up::OsVersionSource {
 public:
  // A queued empty answer and an exhausted queue look alike to the caller. reads goes up in both
  // cases, so it tells how often the source was asked.
  std::optional<up::OsTriple> read() override {
    std::lock_guard guard(lock_);
    ++reads;
    if (answers.empty()) return std::nullopt;
    const auto next = answers.front();
    answers.pop_front();
    return next;
  }
  std::deque<std::optional<up::OsTriple>> answers;
  int reads = 0;

 private:
  std::mutex lock_;
};

constexpr up::OsTriple kWindows{10, 0, 22631};

// Wires the machine to the fakes and drives it on the test's own thread and a small pool.
// make_ready puts a candidate in place without a download, and mark_copy shows the mark the
// machine keeps in its state, beside the one in the store.
struct CheckRig {
  explicit CheckRig(bool with_os = true) {
    if (with_os) os->answers = {kWindows};
    um::MachineParts parts;
    parts.executor = io.get_executor();
    parts.blocking = &pool;
    parts.clock = clock;
    parts.installer = backend;
    parts.running = kRunning;
    parts.feed = feed;
    parts.marks = marks;
    // Without this the machine has no source at all, which is a different start from a source that
    // answers nothing.
    if (with_os) parts.os_source = os;
    machine = um::UpdaterMachine::create(std::move(parts));
    // The gate belongs to the machine, so the backend can get it only after create has returned.
    backend->gate = &machine->gate();
    // The 4 is the bucket that shows up as fetch b4 in the call log.
    machine->bind(um::Binding{notices, std::make_shared<FixedLanguage>(), 4});
  }
  // Runs whatever is still queued before the members go, as pending work holds pointers into them.
  ~CheckRig() { vq_test::settle(io, pool); }
  CheckRig(const CheckRig&) = delete;
  CheckRig& operator=(const CheckRig&) = delete;

  // Spawns the pass and drives the context, the clock and the pool until it has finished. A pass
  // that waits for something the test has yet to do would not finish here; such a test has to
  // spawn check itself.
  um::CheckReply check() {
    auto handle = rt::spawn(io.get_executor(), machine->check(), kNote);
    vq_test::drive(io, *clock, pool, [&] { return handle.finished(); });
    return handle.take()->value();
  }
  void make_ready(Version version) {
    machine->with_state([&](um::MachineState& state) {
      state.kind = um::kinds::Ready{candidate("c" + version.fmt(), version), version};
    });
    // Changing the state does not update the status by itself; without publishing, status() would
    // still show the old one.
    machine->publish_status();
  }
  um::UpdaterStatus status() { return machine->status(); }
  std::optional<rm::RefusalMark> mark_copy() {
    return machine->with_state([](um::MachineState& state) { return state.mark; });
  }

  vq_test::LogCapture logs;
  // The fakes keep its address, so it must stay declared above them and outlive them.
  Calls calls;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  rt::BlockingPool pool{4};
  asio::io_context io;
  std::shared_ptr<FakeFeed> feed = std::make_shared<FakeFeed>(&calls);
  std::shared_ptr<StagingBackend> backend = std::make_shared<StagingBackend>(&calls);
  std::shared_ptr<MemoryMarks> marks = std::make_shared<MemoryMarks>(&calls);
  std::shared_ptr<QueuedOs> os = std::make_shared<QueuedOs>();
  std::shared_ptr<FakeNotices> notices = std::make_shared<FakeNotices>();
  std::shared_ptr<um::UpdaterMachine> machine;
};

TEST(CheckAndStage, ANewerOfferIsDownloadedStagedAndAnnouncedOnce) {
  CheckRig rig;
  EXPECT_EQ(rig.check(), (um::CheckReply{Kind::ready, kOffered}));
  // The order matters. The mark is read before the offer is known so that the two can be compared,
  // and the preflight comes before the download so that a system that cannot install fetches
  // nothing.
  EXPECT_THAT(rig.calls.all(), ElementsAre("mark read", "fetch b4", "preflight", "download 3.0.3",
                                           "stage velquarin-setup.exe"));
  // The run's admission and the preflight's own unit.
  EXPECT_EQ(rig.backend->gate_seen, 2u);
  // The version read for the check is handed on to the stage, which does not have to read it
  // again.
  EXPECT_EQ(rig.backend->staged_os, (std::optional<up::OsVersion>(kWindows)));
  const um::UpdaterStatus status = rig.status();
  EXPECT_EQ(status.kind, um::StatusKind::ready);
  EXPECT_EQ(status.version, kOffered);
  EXPECT_TRUE(status.offer_seen);
  EXPECT_TRUE(rig.logs.contains(line("INFO", "updater: an update is ready code=ready")));
  // The notice carries the version and the language from the binding, and it comes once for the
  // run.
  EXPECT_THAT(rig.notices->seen(), ElementsAre("update_ready 3.0.3 de"));
  // Both units counted during the preflight have been given back.
  EXPECT_EQ(rig.machine->gate().value().count, 0u);
}

// The ends that settle idle or manual before any download.
TEST(CheckAndStage, OffersThatEndBeforeTheDownload) {
  // Four ways to end early. 30000 exceeds the running build 22631, so that offer is as good as
  // none. An unreadable OS version also answers up_to_date rather than risk an unfit installer. A
  // refused preflight keeps the offered version in the reply and puts the reason's number in
  // detail, 6 for elevated.
  const struct {
    const char* what;
    Version offered;
    std::uint64_t min_build;
    bool with_os;
    um::PreflightVerdict verdict;
    um::CheckReply reply;
    um::StatusKind kind;
    std::uint8_t detail;
    std::string log;
  } rows[] = {
      {"the running version", kRunning, 19045, true, um::PreflightVerdict::ready(), {Kind::up_to_date, {}},
       um::StatusKind::idle, 0, line("DEBUG", "updater: nothing newer is offered code=not_newer")},
      {"a minimum above this system", kOffered, 30000, true, um::PreflightVerdict::ready(), {Kind::up_to_date, {}},
       um::StatusKind::idle, 0, line("INFO", "updater: the offer is not for this OS code=min_os_too_high")},
      {"no OS version source", kOffered, 19045, false, um::PreflightVerdict::ready(), {Kind::up_to_date, {}},
       um::StatusKind::idle, 0,
       line("INFO", "updater: the OS version could not be read; the next check reads it again code=os_unknown")},
      {"an elevated process", kOffered, 19045, true, um::PreflightVerdict::refused(um::ManualReason::elevated),
       {Kind::manual, kOffered}, um::StatusKind::manual, 6,
       line("INFO", "updater: the update must be installed by hand code=elevated")},
  };
  for (const auto& row : rows) {
    CheckRig rig(row.with_os);
    rig.feed->manifest = manifest_for(row.offered, row.min_build);
    rig.backend->verdict = row.verdict;
    EXPECT_EQ(rig.check(), row.reply) << row.what;
    EXPECT_EQ(rig.status().kind, row.kind) << row.what;
    EXPECT_EQ(rig.status().detail, row.detail) << row.what;
    EXPECT_TRUE(rig.logs.contains(row.log)) << row.what << "\n" << testing::PrintToString(rig.logs.lines());
    EXPECT_EQ(rig.calls.count("download " + row.offered.fmt()), 0u) << row.what;
  }
}

TEST(CheckAndStage, NothingNewerDiscardsTheHeldCandidate) {
  CheckRig rig;
  rig.make_ready(kOffered);
  // The feed now offers the running version, so the held 3.0.3 is no longer on offer and is
  // dropped.
  rig.feed->manifest = manifest_for(kRunning);
  EXPECT_EQ(rig.check().kind, Kind::up_to_date);
  EXPECT_EQ(rig.status().kind, um::StatusKind::idle);
  EXPECT_EQ(rig.calls.count("discard c3.0.3"), 1u);
}

// A held candidate survives a run that fails before the download; a newer offer supersedes it once the download
// begins, whatever the download's end.
TEST(CheckAndStage, AHeldCandidateOutlivesAFailedFetchButNotTheDownloadOfANewerOffer) {
  CheckRig rig;
  rig.make_ready(kOffered);
  // An empty manifest makes the fetch fail with network. The reply is still ready, because it
  // tells what the machine holds and not how the run went; the failure shows in the log alone.
  rig.feed->manifest.reset();
  EXPECT_EQ(rig.check(), (um::CheckReply{Kind::ready, kOffered}));
  EXPECT_EQ(rig.status().kind, um::StatusKind::ready);
  EXPECT_TRUE(rig.logs.contains(line("WARN", "updater: the check failed code=network")));

  rig.feed->manifest = manifest_for({3, 0, 4});
  // The download succeeds and the stage fails. By then 3.0.3 has been discarded, so there is no
  // held version to fall back on and the status becomes error.
  rig.backend->stages = {Stage::of(Stage::Tag::identity)};
  EXPECT_EQ(rig.check().kind, Kind::failed);
  EXPECT_EQ(rig.status().kind, um::StatusKind::error);
  // Counted over both runs, so the failed fetch did not discard it either.
  EXPECT_EQ(rig.calls.count("discard c3.0.3"), 1u);
}

TEST(CheckAndStage, AMissingOsVersionIsReadAgainByTheNextRunAndAFoundOneIsKept) {
  CheckRig rig;
  // The first run gets no version. The second gets build 10240, below the minimum of 19045. The
  // third must use the kept one: asking again would find the queue empty.
  rig.os->answers = {std::nullopt, up::OsTriple{10, 0, 10240}};
  EXPECT_EQ(rig.check().kind, Kind::up_to_date);
  EXPECT_TRUE(rig.logs.contains(
      line("INFO", "updater: the OS version could not be read; the next check reads it again code=os_unknown")));
  EXPECT_EQ(rig.check().kind, Kind::up_to_date);
  EXPECT_TRUE(rig.logs.contains(line("INFO", "updater: the offer is not for this OS code=min_os_too_high")));
  EXPECT_EQ(rig.check().kind, Kind::up_to_date);
  // Three runs, two reads.
  EXPECT_EQ(rig.os->reads, 2);
}

TEST(CheckAndStage, TheHeldVersionOfferedAgainAnswersReadyWithoutADownload) {
  CheckRig rig;
  rig.make_ready(kOffered);
  EXPECT_EQ(rig.check(), (um::CheckReply{Kind::ready, kOffered}));
  // The offer equals the held version, so the pass ends ahead of the preflight and the download.
  EXPECT_EQ(rig.calls.count("preflight"), 0u);
  EXPECT_EQ(rig.calls.count("download 3.0.3"), 0u);
  EXPECT_EQ(rig.status().kind, um::StatusKind::ready);
}

TEST(CheckAndStage, AnInstallUnderWayAnswersTheCurrentReplyAndChangesNothing) {
  CheckRig rig;
  rig.make_ready(kOffered);
  // Takes the held candidate for an install, which is what makes the following check stand back.
  ASSERT_TRUE(rig.machine->take_for_install(kOffered));
  rig.feed->manifest = manifest_for({3, 0, 4});
  // The feed offers 3.0.4, yet the reply names the held 3.0.3.
  EXPECT_EQ(rig.check(), (um::CheckReply{Kind::ready, kOffered}));
  EXPECT_TRUE(rig.logs.contains(line("DEBUG", "updater: an install is under way; the check changes nothing")));
  EXPECT_EQ(rig.calls.count("preflight"), 0u);
  EXPECT_TRUE(rig.status().installing);
  // The install is still using this candidate, so a newer offer must not throw it away.
  EXPECT_EQ(rig.calls.count("discard c3.0.3"), 0u);
}

TEST(CheckAndStage, OnePlaceRefusingTheSameVersionThreeTimesEndsInAnInstallByHand) {
  CheckRig rig;
  const Stage unbound = Stage::staging(Stage::Staging::candidate_unbound);
  // Two refusals are queued and after them the backend would succeed, so a third stage, if one
  // were tried, would answer ready and fail the test.
  rig.backend->stages = {unbound, unbound};

  EXPECT_EQ(rig.check().kind, Kind::failed);
  EXPECT_TRUE(rig.logs.contains(line("WARN", "updater: the check failed code=candidate_unbound")));
  // The first refusal is stored with its version, a count of 1 and the place; the run ends as an
  // ordinary failure that can be tried again.
  EXPECT_EQ(rig.marks->file(), (rm::RefusalMark{kOffered, 1, Place::candidate_unbound}));
  EXPECT_EQ(rig.status().kind, um::StatusKind::error);

  EXPECT_EQ(rig.check(), (um::CheckReply{Kind::manual, kOffered}));
  EXPECT_TRUE(rig.logs.contains(line("WARN",
                                     "updater: the place refused the stage again; the update must be installed by "
                                     "hand code=stage_refused place=candidate_unbound")));
  // The same version and place raise the count to 2, and that turns the reply from failed into
  // manual.
  EXPECT_EQ(rig.marks->file(), (rm::RefusalMark{kOffered, 2, Place::candidate_unbound}));
  EXPECT_EQ(rig.status().kind, um::StatusKind::manual);
  // A different number from the 6 of an elevated process, so the two manual ends can be told
  // apart.
  EXPECT_EQ(rig.status().detail, 7);

  EXPECT_EQ(rig.check(), (um::CheckReply{Kind::manual, kOffered}));
  // This time the stored mark decides before anything is fetched but the manifest, hence two
  // downloads in three runs and a count that stays at 2.
  EXPECT_TRUE(rig.logs.contains(line("INFO", "updater: the update must be installed by hand code=stage_refused_again")));
  EXPECT_EQ(rig.calls.count("download 3.0.3"), 2u);
  EXPECT_EQ(rig.marks->file(), (rm::RefusalMark{kOffered, 2, Place::candidate_unbound}));
}

// What the mark file holds after one run, from the mark it held before and where the stage ended.
TEST(CheckAndStage, TheMarkFollowsTheOfferedVersionAndThePlace) {
  const rm::RefusalMark unbound_once{kOffered, 1, Place::candidate_unbound};
  // The count belongs to one version at one place: if either differs it starts again at 1. A good
  // stage removes the mark. A failure tied to no place, such as io, neither raises nor clears it.
  const struct {
    const char* what;
    std::optional<rm::RefusalMark> before;
    Version offered;
    std::optional<Stage> stage;  // none: staged
    std::optional<rm::RefusalMark> after;
    Kind reply;
  } rows[] = {
      {"another place", unbound_once, kOffered, Stage::staging(Stage::Staging::sentinel_failed),
       rm::RefusalMark{kOffered, 1, Place::sentinel_failed}, Kind::failed},
      {"another version", unbound_once, {3, 0, 4}, Stage::staging(Stage::Staging::candidate_unbound),
       rm::RefusalMark{{3, 0, 4}, 1, Place::candidate_unbound}, Kind::failed},
      {"a good stage", unbound_once, kOffered, std::nullopt, std::nullopt, Kind::ready},
      {"a stage of no place", unbound_once, kOffered, Stage::of(Stage::Tag::io), unbound_once, Kind::failed},
  };
  for (const auto& row : rows) {
    CheckRig rig;
    if (row.before) rig.marks->put(*row.before);
    rig.feed->manifest = manifest_for(row.offered);
    if (row.stage) rig.backend->stages = {*row.stage};
    EXPECT_EQ(rig.check().kind, row.reply) << row.what;
    EXPECT_EQ(rig.marks->file(), row.after) << row.what;
    // The machine's own copy has to match the store after each ending; if they drifted apart, the
    // next check would decide on a stale count.
    EXPECT_EQ(rig.mark_copy(), row.after) << row.what;
  }
}

TEST(CheckAndStage, ANewerOfferClearsTheMarkBeforeThePreflight) {
  CheckRig rig;
  // A count of 2 would force an install by hand for 3.0.3; it must not hold back 3.0.4.
  rig.marks->put({kOffered, 2, Place::sentinel_unbound});
  rig.feed->manifest = manifest_for({3, 0, 4});
  EXPECT_EQ(rig.check(), (um::CheckReply{Kind::ready, Version{3, 0, 4}}));
  // The clear comes as soon as the newer offer is known, so the old mark is gone even if a later
  // step fails. The stage then succeeds and there is no second clear.
  EXPECT_THAT(rig.calls.all(), ElementsAre("mark read", "fetch b4", "mark clear", "preflight", "download 3.0.4",
                                           "stage velquarin-setup.exe"));
}

// Stage failures other than a place: each ends failed, idle or manual by its kind.
TEST(CheckAndStage, StageFailuresEndByTheirKind) {
  // The two swap rows share a tag and differ in the second value: 0 is a failure to try again, 1
  // asks for an install by hand. A bundle whose OS minimum does not match ends idle, as if nothing
  // had been offered.
  const struct {
    Stage stage;
    Kind reply;
    um::StatusKind kind;
    std::string log;
  } rows[] = {
      {Stage::of(Stage::Tag::identity), Kind::failed, um::StatusKind::error,
       line("WARN", "updater: the check failed code=identity")},
      {Stage{Stage::Tag::swap, 0}, Kind::failed, um::StatusKind::error,
       line("WARN", "updater: the check failed code=swap")},
      {Stage{Stage::Tag::swap, 1}, Kind::manual, um::StatusKind::manual,
       line("INFO", "updater: the update must be installed by hand code=swap_location")},
      {Stage::of(Stage::Tag::min_os_mismatch), Kind::up_to_date, um::StatusKind::idle,
       line("INFO", "updater: the bundle is not for this OS code=min_os_mismatch")},
  };
  for (const auto& row : rows) {
    CheckRig rig;
    rig.backend->stages = {row.stage};
    EXPECT_EQ(rig.check().kind, row.reply) << row.log;
    EXPECT_EQ(rig.status().kind, row.kind) << row.log;
    EXPECT_TRUE(rig.logs.contains(row.log)) << testing::PrintToString(rig.logs.lines());
    // None of these counts as a refusal by a place, so no mark may be written.
    EXPECT_FALSE(rig.marks->file()) << row.log;
  }
}

TEST(CheckAndStage, PanickingStepsAreNamedAndAMarkThatCannotBeReadCountsAsNone) {
  {
    CheckRig rig;
    // If it could be read, this mark would end the check in manual. The ready reply shows that an
    // unreadable mark lets the pass go on.
    rig.marks->put({kOffered, 2, Place::candidate_unbound});
    rig.marks->read_throws = true;
    EXPECT_EQ(rig.check().kind, Kind::ready);
    EXPECT_TRUE(rig.logs.contains(
        line("WARN", "updater: the stage refusal mark was not reached code=refusal_mark_panicked")));
  }
  CheckRig rig;
  rig.backend->preflight_throws = true;
  EXPECT_EQ(rig.check().kind, Kind::failed);
  EXPECT_TRUE(rig.logs.contains(line("WARN", "updater: the check failed code=preflight_panicked")));
  // The preflight threw while it held its unit and the run held another; both must come back even
  // so.
  EXPECT_EQ(rig.machine->gate().value().count, 0u);
}

TEST(CheckAndStage, ADrainDuringTheDownloadEndsTheCheckWithTheCloseAndNoNotice) {
  CheckRig rig;
  rig.feed->download_waits_for_close = true;
  // Spawned by hand, because rig.check() would drive until the pass ends, and this one waits for a
  // cancel that comes further down.
  auto checked = rt::spawn(rig.io.get_executor(), rig.machine->check(), kNote);
  // Runs the pass up to the point where the download waits, so the drain meets it in the middle.
  vq_test::settle(rig.io, rig.pool);
  ASSERT_EQ(rig.status().kind, um::StatusKind::downloading);
  auto drained = rt::spawn(rig.io.get_executor(), rig.machine->drain(2s), kNote);
  // Both are driven together: the drain cancels the token, and the download returns cancelled in
  // answer.
  vq_test::drive(rig.io, *rig.clock, rig.pool, [&] { return checked.finished() && drained.finished(); });
  EXPECT_EQ(checked.take()->value().kind, Kind::failed);
  EXPECT_EQ(drained.take()->value(), std::nullopt);
  EXPECT_TRUE(rig.logs.contains(line("INFO", "updater: the check ended with the close code=cancelled")));
  // A cancel through the close is logged as information under its own text, not as a failed check,
  // even though the reply is failed.
  EXPECT_FALSE(rig.logs.contains(line("WARN", "updater: the check failed code=cancelled")));
  EXPECT_THAT(rig.notices->seen(), IsEmpty());
  // The status does not stay at downloading once the pass has been cut off.
  EXPECT_EQ(rig.status().kind, um::StatusKind::error);
}

}  // namespace

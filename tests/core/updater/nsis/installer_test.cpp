/*
 * Drives the backend's preflight, stage, verify, discard and sweep through a rig whose ports can
 * be made to fail, and checks three things: the answer, the log lines under one target, and the
 * names left on disk. A stage answers a token, which verify and discard then take, so those tests
 * stage first and change the files or ports afterwards. Cases build their own Rig, because
 * injected failures, the random bytes and the candidate counter are state of the rig. Log capture
 * starts after the arranging, so that it holds just the lines of the calls under test.
 */
#include "core/updater/nsis/installer.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/core/updater/nsis/installer_rig.hpp"
#include "tests/support/log_capture.hpp"

namespace nsis_rig {
namespace {

using up::machine::ManualReason;
using up::machine::PreflightVerdict;
using vq_test::FsOp;

constexpr std::string_view kTarget = "desktop_core::updater::nsis";
const Version k140{1, 4, 0};

// Builds a whole captured line, so that a comparison covers level, target, message and fields at
// once. With "INFO", "updater: no install directory to sweep" and "code=sweep_no_install_dir" it
// gives "INFO desktop_core::updater::nsis: updater: no install directory to sweep
// code=sweep_no_install_dir".
std::string line(std::string_view level, std::string_view message, std::string_view fields) {
  return std::string(level) + " " + std::string(kTarget) + ": " + std::string(message) + " " + std::string(fields);
}

// A directory that does not exist counts as holding no candidate, since a stage can be refused
// before there is one. The search is for ".candidate-" anywhere in the name, so a leftover is
// found whatever its version, tag or counter.
bool has_candidate(const Rig& rig) {
  if (!fs::exists(rig.candidates())) return false;
  const auto names = names_in(rig.candidates());
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.find(".candidate-") != std::string::npos; });
}

// Matches the prefix alone, so a probe left behind is found whichever random digits end its name.
bool has_probe(const fs::path& dir) {
  const auto names = names_in(dir);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.starts_with(".velquarin-probe-"); });
}

// Runs one preflight per row on a new rig. The rows separate a lasting reason, answered as refused
// with a ManualReason, from a lookup that failed, answered as transient: a missing location record
// is not_a_bundle, while a record that cannot be read is transient.
TEST(Preflight, EachVerdictAndItsLine) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    PreflightVerdict verdict;
    // nullopt demands an empty log, not an unchecked one: a verdict without a line here must stay
    // silent.
    std::optional<std::string> logged;
  };
  const Case cases[] = {
      {"all passing", [](Rig&) {}, PreflightVerdict::ready(), std::nullopt},
      {"elevated with all else passing", [](Rig& r) { r.elevation->answer = true; },
       PreflightVerdict::refused(ManualReason::elevated),
       line("INFO", "updater: an elevated process does not install in place", "code=process_elevated")},
      {"an unreadable token", [](Rig& r) { r.elevation->answer.reset(); }, PreflightVerdict::transient(),
       line("WARN", "updater: the token of this process cannot be read", "code=elevation_unreadable")},
      {"no location recorded", [](Rig& r) { fs::remove(r.registry->file()); },
       PreflightVerdict::refused(ManualReason::not_a_bundle), std::nullopt},
      {"another program running", [](Rig& r) { fs::rename(r.exe, r.install / "Other.exe"); },
       PreflightVerdict::refused(ManualReason::not_a_bundle), std::nullopt},
      {"an unreadable record", [](Rig& r) { r.fs_port->fail(FsOp::install_location, IoError(ErrorKind::Other)); },
       PreflightVerdict::transient(), std::nullopt},
      {"a probe refused for permission", [](Rig& r) { r.fs_port->set_probe_answer(false); },
       PreflightVerdict::refused(ManualReason::parent_not_writable), std::nullopt},
      {"a probe that fails", [](Rig& r) { r.fs_port->fail(FsOp::probe_writable, IoError(ErrorKind::Other)); },
       PreflightVerdict::transient(), std::nullopt},
      {"no random bytes for the probe", [](Rig& r) { r.random->failure = 7; }, PreflightVerdict::transient(),
       std::nullopt},
      {"a link as staging directory",
       [](Rig& r) {
         // The real directory moves aside to free its name for the link. The link still reaches a
         // usable directory, so what the verdict turns on is that the name is a link.
         fs::rename(r.staging, r.root / "elsewhere");
         fs::create_directory_symlink(r.root / "elsewhere", r.staging);
       },
       PreflightVerdict::transient(),
       line("WARN", "updater: the staging directory is not usable", "code=updates_dir_link")},
      {"a staging directory that cannot be made",
       [](Rig& r) { r.fs_port->fail(FsOp::ensure_plain_dir, IoError(ErrorKind::PermissionDenied)); },
       PreflightVerdict::transient(),
       line("WARN", "updater: the staging directory is not usable", "code=updates_dir_failed")},
      {"a staging directory with no canonical form",
       [](Rig& r) { r.fs_port->fail(FsOp::canonical_path, IoError(ErrorKind::NotFound), r.staging); },
       PreflightVerdict::refused(ManualReason::not_a_bundle),
       line("WARN", "updater: the canonical form of the staging directory is refused", "code=updates_dir_not_local")},
      {"a staging directory whose canonical form cannot be read",
       [](Rig& r) { r.fs_port->fail(FsOp::canonical_path, IoError(ErrorKind::PermissionDenied), r.staging); },
       PreflightVerdict::transient(),
       line("WARN", "updater: the canonical form of the staging directory is refused", "code=updates_dir_unreadable")},
      {"1073741823 bytes free for the install", [](Rig& r) { r.fs_port->set_free_space(r.install, 1073741823); },
       PreflightVerdict::refused(ManualReason::no_space), std::nullopt},
      {"1073741823 bytes free for the staging", [](Rig& r) { r.fs_port->set_free_space(r.staging, 1073741823); },
       PreflightVerdict::refused(ManualReason::no_space), std::nullopt},
      {"1073741824 bytes free on both",
       [](Rig& r) {
         // The limit is inclusive: 1073741824 is 1024 * 1024 * 1024 and passes, while the rows
         // above set one byte less on one directory at a time and get no_space. Both are set here,
         // since either one alone can refuse.
         r.fs_port->set_free_space(r.install, 1073741824);
         r.fs_port->set_free_space(r.staging, 1073741824);
       },
       PreflightVerdict::ready(), std::nullopt},
      {"free space that cannot be read", [](Rig& r) { r.fs_port->fail(FsOp::free_space, IoError(ErrorKind::Other)); },
       PreflightVerdict::transient(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Arranging comes before the capture, so a line logged while setting up cannot be taken for
    // preflight's own.
    c.arrange(rig);
    vq_test::LogCapture logs;
    EXPECT_EQ(rig.backend->preflight(), c.verdict);
    EXPECT_EQ(logs.lines(kTarget), c.logged ? std::vector<std::string>{*c.logged} : std::vector<std::string>{});
    // Checked for refused and transient rows too: whatever the verdict, no probe may stay in the
    // install directory.
    EXPECT_FALSE(has_probe(rig.install));
  }
}

// Reads the probe's path back from the port's call list, because the file itself is gone by the
// time preflight answers.
TEST(Preflight, TheProbeIsAFreshNameInTheInstallDirectoryAndGoesAgain) {
  Rig rig;
  ASSERT_EQ(rig.backend->preflight(), PreflightVerdict::ready());
  const auto calls = rig.fs_port->calls();
  const auto probe =
      std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("probe_writable "); });
  // Has to be an ASSERT: the next check dereferences the iterator, which is undefined at the end
  // of the list.
  ASSERT_NE(probe, calls.end());
  // CountingRandom's first eight bytes.
  EXPECT_EQ(*probe, "probe_writable " + (rig.install / ".velquarin-probe-0102030405060708").string());
  EXPECT_FALSE(has_probe(rig.install));
}

// Stages one manifest twice in one backend. The tag stays the same and the counter goes from 1 to
// 2, so the second copy neither replaces nor disturbs the first.
TEST(Stage, CandidatesAreNamedByTheRunTagAndACounterAndHeldAsExecutableCopies) {
  Rig rig;
  const auto manifest = rig.download(k140);
  const auto first = rig.stage(manifest);
  ASSERT_TRUE(first.has_value()) << first.error().name();
  const auto second = rig.stage(manifest);
  ASSERT_TRUE(second.has_value()) << second.error().name();

  // The run tag is the process's first eight random bytes.
  const fs::path one = rig.candidates() / "Velquarin_1.4.0_x64-setup.candidate-0102030405060708-1.exe";
  const fs::path two = rig.candidates() / "Velquarin_1.4.0_x64-setup.candidate-0102030405060708-2.exe";
  EXPECT_EQ(first->path, one);
  EXPECT_EQ(second->path, two);
  // The single ".held-" file carries the run tag without a counter and serves both candidates: two
  // stages leave three names, not four.
  EXPECT_EQ(names_in(rig.candidates()),
            (std::vector<std::string>{".held-0102030405060708", one.filename().string(), two.filename().string()}));
  struct stat info {};
  ASSERT_EQ(::stat(one.c_str(), &info), 0);
  // The mask 07777 drops the file type bits and keeps the permission, set-id and sticky bits. 0700
  // then means that the owner can read, write and run the copy and nobody else has any access.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(first->version, k140);
  EXPECT_EQ(first->product_name, "Velquarin");
  EXPECT_EQ(first->product_version, "1.4.0");
  // An identity is the device and inode pair of the file, with the device number narrowed to 32
  // bits to fit the field. It has to be compared before the next stat, which reuses info for the
  // running program.
  EXPECT_EQ(first->identity, (up::FileIdentity{static_cast<std::uint32_t>(info.st_dev), info.st_ino}));
  ASSERT_EQ(::stat(rig.exe.c_str(), &info), 0);
  EXPECT_EQ(first->app_identity, (up::FileIdentity{static_cast<std::uint32_t>(info.st_dev), info.st_ino}));
  EXPECT_TRUE(rig.backend->verify(*first).has_value());
}

// Every row must fail with its own stage, log exactly what it names and leave no candidate behind.
// Preflight is not called first, so a stage has to find these conditions by itself.
TEST(Stage, EachRefusalLeavesNoCandidate) {
  struct Case {
    const char* name;
    // Answers the manifest to stage, after changing what it needs to.
    std::function<up::fetch::UpdateManifest(Rig&)> arrange;
    FailureStage failure;
    // A row that leaves this out demands an empty log, so most refusals are reported through the
    // answer alone.
    std::optional<std::string> logged = std::nullopt;
  };
  const Case cases[] = {
      {"a file name differing only in case",
       [](Rig& r) { return r.download(k140, std::nullopt, "velquarin_1.4.0_x64-setup.exe"); },
       FailureStage::of(Tag::identity)},
      {"no location recorded",
       [](Rig& r) {
         // The same missing record that preflight answers with not_a_bundle is answered here as
         // changed.
         fs::remove(r.registry->file());
         return r.download(k140);
       },
       FailureStage::of(Tag::changed)},
      {"a trailer of another version", [](Rig& r) { return r.download(k140, vq_test::setup_standin_bytes("1.4.1")); },
       FailureStage::of(Tag::version)},
      {"a trailer of another product",
       [](Rig& r) { return r.download(k140, vq_test::setup_standin_bytes("1.4.0", "Velquarin Beta")); },
       FailureStage::of(Tag::identity)},
      {"no trailer and no resource", [](Rig& r) { return r.download(k140, std::string("MZ plain bytes")); },
       FailureStage::of(Tag::identity)},
      {"bytes other than the signed ones",
       [](Rig& r) {
         // The order matters: the manifest is made first and keeps its signature, then the file is
         // written again with one more space at its end. The signature therefore no longer fits
         // the bytes.
         auto manifest = r.download(k140);
         write_file(r.downloads / manifest.file_name, vq_test::setup_standin_bytes("1.4.0") + " ");
         return manifest;
       },
       FailureStage::of(Tag::changed)},
      {"a signature of another key",
       [](Rig& r) {
         auto manifest = r.download(k140);
         const std::string body = vq_test::setup_standin_bytes("1.4.0");
         manifest.signature = vq_test::UpdateSigner()
                                  .sign(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                                        manifest.file_name)
                                  .base64;
         return manifest;
       },
       FailureStage::of(Tag::changed)},
      {"no running program in the install directory",
       [](Rig& r) {
         // The running program is still reported, yet the install directory's copy is gone.
         r.fs_port->fail(FsOp::identity_of_path, IoError(ErrorKind::NotFound), r.exe);
         return r.download(k140);
       },
       FailureStage::of(Tag::io)},
      {"too little space", [](Rig& r) {
         // One byte under the limit of 1073741824, set on the staging directory only. The answer
         // is the same no_space that a volume filling up during the copy gets in the next row.
         r.fs_port->set_free_space(r.staging, 1073741823);
         return r.download(k140);
       },
       FailureStage::of(Tag::no_space)},
      {"a full volume during the copy",
       [](Rig& r) {
         r.fs_port->fail(FsOp::copy_to_candidate, IoError(ErrorKind::StorageFull));
         return r.download(k140);
       },
       FailureStage::of(Tag::no_space)},
      {"no random bytes for the run tag",
       [](Rig& r) {
         // Set after the rig is built and still enough to fail the stage, so the run tag is drawn
         // while staging and not when the backend is made.
         r.random->failure = 7;
         return r.download(k140);
       },
       FailureStage::of(Tag::io)},
      {"a candidates directory that is a link",
       [](Rig& r) {
         // The link has to be made before the first stage, while the candidates name is still
         // free; making a link fails on a name that exists.
         fs::create_directory(r.root / "elsewhere");
         fs::create_directory_symlink(r.root / "elsewhere", r.candidates());
         return r.download(k140);
       },
       FailureStage::staging(Staging::candidates_dir_failed),
       line("WARN", "updater: the candidates directory is not usable", "code=candidates_dir_failed")},
      {"a sentinel that cannot be opened",
       [](Rig& r) {
         r.fs_port->fail(FsOp::open_held, IoError(ErrorKind::PermissionDenied));
         return r.download(k140);
       },
       FailureStage::staging(Staging::sentinel_failed),
       line("WARN", "updater: the candidates directory cannot be pinned", "code=sentinel_failed")},
      {"a sentinel with a second name",
       [](Rig& r) {
         // The sentinel's name can be written down in advance because the rig's random bytes are
         // fixed: the tag is 0102030405060708.
         const fs::path sentinel = r.candidates() / ".held-0102030405060708";
         // The extra link can be made only once the stage has created the sentinel, hence the hook
         // just before its parents are pinned. The paths are captured by value because the hook
         // runs after this lambda has returned, when its locals are gone.
         r.fs_port->before(FsOp::pin_parents, sentinel,
                           [sentinel, alias = r.root / "alias"] { fs::create_hard_link(sentinel, alias); });
         return r.download(k140);
       },
       FailureStage::staging(Staging::sentinel_unbound),
       line("WARN", "updater: the name does not reach the held file", "code=sentinel_unbound failure=changed")},
      {"a read of the held bytes that fails",
       [](Rig& r) {
         r.fs_port->fail(FsOp::read, IoError(ErrorKind::Other));
         return r.download(k140);
       },
       FailureStage::of(Tag::io)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const auto manifest = c.arrange(rig);
    vq_test::LogCapture logs;
    const auto staged = rig.stage(manifest);
    // An ASSERT, since reading error() from a stage that succeeded would be undefined. It ends the
    // whole test, so later rows do not run after such a failure.
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error(), c.failure) << staged.error().name();
    EXPECT_EQ(logs.lines(kTarget), c.logged ? std::vector<std::string>{*c.logged} : std::vector<std::string>{});
    EXPECT_FALSE(has_candidate(rig));
  }
}

// A held candidate may have one name only. A second link found while staging refuses the stage as
// candidate_unbound; one that appears later makes verify answer changed.
TEST(Stage, ASecondHardLinkUnbindsTheCandidateAtStageAndChangesItAtVerify) {
  Rig rig;
  const auto manifest = rig.download(k140);
  const fs::path first = rig.candidates() / "Velquarin_1.4.0_x64-setup.candidate-0102030405060708-1.exe";
  // Names the first candidate's path, so the link appears in the middle of the stage, after the
  // copy exists and before its parents are pinned. By-reference capture is enough here, as both
  // locals outlive the calls.
  rig.fs_port->before(FsOp::pin_parents, first, [&] { fs::create_hard_link(first, rig.root / "second-name"); });
  vq_test::LogCapture logs;
  EXPECT_EQ(rig.stage(manifest), failed(Staging::candidate_unbound));
  EXPECT_EQ(logs.lines(kTarget),
            (std::vector<std::string>{line("WARN", "updater: the name does not reach the held file",
                                           "code=candidate_unbound failure=changed")}));
  // The copy was the stage's own: it went, the other name stays.
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(rig.root / "second-name"));

  // The same backend stages the same manifest again, so the refused attempt has left nothing that
  // stands in the way.
  const auto staged = rig.stage(manifest);
  ASSERT_TRUE(staged.has_value()) << staged.error().name();
  ASSERT_TRUE(rig.backend->verify(*staged).has_value());
  fs::create_hard_link(staged->path, rig.root / "third-name");
  EXPECT_EQ(rig.backend->verify(*staged), failed(Tag::changed));
  // Taking the third name away makes the token good again: verify looks at the file anew at each
  // call and does not remember an earlier changed.
  fs::remove(rig.root / "third-name");
  EXPECT_TRUE(rig.backend->verify(*staged).has_value());
}

// Stages a good candidate, moves one thing and verifies. A state that differs from the staged one
// is changed, while a state that cannot be read is io: the record gone and the record unreadable
// are the pair that shows it.
TEST(Verify, AnythingThatMovedUnderTheCandidateIsChanged) {
  struct Case {
    const char* name;
    std::function<void(Rig&, const nsis::CandidateToken&)> change;
    FailureStage failure;
  };
  const Case cases[] = {
      {"the candidate renamed",
       [](Rig& r, const nsis::CandidateToken& t) { fs::rename(t.path, r.candidates() / "moved.exe"); },
       FailureStage::of(Tag::changed)},
      {"another file at the candidate's name",
       [](Rig& r, const nsis::CandidateToken& t) {
         // The held file is moved away first, so that the write creates a new file with its own
         // identity. Writing straight to the name would alter the bytes of the same file instead.
         fs::rename(t.path, r.candidates() / "moved.exe");
         write_file(t.path, "other");
       },
       FailureStage::of(Tag::changed)},
      {"the running program replaced",
       [](Rig& r, const nsis::CandidateToken&) {
         // Made while the old one still exists, so that it cannot reuse its inode.
         fs::copy_file(vq_test::setup_standin_program(), r.install / "new.exe");
         fs::rename(r.install / "new.exe", r.exe);
       },
       FailureStage::of(Tag::changed)},
      {"the record gone", [](Rig& r, const nsis::CandidateToken&) { fs::remove(r.registry->file()); },
       FailureStage::of(Tag::changed)},
      {"the record unreadable",
       [](Rig& r, const nsis::CandidateToken&) { r.fs_port->fail(FsOp::install_location, IoError(ErrorKind::Other)); },
       FailureStage::of(Tag::io)},
      {"the link count unreadable",
       [](Rig& r, const nsis::CandidateToken&) { r.fs_port->fail(FsOp::link_count, IoError(ErrorKind::Other)); },
       FailureStage::of(Tag::io)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const auto staged = rig.stage(rig.download(k140));
    ASSERT_TRUE(staged.has_value());
    c.change(rig, *staged);
    // Built with std::unexpect because a row carries a complete FailureStage, where failed() is
    // given the Tag or Staging value.
    EXPECT_EQ(rig.backend->verify(*staged), (std::expected<void, FailureStage>(std::unexpect, c.failure)));
  }
  Rig rig;
  // A token made by hand, with a path but without a stage behind it. It gets the same answer as a
  // candidate that has moved.
  nsis::CandidateToken unheld;
  unheld.path = rig.candidates() / "none.exe";
  EXPECT_EQ(rig.backend->verify(unheld), failed(Tag::changed));
}

// A second discard of the same token does nothing and stays silent, and verify then answers
// changed. A token that never held a candidate is told apart from that by its INFO line.
TEST(Discard, RemovesTheHeldCopyOnceAndLogsNothing) {
  Rig rig;
  const auto staged = rig.stage(rig.download(k140));
  ASSERT_TRUE(staged.has_value());
  vq_test::LogCapture logs;
  rig.backend->discard(*staged);
  EXPECT_FALSE(fs::exists(staged->path));
  rig.backend->discard(*staged);
  EXPECT_EQ(rig.backend->verify(*staged), failed(Tag::changed));
  EXPECT_THAT(logs.lines(kTarget), testing::IsEmpty());

  nsis::CandidateToken unheld;
  rig.backend->discard(unheld);
  EXPECT_EQ(logs.lines(kTarget), (std::vector<std::string>{line("INFO", "updater: the token holds no candidate",
                                                                "code=nsis_discard_unheld")}));
}

// Discard must compare the file at the name with the one it holds. Removing by name alone would
// delete a file that somebody else put there.
TEST(Discard, ACandidateItCannotProveItsOwnIsLeft) {
  Rig rig;
  const auto staged = rig.stage(rig.download(k140));
  ASSERT_TRUE(staged.has_value());
  // Another file now has the candidate's name.
  fs::rename(staged->path, rig.root / "moved.exe");
  // The held file lives on as moved.exe, so this write makes a different file under the old name,
  // and that one has to survive the discard.
  write_file(staged->path, "other");
  vq_test::LogCapture logs;
  rig.backend->discard(*staged);
  EXPECT_TRUE(fs::exists(staged->path));
  EXPECT_EQ(logs.lines(kTarget),
            (std::vector<std::string>{line("INFO", "updater: a candidate is left for a later sweep",
                                           "code=nsis_candidate_left")}));
}

// Sweeping goes by the strict form of the names: a well-formed name with another run's tag is
// removed, and anything that deviates is kept, as are the names with this run's own tag.
TEST(Sweep, RemovesOtherProcessesLeftoversAndKeepsItsOwnAndTheMalformed) {
  Rig rig;
  const auto staged = rig.stage(rig.download(k140));
  ASSERT_TRUE(staged.has_value());
  const std::vector<std::string> kept_names = {
      "Velquarin_1.4.0_x64-setup.candidate-00000000000000aa-01.exe",  // a counter with a leading zero
      "Velquarin_1.4.0_x64-setup.candidate-00000000000000AA-1.exe",   // an upper-case tag
      ".held-00000000000000AA",
      "Velquarin_1.4.x_x64-setup.candidate-00000000000000aa-1.exe",   // no version
      "Other_1.4.0_x64-setup.candidate-00000000000000aa-1.exe",
      "notes.txt",
  };
  // The digits run to both ends of the range: counter 1 and 18446744073709551615, the largest
  // value of 64 bits. The version need not be the staged one, so 0.9.12 goes as well.
  const std::vector<std::string> removed_names = {
      "Velquarin_1.4.0_x64-setup.candidate-00000000000000aa-1.exe",
      "Velquarin_0.9.12_x64-setup.candidate-fedcba9876543210-18446744073709551615.exe",
      ".held-00000000000000aa",
  };
  for (const auto& name : kept_names) write_file(rig.candidates() / name, "x");
  for (const auto& name : removed_names) write_file(rig.candidates() / name, "x");
  write_file(rig.install / ".velquarin-probe-0123456789abcdef", "");
  write_file(rig.install / ".velquarin-probe-0123456789ABCDEF", "");

  vq_test::LogCapture logs;
  // With true the sweep stays in the candidates directory, so even the well-formed probe in the
  // install directory is still there afterwards.
  rig.backend->sweep(true);
  std::vector<std::string> expected = kept_names;
  // The names of this run, its sentinel and its staged copy, must survive too. They are added out
  // of order, so the list is sorted before it is compared with the directory.
  expected.push_back(".held-0102030405060708");
  expected.push_back(staged->path.filename().string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(rig.candidates()), expected);
  EXPECT_TRUE(fs::exists(rig.install / ".velquarin-probe-0123456789abcdef"));  // only the candidates

  // With false the install directory is swept as well. The probe with lower-case digits goes, the
  // one with upper-case digits stays, and the candidates are as before.
  rig.backend->sweep(false);
  EXPECT_EQ(names_in(rig.candidates()), expected);
  EXPECT_EQ(names_in(rig.install),
            (std::vector<std::string>{".velquarin-probe-0123456789ABCDEF", "VelquarinDesktop.exe"}));
  // Neither a removal nor a skipped name is worth a line.
  EXPECT_THAT(logs.lines(kTarget), testing::IsEmpty());
  EXPECT_TRUE(rig.backend->verify(*staged).has_value());
}

// Three scopes, each with its own rig and capture, so that a failure or a line of one cannot show
// up in the next. Each allows exactly one line.
TEST(Sweep, WhatItCannotListOrRemoveIsLogged) {
  {
    Rig rig;  // no candidates directory yet, no record: nothing to list, nothing to sweep
    fs::remove(rig.registry->file());
    vq_test::LogCapture logs;
    rig.backend->sweep(false);
    EXPECT_EQ(logs.lines(kTarget), (std::vector<std::string>{line("INFO", "updater: no install directory to sweep",
                                                                  "code=sweep_no_install_dir")}));
  }
  {
    Rig rig;
    fs::create_directories(rig.root / "elsewhere");
    // The link leads to an existing, empty directory that could well be listed through it. The
    // line shows that a link is turned down before that.
    fs::create_directory_symlink(rig.root / "elsewhere", rig.candidates());
    vq_test::LogCapture logs;
    rig.backend->sweep(true);
    EXPECT_EQ(logs.lines(kTarget),
              (std::vector<std::string>{line("WARN", "updater: sweep could not list", "code=sweep_unlisted")}));
  }
  {
    Rig rig;
    fs::create_directories(rig.candidates());
    // The name has to be well formed and carry another run's tag. Otherwise the sweep would pass
    // over it and never reach the failing removal.
    write_file(rig.candidates() / ".held-00000000000000aa", "");
    rig.fs_port->fail(FsOp::remove_file, IoError(ErrorKind::PermissionDenied));
    vq_test::LogCapture logs;
    rig.backend->sweep(true);
    EXPECT_EQ(logs.lines(kTarget), (std::vector<std::string>{line("INFO", "updater: a name is left for a later sweep",
                                                                  "code=nsis_sweep_left")}));
  }
}

TEST(Stage, AnInterruptedReadIsReadAgain) {
  Rig rig;
  // No path is given and the failure is set for two reads. Interrupted is the kind that is tried
  // again, whereas the kind Other ends the stage with io.
  rig.fs_port->fail(FsOp::read, IoError(ErrorKind::Interrupted), std::nullopt, 2);
  const auto staged = rig.stage(rig.download(k140));
  ASSERT_TRUE(staged.has_value()) << staged.error().name();
  // More than two reads means that reading went on after both interruptions.
  EXPECT_GT(rig.fs_port->count(FsOp::read), 2u);
}

// The token is cancelled before the stage begins. The answer is io, and the location record is not
// even looked up.
TEST(Stage, ACancelledTokenEndsTheStage) {
  Rig rig;
  desktop_core::rt::CancelToken cancel;
  cancel.cancel();
  EXPECT_EQ(rig.stage(rig.download(k140), cancel), failed(Tag::io));
  EXPECT_EQ(rig.fs_port->count(FsOp::install_location), 0u);
}

}  // namespace
}  // namespace nsis_rig

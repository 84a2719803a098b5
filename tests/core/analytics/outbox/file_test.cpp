// The outbox file as the owner keeps it, on real files: the first write, an unreadable file that is never
// overwritten, a corrupt one replaced by the next write, other members through every write and first dropped over
// the cap, items dropped over the cap leaving the live queue, the root file's id, failed writes and the removal of
// an adopted root file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/analytics/outbox/outbox_fixture.hpp"

namespace outbox_test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
namespace io = desktop_core::util::io;

// The expected lines carry level, logger name and text in full, because ElementsAre compares whole
// strings. A changed wording in the outbox has to be changed here too.
const std::string kUnreadable =
    "WARN desktop_core::analytics::outbox: analytics outbox: the outbox file cannot be read now; it is not written "
    "until it can";
const std::string kCorrupt =
    "WARN desktop_core::analytics::outbox: analytics outbox: the outbox file is corrupt; the next write replaces it";
const std::string kNotWritten =
    "WARN desktop_core::analytics::outbox: analytics outbox: the outbox file was not written; delivery goes on";

// Serializes the queued item itself, so that a comparison with the file follows whatever id and
// values the item carries. EXPECT_TRUE is used because ASSERT_TRUE does not compile in a function
// that returns a value.
std::string entry_of(const ob::QueuedItem& item) {
  std::string text;
  desktop_core::json::StringSink sink(text);
  EXPECT_TRUE(item.serialize_entry(sink));
  return text;
}

struct OutboxFile : OutboxFixture {
  // What the owner carries from one step to the next: the running write in slot, the last read
  // problem and whether a failed write was already warned about. The outboxes of one test share
  // it, so a case that needs a new pass resets write_warned by hand.
  ob::OwnerContext context;

  void load(ob::Outbox& outbox) { run(ob::load_outbox_file(outbox, context)); }
  // Completes a write that already runs in context.slot as well as one that is due, so a test may
  // call it directly or after start_write.
  void finish(ob::Outbox& outbox) { run(ob::finish_write(outbox, context)); }
  // The guard lives until the end of the full expression, so the ids are collected while the state
  // is held and the returned strings stay valid afterwards.
  std::vector<std::string> queue_ids(ob::Outbox& outbox) { return ids_of(outbox.lock_state()->document.queue); }
};

TEST_F(OutboxFile, TheFirstFileIsTheQueueAndACounterOfZero) {
  auto outbox = make(outbox_file());
  load(*outbox);
  finish(*outbox);
  EXPECT_FALSE(std::filesystem::exists(outbox_file())) << "nothing is written before an event is queued";
  // The four values are the events settled by the flush, the events still queued, whether the file
  // holds everything, and whether work is still under way. An empty queue after a load counts as
  // written even though no file exists.
  EXPECT_EQ(outbox->flush_status(), (ob::FlushStatus{0, 0, true, false}));

  ASSERT_TRUE(outbox->enqueue(normal_start()));
  EXPECT_EQ(outbox->flush_status(), (ob::FlushStatus{0, 1, false, false}));
  finish(*outbox);
  const ob::QueuedItem item = outbox->lock_state()->document.queue.front();
  // The whole text is compared, so this also proves that an outbox without extra members writes
  // just these two, in this order.
  EXPECT_EQ(file_text(outbox_file()), R"({"queue":[)" + entry_of(item) + R"(],"dropped_since_ack":0})");
  EXPECT_THAT(entry_of(item), HasSubstr(R"(,"kind":"desktop","event":{"type":"app_start",)"));
  auto state = outbox->lock_state();
  // change counts the edits of the live document and written is the count that the last good write
  // covered. Equal values mean nothing is due.
  EXPECT_EQ(state->written, state->change);
  EXPECT_EQ(state->persisted_ids, std::unordered_set<std::string>{item.id()});
  EXPECT_EQ(outbox->file_jobs(), 0u);
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(OutboxFile, AFileReadAsItIsLeavesTheStateCleanAndItsIdsPersisted) {
  ob::OutboxDocument on_disk;
  on_disk.queue.push_back(funnel_item("one"));
  on_disk.queue.push_back(funnel_item("two"));
  put_file(outbox_file(), *ob::encode_outbox_document(on_disk));
  auto outbox = make(outbox_file());
  load(*outbox);
  auto state = outbox->lock_state();
  EXPECT_EQ(state->file_state, ob::FileState::ready);
  // Loading must not count as an edit, or every start would rewrite an unchanged file.
  EXPECT_EQ(state->written, state->change);
  EXPECT_EQ(state->persisted_ids, (std::unordered_set<std::string>{"one", "two"}));
}

TEST_F(OutboxFile, AnUnreadableFileIsWarnedOnceAndNeverWrittenUntilItReads) {
  ob::OutboxDocument on_disk;
  on_disk.queue.push_back(funnel_item("on-disk"));
  const std::string text = *ob::encode_outbox_document(on_disk);
  put_file(outbox_file(), text);
  // Each read uses up one of these errors. The first two loads fail and the third reaches the real
  // file.
  reader->failures = {io::IoError::from_errno(EACCES), io::IoError::from_errno(EBUSY)};
  auto outbox = make(outbox_file());
  // Queued before the first load, so there is a change waiting to be written in both failing
  // passes. Without it, the untouched file would prove nothing.
  ASSERT_TRUE(outbox->enqueue(worker_error()));

  for (int pass = 0; pass < 2; ++pass) {
    // Starts a new pass as far as write warnings go. The read warning must still not repeat, since
    // it depends on last_problem and not on this flag.
    context.write_warned = false;
    load(*outbox);
    finish(*outbox);
    EXPECT_EQ(outbox->lock_state()->file_state, ob::FileState::unreadable);
    EXPECT_EQ(file_text(outbox_file()), text) << "never overwritten while it cannot be read";
  }
  EXPECT_EQ(reader->reads, 2) << "read again in every pass";
  EXPECT_THAT(lines(), ElementsAre(kUnreadable)) << "once, not once per pass";
  EXPECT_FALSE(outbox->flush_status().written);

  load(*outbox);  // it reads now: the problem ends without a line
  finish(*outbox);
  EXPECT_EQ(queue_ids(*outbox).front(), "on-disk") << "the file's items come first";
  // One item from the file and one queued while it was unreadable: the late read merges the two
  // instead of letting either side win.
  EXPECT_EQ(ob::read_outbox_document(outbox_file()).document.queue.size(), 2u);
  // Cleared by the good read, so that a later failure would count as a new problem.
  EXPECT_EQ(context.last_problem, ob::FileProblem::none);
  EXPECT_THAT(lines(), ElementsAre(kUnreadable));
}

TEST_F(OutboxFile, ACorruptFileStaysOnDiskUntilTheNextWriteReplacesIt) {
  // Valid JSON, but an array where the document has to be an object, which is enough to count as
  // corrupt.
  put_file(outbox_file(), "[]");
  auto outbox = make(outbox_file());
  load(*outbox);
  finish(*outbox);
  EXPECT_EQ(file_text(outbox_file()), "[]") << "nothing to write yet";
  EXPECT_THAT(lines(), ElementsAre(kCorrupt));

  ASSERT_TRUE(outbox->enqueue(worker_error()));
  finish(*outbox);
  EXPECT_EQ(ob::read_outbox_document(outbox_file()).document.queue.size(), 1u);
  EXPECT_THAT(lines(), ElementsAre(kCorrupt));
}

TEST_F(OutboxFile, OtherMembersSurviveEveryWriteAndGoFirstOverTheCap) {
  // The unknown members stand before and after the known ones and out of alphabetical order. The
  // expected text below shows the written order: queue and counter first, then the others sorted
  // by name, note before zeta.
  put_file(outbox_file(), R"({"zeta":[1,2.5],"queue":[],"note":{"a":1},"dropped_since_ack":0})");
  auto outbox = make(outbox_file());
  load(*outbox);
  // The second round writes from the live document without another load, so it shows that the
  // first write did not use up the other members.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(outbox->enqueue(ob::OutboxEvent(funnel())));
    finish(*outbox);
    const std::string text = file_text(outbox_file());
    EXPECT_THAT(text, HasSubstr(R"(],"dropped_since_ack":0,"note":{"a":1},"zeta":[1,2.5]})")) << text;
  }

  // A note that fills the file: the next event takes the document over the cap.
  const std::string big = R"({"queue":[],"dropped_since_ack":0,"note":")";
  // The prefix has 42 bytes, the filler 1048576 - 42 - 2 = 1048532 and the closing quote and brace
  // 2, which makes exactly 1048576. The file is still accepted at that size, and one more event is
  // too much.
  put_file(outbox_file(), big + std::string(1048576 - big.size() - 2, 'n') + "\"}");
  auto full = make(outbox_file());
  load(*full);
  ASSERT_TRUE(full->enqueue(worker_error()));
  finish(*full);
  EXPECT_THAT(lines(), ElementsAre("WARN desktop_core::analytics::outbox: analytics outbox: the outbox file was over "
                                   "the size cap; its unknown keys were dropped"));
  EXPECT_TRUE(full->lock_state()->document.other.empty()) << "gone from the live document too";
  EXPECT_THAT(file_text(outbox_file()), Not(HasSubstr("note")));
  EXPECT_EQ(full->lock_state()->document.queue.size(), 1u);
  // Removing the members from the live document is itself an edit made after the written text was
  // taken, so written lags behind change until another write.
  EXPECT_FALSE(full->flush_status().written) << "the shrunk document is due again";
  finish(*full);
  EXPECT_TRUE(full->flush_status().written);
}

TEST_F(OutboxFile, ItemsDroppedOverTheCapLeaveTheLiveQueueCountedAndWarned) {
  auto outbox = make(outbox_file());
  load(*outbox);
  // 200 funnel items of 5309 or 5310 bytes: three too many for the cap.
  for (int i = 0; i < 200; ++i) {
    // The 200 events just fit the count limit, so enqueue drops none and the losses come from the
    // size alone. 198 items of 5309 bytes are 1051182, over 1048576, while 197 are 1045873 and
    // leave room for the commas. The first event has the longer name, which makes it recognizable
    // in the warnings.
    ASSERT_TRUE(outbox->enqueue(ob::OutboxEvent(funnel(i == 0 ? an::FunnelName::demo_started : an::FunnelName::meet_joined,
                                                       std::string(5180, 'd')))));
  }
  // Taken before the write, because the write removes items from the live queue. The expected rest
  // is this list without its first three ids, as the oldest go first.
  const std::vector<std::string> before = queue_ids(*outbox);
  finish(*outbox);

  const std::vector<std::string> kept(before.begin() + 3, before.end());
  EXPECT_EQ(queue_ids(*outbox), kept);
  EXPECT_EQ(outbox->lock_state()->document.dropped_since_ack, 3u);
  const auto read = ob::read_outbox_document(outbox_file());
  EXPECT_EQ(ids_of(read.document.queue), kept);
  // The file already counts the losses of its own write, so a restart right after it would not
  // lose the number.
  EXPECT_EQ(read.document.dropped_since_ack, 3u);
  const std::string overflow =
      "WARN desktop_core::analytics::outbox: analytics outbox overflow: the oldest queued event was dropped ";
  EXPECT_THAT(lines(), ElementsAre(overflow + "event_type=demo_started max=200",
                                   overflow + "event_type=meet_joined max=200",
                                   overflow + "event_type=meet_joined max=200"));
  auto state = outbox->lock_state();
  // The dropped ids must be missing here, since the set stands for what the file really holds.
  EXPECT_EQ(state->persisted_ids, std::unordered_set<std::string>(kept.begin(), kept.end()));
  EXPECT_LT(state->written, state->change) << "the live counter is written next";
}

TEST_F(OutboxFile, ADroppedItemOfTheReportedMigrationTakesTheMarkerWithoutAMarkerWarning) {
  auto outbox = make(outbox_file());
  load(*outbox);
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  // This event alone is larger than the cap. Dropping the older one first does not help, so both
  // go and the queue ends up empty.
  ASSERT_TRUE(outbox->enqueue(ob::OutboxEvent(funnel(an::FunnelName::meet_joined, std::string(1048576, 'd')))));
  // Set directly in the state, after both events are queued, so that the write meets a marker
  // whose listed item it has to drop.
  outbox->lock_state()->document.reported_migration =
      ob::ReportedMigration{"7c9e6679-7425-40de-944b-e07fc1f90ae7", {std::string(kEventId)}, true};
  finish(*outbox);
  EXPECT_FALSE(outbox->lock_state()->document.reported_migration);
  EXPECT_TRUE(outbox->lock_state()->document.queue.empty());
  EXPECT_EQ(lines().size(), 2u) << "two overflow lines, no marker line";
  EXPECT_THAT(lines(), Not(testing::Contains(HasSubstr("markers"))));
}

TEST_F(OutboxFile, ANormalOutboxWritesNoRootIdAndARootOutboxKeepsItsOwn) {
  auto normal = make(outbox_file());
  load(*normal);
  ASSERT_TRUE(normal->enqueue(worker_error()));
  finish(*normal);
  EXPECT_THAT(file_text(outbox_file()), Not(HasSubstr("rootId")));

  const auto root_file = dir / "launch-analytics.json";
  // The second argument makes this a root outbox, which needs an id of its own in the file.
  auto root = make(root_file, true);
  load(*root);
  // An empty queue is enough for a write here, unlike in a normal outbox, because the new id has
  // to reach the disk.
  finish(*root);
  const auto first = ob::read_outbox_document(root_file).document.root_id;
  ASSERT_TRUE(first);
  EXPECT_TRUE(ob::is_lower_uuid_v4(*first));
  EXPECT_EQ(file_text(root_file), R"({"queue":[],"dropped_since_ack":0,"rootId":")" + *first + "\"}");

  // A fresh outbox on the same path has to take the id from the file. A new one at each start
  // would make the same root file look like a different one.
  auto again = make(root_file, true);
  load(*again);
  ASSERT_TRUE(again->enqueue(worker_error()));
  finish(*again);
  EXPECT_EQ(ob::read_outbox_document(root_file).document.root_id, first) << "a root file keeps its id";
}

TEST_F(OutboxFile, AFailedWriteKeepsEverythingAndIsWarnedOncePerPass) {
  auto outbox = make(outbox_file());
  load(*outbox);
  // Put in place after the load, so the load still finds no file and the write is what fails: the
  // folder cannot be created under a regular file.
  put_file(dir / "gen", "a file where the folder should be");
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  finish(*outbox);
  // A second failure within the same pass, which must stay silent because write_warned is already
  // set.
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  finish(*outbox);
  EXPECT_THAT(lines(), ElementsAre(kNotWritten));
  {
    auto state = outbox->lock_state();
    EXPECT_TRUE(state->last_write_failed);
    EXPECT_LT(state->written, state->change);
    EXPECT_EQ(state->document.queue.size(), 2u);
  }
  context.write_warned = false;  // the next pass
  finish(*outbox);
  EXPECT_THAT(lines(), ElementsAre(kNotWritten, kNotWritten));

  std::filesystem::remove(dir / "gen");
  // No event was added since the failure. The write happens because written still lags behind
  // change, so a failed write is retried without a new edit.
  finish(*outbox);
  EXPECT_FALSE(outbox->lock_state()->last_write_failed);
  EXPECT_EQ(ob::read_outbox_document(outbox_file()).document.queue.size(), 2u);
}

TEST_F(OutboxFile, TheAdoptedRootFileGoesOnceItsItemsAreWritten) {
  const auto root_file = dir / "launch-analytics.json";
  put_file(root_file, "{}");
  auto outbox = make(outbox_file());
  load(*outbox);
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  {
    // The inner block gives the state back before finish_write has to work on it.
    auto state = outbox->lock_state();
    state->document.adopted_root = ob::AdoptedRoot{"3f2504e0-4f89-41d3-9a0c-0305e82c3301", {}, 0};
    // The second value is the change that must be on disk before the root file may go. Removing
    // the file earlier could lose its items if the write then failed.
    state->pending_root_removal = ob::PendingRootRemoval{root_file, state->change, {}};
  }
  finish(*outbox);
  EXPECT_FALSE(std::filesystem::exists(root_file));
  EXPECT_THAT(file_text(outbox_file()), HasSubstr("adoptedRoot")) << "written before the root file went";
  finish(*outbox);
  EXPECT_THAT(file_text(outbox_file()), Not(HasSubstr("adoptedRoot"))) << "the next write drops the marker";
  EXPECT_FALSE(outbox->lock_state()->pending_root_removal);
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(OutboxFile, ARootFileThatCannotBeDeletedKeepsTheMarker) {
  const auto root_file = dir / "launch-analytics.json";
  // A folder with something in it stands at the root file's path, so the removal fails.
  std::filesystem::create_directories(root_file / "in-the-way");
  auto outbox = make(outbox_file());
  load(*outbox);
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  {
    auto state = outbox->lock_state();
    state->document.adopted_root = ob::AdoptedRoot{"3f2504e0-4f89-41d3-9a0c-0305e82c3301", {}, 0};
    state->pending_root_removal = ob::PendingRootRemoval{root_file, state->change, {}};
  }
  finish(*outbox);
  EXPECT_THAT(lines(), ElementsAre("WARN desktop_core::analytics::outbox: analytics outbox: the root file was not "
                                   "deleted; the next start takes only what is new in it"));
  auto state = outbox->lock_state();
  // The marker has to stay as long as the root file exists, or the next start could take the same
  // items again. The pending removal is given up, so this run does not try a second time.
  EXPECT_TRUE(state->document.adopted_root);
  EXPECT_FALSE(state->pending_root_removal);
  EXPECT_EQ(state->written, state->change);
}

TEST_F(OutboxFile, StoppedStartsNoWriteAndNoRemoval) {
  const auto root_file = dir / "launch-analytics.json";
  put_file(root_file, "{}");
  auto outbox = make(outbox_file());
  load(*outbox);
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  // Stopped while a change is due but before a write has begun, so finish_write has nothing
  // running to complete.
  outbox->set_stopped();
  finish(*outbox);
  EXPECT_FALSE(std::filesystem::exists(outbox_file()));

  // A write that was under way when the flush gave up completes, but the root file stays.
  auto running = make(outbox_file());
  load(*running);
  ASSERT_TRUE(running->enqueue(worker_error()));
  // Change 0 asks for nothing beyond what is written, so the removal would be due after the write
  // and the stop is what holds it back.
  running->lock_state()->pending_root_removal = ob::PendingRootRemoval{root_file, 0, {}};
  // Starts the write without waiting for its end, which leaves the job in the slot and lets the
  // stop arrive in between.
  ob::start_write(*running, context.slot);
  ASSERT_TRUE(context.slot);
  EXPECT_TRUE(running->flush_status().unfinished) << "a file job runs";
  running->set_stopped();
  finish(*running);
  EXPECT_TRUE(std::filesystem::exists(outbox_file()));
  EXPECT_TRUE(std::filesystem::exists(root_file));
  EXPECT_TRUE(running->lock_state()->pending_root_removal) << "still pending";
  EXPECT_EQ(running->file_jobs(), 0u);
}

TEST_F(OutboxFile, WithoutAFileTheQueueLivesInMemory) {
  auto outbox = make();
  load(*outbox);
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  // Without a path there is no job to start, so the slot stays empty and nothing has to be
  // awaited.
  ob::start_write(*outbox, context.slot);
  EXPECT_FALSE(context.slot);
  // Ready even without a file, so the queue is usable. The status still says unwritten, because
  // the event would be lost with the process.
  EXPECT_EQ(outbox->lock_state()->file_state, ob::FileState::ready);
  EXPECT_EQ(outbox->flush_status(), (ob::FlushStatus{0, 1, false, false}));
}

}  // namespace
}  // namespace outbox_test

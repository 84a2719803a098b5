// The take-over of the root file on real files: the marker arithmetic (items already queued, a file grown since
// the last take-over, drops that went down, a file without rootId normalised first), a rewrite that fails, and
// root writes that land during the take-over, which wait for the next start instead of being lost.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/analytics/outbox/take_over.hpp"
#include "tests/core/analytics/outbox/outbox_fixture.hpp"

namespace outbox_test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// The ids are well-formed lower-case v4 UUIDs, so an item that goes missing below is missing for
// the reason its test names and not for a bad id.
constexpr std::string_view kRootId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr std::string_view kA = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kB = "22222222-2222-4222-9222-222222222222";
constexpr std::string_view kC = "33333333-3333-4333-a333-333333333333";
// Differs from a valid id only by the capital B that opens its fourth group. Normalising the root
// file throws such an item out and adds one to the drops: {kUpper, kB} with 0 drops becomes {kB}
// with 1.
constexpr std::string_view kUpper = "44444444-4444-4444-B444-444444444444";
// The same line is logged for two causes: a rewrite that does not fit under the cap, and a file
// that changed between the take-over's read and the rewrite.
const std::string kNotNormalised =
    "WARN desktop_core::analytics::outbox: analytics outbox: the root file was not normalised; its transfer waits "
    "for the next start";

// Passing nullopt leaves root_id unset, which gives the file that has to be normalised before
// anything may be taken from it.
ob::OutboxDocument root_doc(std::optional<std::string_view> root_id, std::vector<std::string_view> ids,
                            std::uint64_t dropped) {
  ob::OutboxDocument doc;
  if (root_id) doc.root_id = std::string(*root_id);
  for (std::string_view id : ids) doc.queue.push_back(health_item(std::string(id)));
  doc.dropped_since_ack = dropped;
  return doc;
}

// A reader that runs `after` once, right after its read number `at` (from 1).
class HookedReader final : public ob::FileReader {
 public:
  std::expected<std::optional<desktop_core::util::secret::SecretBytes>, desktop_core::util::io::IoError> read(
      const std::filesystem::path& path, std::size_t cap) const override {
    // The bytes are read before the hook runs, so a write made by the hook is on disk but not in
    // what the caller gets. That is how a test places a write between the take-over's read and its
    // rewrite.
    auto bytes = desktop_core::store::atomic_file::read_capped(path, cap);
    // The count rises on each call and is compared for equality, so the hook can run for one read
    // number only.
    if (++reads == at && after) after();
    return bytes;
  }
  // Zero turns the hook off, because the first read already raises the count to 1.
  int at = 0;
  std::function<void()> after;
  mutable int reads = 0;
};

struct TakeOver : OutboxFixture {
  // Carries the owner's progress from the load through the take-over to the finishing write. All
  // steps of one start must share it, and a simulated next start needs a fresh one.
  ob::OwnerContext context;
  std::filesystem::path root_file() const { return dir / "launch-analytics.json"; }

  void put_root(const ob::OutboxDocument& doc) { ASSERT_TRUE(ob::write_outbox_document(root_file(), doc)); }
  ob::OutboxDocument disk(const std::filesystem::path& path) {
    // The kind is checked with EXPECT because ASSERT cannot be used in a function that returns a
    // value. On a bad read the test goes on with whatever document the outcome holds.
    ob::ReadOutcome read = ob::read_outbox_document(path);
    EXPECT_EQ(read.kind, ob::ReadOutcome::Kind::document) << path;
    return read.document;
  }
  // Another root write of this process: one more item, under the root file lock.
  void root_write(std::string_view id) {
    // Held over both the read and the write, so that no other writer that takes this lock can come
    // in between and have its change overwritten.
    std::lock_guard guard(ob::root_file_lock());
    ob::OutboxDocument doc = disk(root_file());
    doc.queue.push_back(health_item(std::string(id)));
    ASSERT_TRUE(ob::write_outbox_document(root_file(), doc));
  }
  // One normal start's first pass up to its write: the file read, the take-over, the outbox file written.
  void first_pass(ob::Outbox& outbox) {
    // The load must come first: take_over_root leaves its input alone until the outbox file has
    // been read.
    run(ob::load_outbox_file(outbox, context));
    // The input is a named optional because the step resets it once done. An empty optional
    // afterwards is the sign that the take-over will not be tried again.
    std::optional<ob::OwnerStartInput> input = ob::OwnerStartInput{root_file(), {}};
    run(ob::take_over_root(outbox, context, input));
    EXPECT_FALSE(input) << "consumed";
  }
  // The second half of a start, kept apart from first_pass so that a test can look at the root
  // file, or write to it, after the items were taken and before the file is deleted.
  void finish(ob::Outbox& outbox) { run(ob::finish_write(outbox, context)); }
};

// One row of the marker arithmetic. An item is new if neither the marker nor the queue has its id,
// and the new drops are the root file's total less what the marker has counted, never below zero.
// The marker afterwards mirrors the root file: its valid ids and its full drop total.
struct MarkerCase {
  const char* name;
  std::vector<std::string_view> queued;    // in the outbox before the take-over
  std::optional<ob::AdoptedRoot> marker;   // the outbox's adoptedRoot
  ob::OutboxDocument root;                 // the root file
  std::vector<std::string_view> appended;  // taken into the queue
  std::uint64_t drops_added;
  std::vector<std::string_view> marker_ids;
  // The root file's whole total after normalising, not the amount added. In the grown-file case 1
  // was counted and the file says 3, so 2 are added and the marker moves to 3.
  std::uint64_t counted;
};

TEST_F(TakeOver, TheMarkerDecidesWhatIsNew) {
  // In the grown-file case kA is not taken again although the queue is empty, since the marker
  // lists it: it may have been sent long ago. With a marker of another root id the same kA is
  // taken, and all 4 drops are added rather than 4 less 5.
  const std::vector<MarkerCase> cases = {
      {"items already queued add nothing, their drops once", {kA, kB}, std::nullopt, root_doc(kRootId, {kA, kB}, 1),
       {}, 1, {kA, kB}, 1},
      {"a file grown since the last take-over gives the new item and the new drops", {},
       ob::AdoptedRoot{std::string(kRootId), {std::string(kA)}, 1}, root_doc(kRootId, {kA, kC}, 3), {kC}, 2,
       {kA, kC}, 3},
      {"counted 5 against a file now at 4 adds nothing", {},
       ob::AdoptedRoot{std::string(kRootId), {std::string(kA)}, 5}, root_doc(kRootId, {kA}, 4), {}, 0, {kA}, 4},
      {"a marker of another root file counts for nothing", {},
       ob::AdoptedRoot{"7c9e6679-7425-40de-944b-e07fc1f90ae7", {std::string(kA)}, 5}, root_doc(kRootId, {kA}, 4),
       {kA}, 4, {kA}, 4},
      {"an upper-case item id is discarded and counted", {}, std::nullopt, root_doc(kRootId, {kUpper, kB}, 0), {kB},
       1, {kB}, 1},
  };
  for (const MarkerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case generated, so that its outbox and marker cannot be loaded into
    // this one.
    std::filesystem::remove_all(dir / "gen");
    put_root(c.root);
    auto outbox = make(outbox_file());
    {
      // The block lets go of the state before first_pass, whose steps work on the same state.
      auto state = outbox->lock_state();
      for (std::string_view id : c.queued) state->document.queue.push_back(health_item(std::string(id)));
      // A starting value other than zero shows that root drops are added to the outbox's own and
      // do not replace them: the grown-file case ends at 10 + 2 = 12.
      state->document.dropped_since_ack = 10;
      state->document.adopted_root = c.marker;
    }
    first_pass(*outbox);
    std::vector<std::string> expected_queue(c.queued.begin(), c.queued.end());
    // Taken items go behind those already queued, so the order is compared too.
    expected_queue.insert(expected_queue.end(), c.appended.begin(), c.appended.end());
    auto state = outbox->lock_state();
    EXPECT_EQ(ids_of(state->document.queue), expected_queue);
    EXPECT_EQ(state->document.dropped_since_ack, 10 + c.drops_added);
    ASSERT_TRUE(state->document.adopted_root);
    EXPECT_EQ(state->document.adopted_root->root_id, kRootId);
    EXPECT_THAT(state->document.adopted_root->item_ids, ElementsAreArray(c.marker_ids));
    EXPECT_EQ(state->document.adopted_root->counted, c.counted);
    ASSERT_TRUE(state->pending_root_removal);
    // The removal is tied to the change that brought the items in. The root file may go only after
    // that change is on disk, or a crash in between would lose them.
    EXPECT_EQ(state->pending_root_removal->change, state->change);
  }
}

TEST_F(TakeOver, ARootlessFileIsRewrittenWithItsIdBeforeItsItemsAreTakenAndThenDeleted) {
  // The file's 2 drops and the discarded upper-case item make 3. That sum must appear in the
  // rewritten file, the outbox and the marker alike.
  put_root(root_doc(std::nullopt, {kA, kUpper}, 2));
  auto outbox = make(outbox_file());
  first_pass(*outbox);
  // The root file can still be read here because deletion belongs to finish, which has not run
  // yet.
  const ob::OutboxDocument rewritten = disk(root_file());
  ASSERT_TRUE(rewritten.root_id);
  EXPECT_TRUE(ob::is_lower_uuid_v4(*rewritten.root_id));
  EXPECT_EQ(ids_of(rewritten.queue), std::vector<std::string>{std::string(kA)});
  EXPECT_EQ(rewritten.dropped_since_ack, 3u);
  {
    auto state = outbox->lock_state();
    EXPECT_EQ(ids_of(state->document.queue), std::vector<std::string>{std::string(kA)});
    EXPECT_EQ(state->document.dropped_since_ack, 3u);
    // The marker must carry the id that was written into the file. With any other id the next
    // start would take the file for a new one and count everything again.
    EXPECT_EQ(state->document.adopted_root, (ob::AdoptedRoot{*rewritten.root_id, {std::string(kA)}, 3}));
  }
  finish(*outbox);
  EXPECT_FALSE(std::filesystem::exists(root_file())) << "the file as rewritten is deleted";
  // The marker outlives the deletion on disk: this finish wrote it before the root file went, and
  // only a later write drops it.
  EXPECT_EQ(disk(outbox_file()).adopted_root, (ob::AdoptedRoot{*rewritten.root_id, {std::string(kA)}, 3}));
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_EQ(outbox->file_jobs(), 0u);
}

TEST_F(TakeOver, ARewriteThatFailsTakesNothing) {
  // A rootless file so close to the cap that its id no longer fits.
  ob::OutboxDocument doc = root_doc(std::nullopt, {kA}, 0);
  doc.other.insert_or_assign("pad", desktop_core::json::Value(std::string(16, 'p')));
  // Measures the document with a 16-character pad. Each further 'p' adds one byte to the JSON, so
  // a pad of 16 + (kFileCap - 10 - base) brings the whole to kFileCap - 10 bytes.
  const std::size_t base = ob::encode_outbox_document(doc)->size();
  doc.other.insert_or_assign("pad", desktop_core::json::Value(std::string(16 + ob::kFileCap - 10 - base, 'p')));
  // Checks the sum above. Ten bytes are left, while the 36 characters of a UUID alone need more,
  // so the file can be read but not rewritten with an id.
  ASSERT_EQ(ob::encode_outbox_document(doc)->size(), ob::kFileCap - 10);
  put_root(doc);
  auto outbox = make(outbox_file());
  first_pass(*outbox);
  EXPECT_THAT(lines(), ElementsAre(kNotNormalised));
  auto state = outbox->lock_state();
  // No item, marker or pending removal may remain: without an id in the file, a later start could
  // not tell that these items had already been taken.
  EXPECT_TRUE(state->document.queue.empty());
  EXPECT_FALSE(state->document.adopted_root);
  EXPECT_FALSE(state->pending_root_removal);
  EXPECT_FALSE(disk(root_file()).root_id) << "the file stays as it was";
}

TEST_F(TakeOver, ARootWriteBeforeTheRewriteWaitsForTheNextStart) {
  put_root(root_doc(std::nullopt, {kA}, 0));
  auto hooked = std::make_shared<HookedReader>();
  hooked->at = 2;  // the outbox file, then the take-over's read; the rewrite reads again under the lock
  // The write goes through disk(), which does not use this reader, so it does not raise the read
  // count. The take-over is left with the old bytes, and the rewrite's second read finds a
  // different file and gives up.
  hooked->after = [this] {
    root_write(kB);
  };
  auto p = parts(outbox_file());
  // Replaces the reader before the outbox is created, so that the load of the outbox file counts
  // as read 1.
  p.reader = hooked;
  auto outbox = ob::Outbox::create(std::move(p));
  first_pass(*outbox);
  EXPECT_THAT(lines(), ElementsAre(kNotNormalised));
  EXPECT_TRUE(outbox->lock_state()->document.queue.empty());
  const ob::OutboxDocument kept = disk(root_file());
  EXPECT_FALSE(kept.root_id) << "not rewritten over the new item";
  EXPECT_EQ(ids_of(kept.queue), (std::vector<std::string>{std::string(kA), std::string(kB)}));
}

TEST_F(TakeOver, ARootWriteAfterTheTakeOverIsKeptAndTheNextStartTakesItAlone) {
  put_root(root_doc(kRootId, {kA}, 1));
  auto outbox = make(outbox_file());
  first_pass(*outbox);
  root_write(kB);  // lands between the take-over and the deletion
  finish(*outbox);
  EXPECT_THAT(lines(), ElementsAre("WARN desktop_core::analytics::outbox: analytics outbox: the root file was not "
                                   "deleted; the next start takes only what is new in it"));
  ASSERT_TRUE(std::filesystem::exists(root_file()));
  // The marker on disk lists kA alone, although the root file now has kB as well. That difference
  // is what lets the next start tell the two apart.
  EXPECT_EQ(disk(outbox_file()).adopted_root, (ob::AdoptedRoot{std::string(kRootId), {std::string(kA)}, 1}));

  // The next start: a new outbox over the same files.
  auto next = make(outbox_file());
  ob::OwnerContext fresh;
  // A real restart keeps nothing in memory. Only the two files may tell the new outbox what was
  // already taken.
  context = std::move(fresh);
  first_pass(*next);
  {
    auto state = next->lock_state();
    // kA comes from the outbox file and kB from the root file. The root file's single drop equals
    // the marker's count, so 1 - 1 = 0 drops are added.
    EXPECT_EQ(ids_of(state->document.queue), (std::vector<std::string>{std::string(kA), std::string(kB)}));
    EXPECT_EQ(state->document.dropped_since_ack, 1u) << "the old drop is not counted twice";
  }
  finish(*next);
  EXPECT_FALSE(std::filesystem::exists(root_file()));
  // The first finish deletes the root file, and this second one writes the outbox without the
  // marker, which is of no use once the file is gone.
  finish(*next);
  EXPECT_FALSE(disk(outbox_file()).adopted_root);
}

TEST_F(TakeOver, TheStepWaitsForTheFileAndRunsOnce) {
  put_root(root_doc(kRootId, {kA}, 0));
  auto outbox = make(outbox_file());
  std::optional<ob::OwnerStartInput> input = ob::OwnerStartInput{root_file(), {}};
  run(ob::take_over_root(*outbox, context, input));
  EXPECT_TRUE(input) << "the file is not read yet";

  // Makes a single read fail with an I/O error; the load after it succeeds.
  reader->failures.push_back(desktop_core::util::io::IoError::from_errno(EIO));
  run(ob::load_outbox_file(*outbox, context));
  ASSERT_EQ(outbox->lock_state()->file_state, ob::FileState::unreadable);
  run(ob::take_over_root(*outbox, context, input));
  // An unreadable outbox file keeps the input for a later try. Taking items over without knowing
  // the marker in that file could queue them twice.
  EXPECT_TRUE(input) << "still unreadable";

  run(ob::load_outbox_file(*outbox, context));
  run(ob::take_over_root(*outbox, context, input));
  EXPECT_FALSE(input);
  EXPECT_EQ(outbox->lock_state()->document.queue.size(), 1u);

  // The root outbox takes nothing over and drops its input.
  auto root = make(root_file(), true);
  input = ob::OwnerStartInput{root_file(), {}};
  run(ob::take_over_root(*root, context, input));
  EXPECT_FALSE(input);
  EXPECT_TRUE(root->lock_state()->document.queue.empty());
}

TEST_F(TakeOver, ACorruptRootFileIsLeftInPlace) {
  // Valid JSON, but an array and not an object, so it does not decode as an outbox document.
  put_file(root_file(), "[1]");
  auto outbox = make(outbox_file());
  first_pass(*outbox);
  EXPECT_THAT(lines(), ElementsAre("WARN desktop_core::analytics::outbox: analytics outbox: the root file is "
                                   "corrupt; it is left in place"));
  EXPECT_EQ(file_text(root_file()), "[1]");
  // With no removal pending, a later finish has no reason to delete the file.
  EXPECT_FALSE(outbox->lock_state()->pending_root_removal);
}

}  // namespace
}  // namespace outbox_test

// The outbox document: what a read makes of a file's bytes (one table), the written form with its member order,
// the merge of a read document with the queue in memory, and the writes with the size cap and its shrink order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "tests/core/analytics/outbox/outbox_fixture.hpp"

namespace outbox_test {
namespace {

using Kind = ob::ReadOutcome::Kind;
namespace af = desktop_core::store::atomic_file;
namespace io = desktop_core::util::io;

// These ids are version 4 UUIDs in lower case. The read table shows that the form matters: a
// marker with an upper-case id, or with a version 1 item id, is not taken over.
constexpr std::string_view kItemId = "9b2f7c1e-4a5d-4e8f-b6a3-1c2d3e4f5a6b";
constexpr std::string_view kRootId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr std::string_view kMigration = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Written by the record's own serializer, so the entries built from it have the same bytes as the
// writer's output and can be compared with it directly.
std::string event_text(std::string_view event_id = kEventId) {
  std::string text;
  desktop_core::json::StringSink sink(text);
  EXPECT_TRUE(worker_error(event_id).serialize(sink));
  return text;
}

std::string health_entry(std::string_view id = kItemId) {
  return R"({"id":")" + std::string(id) + R"(","kind":"desktop","event":)" + event_text() + "}";
}

// The timestamp is pasted in as JSON text, not as a number, so that a caller controls its form:
// `2.0`, `-3e0`, or a quoted string.
std::string funnel_entry(std::string_view timestamp) {
  return R"({"id":"f1","type":"meet_joined","device_id":"d","timestamp":)" + std::string(timestamp) +
         R"(,"app_version":"3.0.2"})";
}

// `rest` goes in right before the closing brace, so it must begin with a comma when it is given.
// Without it the text has the exact shape the writer produces, which the timestamp test uses.
std::string with_queue(const std::string& entries, const std::string& rest = "") {
  return R"({"queue":[)" + entries + R"(],"dropped_since_ack":0)" + rest + "}";
}

// The same id is repeated n times. The limit of 200 therefore applies to the length of the list,
// and repeats are kept: the row with 200 reads back 200. For n = 0 the result is `[]`.
std::string event_ids(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + "\"" + std::string(kEventId) + "\"";
  return out + "]";
}

// A JSON object text of exactly `size` bytes.
std::string object_of_size(std::size_t size) {
  // The head is 19 bytes and the closing quote and brace are 2, so the filler is `size` minus 21.
  // A size below 21 would wrap around in the unsigned subtraction.
  const std::string head = R"({"queue":[],"pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// One row of the read table. The defaults expect no skipped entry and check nothing further, so a
// row only names what is special about it.
struct ReadCase {
  std::string name;
  std::optional<std::string> bytes;  // none: no file
  Kind kind;
  std::uint64_t skipped = 0;
  std::function<void(const ob::OutboxDocument&)> check = [](const ob::OutboxDocument&) {};
};

std::vector<ReadCase> read_cases() {
  using D = const ob::OutboxDocument&;
  // Reads the stamp of the first queued entry and throws if there is none or if it is not a funnel
  // item, which fails the test. Whole numbers become integers: 2.0 gives unsigned 2, and -3e0
  // gives signed -3. 1.5 stays a float, and so does 2^64, which is one more than the largest
  // unsigned value.
  const auto timestamp = [](D d) { return std::get<ob::FunnelItem>(d.queue.at(0).form()).timestamp; };
  // Damage is contained at its own level. Only a file that is too big, not JSON, not UTF-8 or not
  // an object is corrupt as a whole. A bad queue entry is skipped and counted, and a bad marker is
  // left out. The drop counter reads 0 for 2.5, -3 or text, takes 7.0 as 7, and is cut to
  // kMaxDropped for 2^53 and 1e300.
  return {
      {"no file", std::nullopt, Kind::absent},
      {"an array", "[]", Kind::corrupt},
      {"null", "null", Kind::corrupt},
      {"not JSON", "{\"queue\":", Kind::corrupt},
      {"not UTF-8", "{\"note\":\"\xff\"}", Kind::corrupt},
      {"1 MiB exactly", object_of_size(1048576), Kind::document, 0,
       [](D d) { EXPECT_EQ(d.other.find("pad")->if_string()->size(), 1048576u - 21); }},
      {"one byte over 1 MiB", object_of_size(1048577), Kind::corrupt},
      {"an empty object", "{}", Kind::document},
      {"a queue that is not an array", R"({"queue":{"a":1}})", Kind::document, 0,
       [](D d) { EXPECT_TRUE(d.queue.empty() && d.other.empty()); }},
      {"a health entry", with_queue(health_entry()), Kind::document, 0,
       [](D d) { EXPECT_EQ(d.queue.at(0), health_item(std::string(kItemId))); }},
      {"kind electron", with_queue(R"({"id":"x","kind":"electron","event":)" + event_text() + "}," + health_entry()),
       Kind::document, 1, [](D d) { EXPECT_EQ(d.queue.size(), 1u); }},
      {"a 1025-byte event",
       [] {
         // The filler goes in before the event's closing brace. `,"pad":"` and the closing quote
         // are 9 bytes, so 1025 less the event's size less 9 makes the total exact. The check
         // after it guards this sum.
         std::string event = event_text();
         event.insert(event.size() - 1, R"(,"pad":")" + std::string(1025 - event.size() - 9, 'p') + "\"");
         EXPECT_EQ(event.size(), 1025u);
         return with_queue(R"({"id":"x","kind":"desktop","event":)" + event + "}");
       }(),
       Kind::document, 1},
      {"an event the contract refuses", with_queue(R"({"id":"x","kind":"desktop","event":{"type":"app_start"}})"),
       Kind::document, 1},
      {"entries without an id, or not objects", with_queue(R"({"kind":"desktop"},7,"x",{"id":5,"type":"t"})"),
       Kind::document, 4},
      {"funnel timestamp 2.0", with_queue(funnel_entry("2.0")), Kind::document, 0,
       [=](D d) { EXPECT_EQ(timestamp(d), ob::FunnelTimestamp(std::uint64_t{2})); }},
      {"funnel timestamp 1.5", with_queue(funnel_entry("1.5")), Kind::document, 0,
       [=](D d) { EXPECT_EQ(timestamp(d), ob::FunnelTimestamp(1.5)); }},
      {"funnel timestamp -3.0", with_queue(funnel_entry("-3e0")), Kind::document, 0,
       [=](D d) { EXPECT_EQ(timestamp(d), ob::FunnelTimestamp(std::int64_t{-3})); }},
      {"funnel timestamp 2^64", with_queue(funnel_entry("18446744073709551616")), Kind::document, 0,
       [=](D d) { EXPECT_EQ(timestamp(d), ob::FunnelTimestamp(18446744073709551616.0)); }},
      {"funnel timestamp as text", with_queue(funnel_entry("\"7\"")), Kind::document, 1},
      {"a funnel entry without app_version", with_queue(R"({"id":"f","type":"t","device_id":"d","timestamp":1})"),
       Kind::document, 1},
      {"dropped_since_ack 2.5", R"({"dropped_since_ack":2.5})", Kind::document, 0,
       [](D d) { EXPECT_EQ(d.dropped_since_ack, 0u); }},
      {"dropped_since_ack -3", R"({"dropped_since_ack":-3})", Kind::document, 0,
       [](D d) { EXPECT_EQ(d.dropped_since_ack, 0u); }},
      {"dropped_since_ack \"7\"", R"({"dropped_since_ack":"7"})", Kind::document, 0,
       [](D d) { EXPECT_EQ(d.dropped_since_ack, 0u); }},
      {"dropped_since_ack 1e300", R"({"dropped_since_ack":1e300})", Kind::document, 0,
       [](D d) { EXPECT_EQ(d.dropped_since_ack, ob::kMaxDropped); }},
      {"dropped_since_ack 7.0", R"({"dropped_since_ack":7.0})", Kind::document, 0,
       [](D d) { EXPECT_EQ(d.dropped_since_ack, 7u); }},
      {"dropped_since_ack 2^53", R"({"dropped_since_ack":9007199254740992})", Kind::document, 0,
       [](D d) { EXPECT_EQ(d.dropped_since_ack, ob::kMaxDropped); }},
      {"reportedMigration with 200 eventIds",
       R"({"reportedMigration":{"migrationId":")" + std::string(kMigration) + R"(","eventIds":)" + event_ids(200) +
           R"(,"reportsAdopted":true,"more":1}})",
       Kind::document, 0,
       [](D d) {
         // Stops here when the marker is missing, since the lines below dereference it. The extra
         // member `more` inside the marker does not make it invalid.
         ASSERT_TRUE(d.reported_migration);
         EXPECT_EQ(d.reported_migration->event_ids.size(), 200u);
         EXPECT_TRUE(d.reported_migration->reports_adopted);
         EXPECT_TRUE(d.other.empty()) << "an invalid or valid marker is never another member";
       }},
      {"reportedMigration with 201 eventIds",
       R"({"reportedMigration":{"migrationId":")" + std::string(kMigration) + R"(","eventIds":)" + event_ids(201) +
           R"(,"reportsAdopted":true}})",
       Kind::document, 0, [](D d) { EXPECT_FALSE(d.reported_migration || !d.other.empty()); }},
      {"reportsAdopted \"true\"",
       R"({"reportedMigration":{"migrationId":")" + std::string(kMigration) +
           R"(","eventIds":[],"reportsAdopted":"true"}})",
       Kind::document, 0, [](D d) { EXPECT_FALSE(d.reported_migration); }},
      {"a migrationId in upper case",
       R"({"reportedMigration":{"migrationId":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","eventIds":[],)"
       R"("reportsAdopted":false}})",
       Kind::document, 0, [](D d) { EXPECT_FALSE(d.reported_migration); }},
      {"adoptedRoot",
       R"({"adoptedRoot":{"rootId":")" + std::string(kRootId) + R"(","itemIds":[")" + std::string(kItemId) +
           R"("],"counted":3.0}})",
       Kind::document, 0,
       [](D d) {
         // `counted` is written 3.0 in the file and read as the integer 3, the same leniency as
         // for the drop counter.
         EXPECT_EQ(d.adopted_root, (ob::AdoptedRoot{std::string(kRootId), {std::string(kItemId)}, 3}));
       }},
      {"adoptedRoot with a version 1 item id",
       R"({"adoptedRoot":{"rootId":")" + std::string(kRootId) +
           R"(","itemIds":["3f2504e0-4f89-11d3-9a0c-0305e82c3301"],"counted":0}})",
       Kind::document, 0, [](D d) { EXPECT_FALSE(d.adopted_root); }},
      {"other members by key, inside them too, the last of two kept",
       R"({"note":{"b":1,"a":[{"d":1,"c":2}]},"queue":[],"dup":1,"dup":2})", Kind::document, 0,
       [](D d) {
         // The expected text already has its keys in order at each level: dup before note, a
         // before b, and c before d inside the array. Of the two dup members the later value, 2,
         // is kept, and `queue` is not among the others.
         EXPECT_EQ(d.other, *desktop_core::json::parse(R"({"dup":2,"note":{"a":[{"c":2,"d":1}],"b":1}})")->if_object());
       }},
      {"an event with its members in another order",
       with_queue(R"({"event":{"code":"crash_loop","cohort":5,"arch":"x64","platform":"win32","shell":"zelmo",)"
                  R"("app_version":"3.0.2","timestamp":1700000000000,"device_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                  R"("event_id":"476beec6-86ad-8f82-b299-e92c0929b18d","type":"worker_error"},"kind":"desktop",)"
                  R"("id":"9b2f7c1e-4a5d-4e8f-b6a3-1c2d3e4f5a6b"})"),
       Kind::document, 0, [](D d) { EXPECT_EQ(d.queue.at(0), health_item(std::string(kItemId))); }},
      {"rootId", R"({"rootId":")" + std::string(kRootId) + "\"}", Kind::document, 0,
       [](D d) { EXPECT_EQ(d.root_id, std::string(kRootId)); }},
      {"rootId in upper case", R"({"rootId":"3F2504E0-4F89-41D3-9A0C-0305E82C3301"})", Kind::document, 0,
       [](D d) { EXPECT_FALSE(d.root_id); }},
  };
}

TEST(OutboxDocumentRead, EachFileReadsAsItsRowSays) {
  for (const ReadCase& row : read_cases()) {
    SCOPED_TRACE(row.name);
    // A new directory for each row, so that the row without bytes really finds no file.
    vq_test::TempDir dir;
    const auto path = dir / "analytics-outbox.json";
    if (row.bytes) put_file(path, *row.bytes);
    const ob::ReadOutcome read = ob::read_outbox_document(path);
    EXPECT_EQ(read.kind, row.kind);
    EXPECT_EQ(read.skipped, row.skipped);
    // Runs for the rows that are absent or corrupt as well, where the default check looks at
    // nothing.
    row.check(read.document);
  }
}

// The distinction is between a file that could not be looked at this time and one whose content
// cannot be used. Lack of permission and a busy file are unreadable, while a file that changed
// during the read counts as corrupt.
TEST(OutboxDocumentRead, AFileThatCannotBeReadIsUnreadableAndARefusedReadCorrupt) {
  vq_test::TempDir dir;
  const auto path = dir / "analytics-outbox.json";
  put_file(path, with_queue(health_entry()));
  ScriptedReader reader;
  // The failures are used up one per read, in this order, so the fourth read gets through to the
  // real file and finds a good document.
  reader.failures = {io::IoError(io::ErrorKind::PermissionDenied), io::IoError::from_errno(EBUSY),
                     af::state_file_io_error(af::StateFileError::ChangedWhileRead)};
  EXPECT_EQ(ob::read_outbox_document(path, reader).kind, Kind::unreadable);
  EXPECT_EQ(ob::read_outbox_document(path, reader).kind, Kind::unreadable);
  EXPECT_EQ(ob::read_outbox_document(path, reader).kind, Kind::corrupt) << "changed while read";
  EXPECT_EQ(ob::read_outbox_document(path, reader).kind, Kind::document);

  // This uses the default reader, so the refusal comes from the real file system and not from the
  // script.
  std::filesystem::create_directory(dir / "a-directory");
  EXPECT_EQ(ob::read_outbox_document(dir / "a-directory").kind, Kind::corrupt) << "not a regular file";
}

// Sets each kind of member, so that the test of the written form misses none. The other members
// are pushed in byte order, in which capital Z comes before small a. A read returns them in that
// order, and the round trip is compared with this document.
ob::OutboxDocument full_document() {
  ob::OutboxDocument d;
  d.queue.push_back(health_item(std::string(kItemId)));
  d.queue.push_back(ob::QueuedItem(ob::FunnelItem{1.5, "f1", "meet_joined", "d", "3.0.2"}));
  d.dropped_since_ack = 3;
  d.reported_migration = ob::ReportedMigration{std::string(kMigration), {std::string(kEventId)}, true};
  d.adopted_root = ob::AdoptedRoot{std::string(kRootId), {std::string(kItemId)}, 2};
  d.root_id = std::string(kRootId);
  d.other.push_back("Zed", desktop_core::json::Value(true));
  d.other.push_back("aardvark", desktop_core::json::Value(nullptr));
  d.other.push_back("note", desktop_core::json::Object({{"a", 1}}));
  return d;
}

TEST(OutboxDocumentWrite, TheKnownMembersComeFirstAndTheOthersByKey) {
  const ob::OutboxDocument d = full_document();
  const auto text = ob::encode_outbox_document(d);
  ASSERT_TRUE(text);
  // The queue and the counter lead, then the two markers and rootId, and only then the other
  // members. "Zed" therefore stands after rootId although it would sort before it.
  EXPECT_EQ(*text, R"({"queue":[{"id":"9b2f7c1e-4a5d-4e8f-b6a3-1c2d3e4f5a6b","kind":"desktop","event":)" + event_text() +
                       R"(},{"id":"f1","type":"meet_joined","device_id":"d","timestamp":1.5,"app_version":"3.0.2"}],)"
                       R"("dropped_since_ack":3,)"
                       R"("reportedMigration":{"migrationId":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
                       R"("eventIds":["476beec6-86ad-8f82-b299-e92c0929b18d"],"reportsAdopted":true},)"
                       R"("adoptedRoot":{"rootId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
                       R"("itemIds":["9b2f7c1e-4a5d-4e8f-b6a3-1c2d3e4f5a6b"],"counted":2},)"
                       R"("rootId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","Zed":true,"aardvark":null,"note":{"a":1}})");
  const ob::ReadOutcome again = ob::parse_outbox_document(*text);
  ASSERT_EQ(again.kind, Kind::document);
  EXPECT_EQ(again.document, d) << "what is written reads back the same";

  // The queue and the counter are written even when empty and zero, while absent markers leave no
  // member behind, not even a null.
  EXPECT_EQ(*ob::encode_outbox_document(ob::OutboxDocument{}), R"({"queue":[],"dropped_since_ack":0})");
}

TEST(OutboxDocumentWrite, AWholeFloatTimestampIsReadAndWrittenAsAnInteger) {
  const auto read = ob::parse_outbox_document(with_queue(funnel_entry("2.0") + "," + funnel_entry("1.5")));
  // The first stamp loses its ".0", so writing such a file back changes its bytes but not the
  // value. 1.5 keeps its form.
  EXPECT_EQ(*ob::encode_outbox_document(read.document), with_queue(funnel_entry("2") + "," + funnel_entry("1.5")));
}

TEST(OutboxDocumentWrite, TheWriteRefusesATextThatDoesNotSerialiseOrPassesOneMebibyte) {
  vq_test::TempDir dir;
  const auto path = dir / "gen" / "analytics-outbox.json";
  ob::OutboxDocument bad;
  // The device id is a single byte that is not UTF-8, which cannot be written as JSON text.
  bad.queue.push_back(ob::QueuedItem(ob::FunnelItem{std::uint64_t{1}, "f", "meet_joined", "\xff", "3.0.2"}));
  auto refused = ob::write_outbox_document(path, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, ob::WriteError::not_serialised);
  EXPECT_EQ(refused.error().display(), "outbox document did not serialise");
  // The text is built before anything on disk is touched, so a refusal does not even leave the new
  // directory behind.
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));

  ob::OutboxDocument fits;
  // The size of the bare document is measured rather than written as a number. It is 34 bytes
  // here, so the filler comes to 1048576 - 34 - 9 = 1048533 characters.
  const std::string empty = *ob::encode_outbox_document(fits);
  // ,"pad":"..." brings it to the cap exactly.
  fits.other.push_back("pad", desktop_core::json::Value(std::string(1048576 - empty.size() - 9, 'x')));
  auto written = ob::write_outbox_document(path, fits);
  ASSERT_TRUE(written) << "the parent is made";
  EXPECT_EQ(std::filesystem::file_size(path), 1048576u);

  // One more character makes 1048577 bytes. The cap itself is allowed, and the first byte over it
  // is refused before the file is replaced.
  fits.other.find("pad")->if_string()->push_back('x');
  auto over = ob::write_outbox_document(path, fits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().error, ob::WriteError::over_cap);
  EXPECT_EQ(std::filesystem::file_size(path), 1048576u) << "the file stays as it was";

  // A regular file stands where the parent directory should be, so the write fails in the file
  // system. That is a different error from the two refusals above, and it carries the io error
  // with it.
  put_file(dir / "a-file", "x");
  auto failed = ob::write_outbox_document(dir / "a-file" / "analytics-outbox.json", ob::OutboxDocument{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error, ob::WriteError::failed);
  EXPECT_TRUE(failed.error().io);
}

TEST(OutboxDocumentWrite, OverTheCapTheCopyShrinksInItsOrder) {
  vq_test::TempDir dir;
  const auto path = dir / "analytics-outbox.json";
  ob::OutboxDocument d;
  // Two parts are each too big alone: this note with 1100000 characters, and the adoption marker
  // with 28000 ids of 39 bytes each, quotes and comma included, together 1092000. Dropping the
  // queue items cannot be enough, so the shrinking has to go through all its steps.
  d.other.push_back("note", desktop_core::json::Value(std::string(1100000, 'n')));
  d.queue.push_back(funnel_item("f-old"));
  d.queue.push_back(health_item("h-reported", kEventId));
  // The marker names an event that is not in the queue, so dropping the items does not take it
  // along. It has to be removed as a step of its own, unlike in the second document below.
  d.reported_migration = ob::ReportedMigration{std::string(kMigration), {"00000000-0000-0000-0000-000000000000"}, false};
  // An adoption marker that alone passes the cap.
  d.adopted_root = ob::AdoptedRoot{std::string(kRootId), std::vector<std::string>(28000, std::string(kItemId)), 0};

  const ob::WriteOutcome outcome = ob::write_with_cap_fallback(path, d);
  EXPECT_EQ(outcome, (ob::WriteOutcome{{"f-old", "h-reported"}, true, true, true, true}));
  // Only the bare document is left. The two items given up are added to the drop counter, so the
  // loss is still reported.
  EXPECT_EQ(file_text(path), R"({"queue":[],"dropped_since_ack":2})");

  // An item of the reported migration takes the marker with it, without the marker's flag.
  ob::OutboxDocument e;
  e.queue.push_back(health_item("h-reported", kEventId));
  // The oversized item stands second. Items are given up from the front until the text fits, so
  // "h-reported" goes first although it is small, then "big", and "kept" survives.
  e.queue.push_back(ob::QueuedItem(ob::FunnelItem{std::uint64_t{1}, "big", "t", std::string(1048576, 'd'), "v"}));
  e.queue.push_back(funnel_item("kept"));
  e.reported_migration = ob::ReportedMigration{std::string(kMigration), {std::string(kEventId)}, false};
  // Only the first flag is set, as in the successful write above. The other three stay false even
  // though the reported marker is gone from the file, because it left together with its event.
  EXPECT_EQ(ob::write_with_cap_fallback(path, e), (ob::WriteOutcome{{"h-reported", "big"}, true, false, false, false}));
  const ob::ReadOutcome read = ob::read_outbox_document(path);
  EXPECT_EQ(ids_of(read.document.queue), std::vector<std::string>{"kept"});
  EXPECT_FALSE(read.document.reported_migration);
  EXPECT_EQ(read.document.dropped_since_ack, 2u);

  put_file(dir / "a-file", "x");
  ob::OutboxDocument small;
  small.queue.push_back(funnel_item("f"));
  // The document is far below the cap, and the write fails because its parent is a file. The
  // outcome stays at its defaults and names no dropped id, since shrinking could not cure such a
  // failure.
  EXPECT_EQ(ob::write_with_cap_fallback(dir / "a-file" / "x.json", small), ob::WriteOutcome{})
      << "another failure shrinks nothing";
}

// Both sides have an item "b", with different event types to tell them apart. The result is the
// file's "a" and "b" followed by memory's "c", so the older events keep their place at the front.
TEST(OutboxDocumentMerge, TheFileComesFirstInMemoryItemsFollowOnceAndTheCountersAdd) {
  ob::OutboxDocument memory;
  memory.queue.push_back(funnel_item("b", "demo_started"));
  memory.queue.push_back(funnel_item("c"));
  memory.dropped_since_ack = 2;
  memory.root_id = std::string(kRootId);
  memory.other.push_back("old", desktop_core::json::Value(1));
  ob::OutboxDocument read;
  read.queue.push_back(funnel_item("a"));
  read.queue.push_back(funnel_item("b"));
  read.dropped_since_ack = 3;
  read.other.push_back("note", desktop_core::json::Value(1));

  ob::DroppedNames dropped;
  EXPECT_TRUE(ob::merge_loaded_document(memory, read, 1, dropped));
  EXPECT_EQ(ids_of(memory.queue), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(memory.queue[1].event_type(), "meet_joined") << "the file's item of an id stays";
  // 2 from memory, 3 from the file and 1 for the entry skipped in the read. Memory's second copy
  // of "b" is not counted as a drop, or this would be 7.
  EXPECT_EQ(memory.dropped_since_ack, 6u);
  EXPECT_FALSE(memory.root_id) << "the read document's markers and members replace memory's";
  EXPECT_EQ(memory.other, read.other);
  EXPECT_TRUE(dropped.empty());

  ob::OutboxDocument clean;
  // The return value says whether the merged document differs from what the file holds, and so
  // whether there is something to write.
  EXPECT_FALSE(ob::merge_loaded_document(clean, read, 0, dropped)) << "nothing in memory: the file as it is";
  ob::OutboxDocument skipped;
  // The skipped entry raises the counter from 3 to 4, so the file no longer matches even though
  // memory was empty.
  EXPECT_TRUE(ob::merge_loaded_document(skipped, read, 1, dropped)) << "a skipped entry is a change";
  ob::OutboxDocument counted;
  counted.dropped_since_ack = 1;
  // A drop counted in memory is enough on its own, without any queued item: the sum becomes 4 and
  // the file still says 3.
  EXPECT_TRUE(ob::merge_loaded_document(counted, read, 0, dropped));
}

}  // namespace
}  // namespace outbox_test

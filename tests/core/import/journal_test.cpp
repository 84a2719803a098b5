// The import journal: the strict reader, the writer's bytes and key orders, the consistency rules, the ten
// transitions, the generation roles and the worst-case size.

#include "core/import/journal/journal.hpp"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "tests/core/import/journal_fixtures.hpp"
#include "tests/support/case_names.hpp"

namespace {

using namespace import_test;
namespace json = desktop_core::json;
using desktop_core::import::package::AnalyticsFileKind;
using desktop_core::import::txn::rollback::RollbackBy;
using jr::Journal;
using jr::Platform;
using jr::TxnState;

// A full committed win32 journal of migration 1, as the writer writes it.
const std::string kFull =
    R"({"schema":"velquarin.import-journal/v1","migrationId":"5b0c1d2e-3f40-4a51-8b62-738490000001",)"
    R"("state":"committed","platform":"win32",)"
    R"("committed":{"generation":"0000000a-aaaa-4bbb-8ccc-00000000000a","files":[)"
    R"({"name":"analytics-outbox.json","bytes":812},{"name":"analytics-buffer.json.lease","bytes":0}]},)"
    R"("pending":null,"abandoned":["0000000b-aaaa-4bbb-8ccc-00000000000b"],"rollback":null,)"
    R"("bridge":{"exePath":"C:\\Old\\Velquarin.exe","version":"2.14.3"},)"
    R"("source":{"installDir":"C:\\Old","installScope":"user","uninstallerPath":null},)"
    R"("receipt":{"priorZelmo":{"present":true,"dir":"C:\\New","version":null},)"
    R"("attempt":{"dir":"C:\\New","version":"3.0.2","installerExit":0}},)"
    R"("createdAt":1700000000000,"updatedAt":1700000000500})";

// Parses a fresh copy on each call, so a test may change its document freely. as_read keeps the
// members in the order of kFull, so the text written back differs only where the row changed it.
json::Value full_document() { return *json::parse(kFull, {.order = json::MemberOrder::as_read}); }

std::string text_of(const json::Value& document) { return *json::to_compact(document); }

// Answers a reference into the document, not a copy, so changes through it reach the text. The key
// must be there and hold an object; a missing key or a null would be dereferenced.
json::Object& member(json::Value& document, std::string_view key) { return *document.find(key)->if_object(); }

Journal full_journal() { return *Journal::from_json(kFull, migration(1), Platform::win32); }

TEST(JournalWriter, WritesEveryKeyInItsOrderAndReadsBackTheSame) {
  const Journal journal = full_journal();
  // Compares bytes, so key order, nulls written out and the absence of spaces are all part of the
  // check.
  EXPECT_EQ(journal.to_json(), kFull);
  EXPECT_EQ(journal.committed->files[1].name, AnalyticsFileKind::buffer_lease);
  EXPECT_EQ(journal.source->install_scope, jr::InstallScope::user);
  EXPECT_EQ(journal.receipt->attempt->installer_exit, 0);

  Journal rolling = journal_in(TxnState::rolling_back);
  // A rolling-back journal may still hold a pending attempt. Its prior state committed needs the
  // committed record that journal_in gives a journal in this state.
  rolling.pending = jr::PendingRecord{generation(12), {}, TxnState::committed};
  EXPECT_EQ(rolling.to_json(),
            R"({"schema":"velquarin.import-journal/v1","migrationId":"5b0c1d2e-3f40-4a51-8b62-738490000001",)"
            R"("state":"rolling-back","platform":"win32",)"
            R"("committed":{"generation":"0000000a-aaaa-4bbb-8ccc-00000000000a","files":[]},)"
            R"("pending":{"generation":"0000000c-aaaa-4bbb-8ccc-00000000000c","files":[],"priorState":"committed"},)"
            R"("abandoned":[],"rollback":{"by":"bridge","awaitsBridgeUninstall":false,"dataRemoved":false},)"
            R"("bridge":null,"source":null,"receipt":null,"createdAt":1700000000000,"updatedAt":1700000000500})");
  EXPECT_EQ(Journal::from_json(*rolling.to_json(), migration(1), Platform::win32), rolling);
}

// The writer encodes what it is given; only the journal writer and the transitions refuse an inconsistent one.
TEST(JournalWriter, EncodesAnInconsistentJournal) {
  Journal journal = journal_in(TxnState::reserved);
  journal.committed = jr::CommittedRecord{generation(10), {}};
  ASSERT_FALSE(journal.is_consistent());
  EXPECT_TRUE(journal.to_json().has_value());
}

// One row for the reader. change works on the parsed value and edit on the text made from it, in
// that order; either may be null. platform is the running platform given to from_json, not the one
// written in the document, which a row sets with change.
struct ReadCase {
  std::string name;
  std::function<void(json::Value&)> change;
  bool accepted;
  Platform platform = Platform::win32;
  // The text after the change, edited (for what a value cannot hold, such as a repeated key).
  std::function<std::string(std::string)> edit = nullptr;
};

// gtest finds this by argument-dependent lookup and prints the row's name on a failure, instead of
// the bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class JournalReader : public testing::TestWithParam<ReadCase> {};

TEST_P(JournalReader, TakesOrRefusesTheWholeDocument) {
  json::Value document = full_document();
  if (GetParam().change) GetParam().change(document);
  std::string text = text_of(document);
  if (GetParam().edit) text = GetParam().edit(text);
  // The document's own migration id is the one expected, so only the rows that say so are refused for it.
  const auto* id = document.find("migrationId");
  // For the version 7 row this is the changed id, so that row tests the id's form and not a
  // mismatch. An id that is missing, not a string or not parsable falls back to migration 1 below.
  const auto expected = id != nullptr && id->if_string() != nullptr ? jr::MigrationId::parse(*id->if_string())
                                                                     : std::nullopt;
  const auto read = Journal::from_json(text, expected.value_or(migration(1)), GetParam().platform);
  EXPECT_EQ(read.has_value(), GetParam().accepted) << text;
}

void set(json::Value& document, std::string_view key, json::Value value) {
  document.if_object()->insert_or_assign(std::string(key), std::move(value));
}

json::Object& attempt(json::Value& document) {
  return *member(document, "receipt").find("attempt")->if_object();
}

// Appends after the two files of kFull, analytics-outbox.json and analytics-buffer.json.lease.
// analytics-buffer.json is thus a new kind on the first call and a repeat on the second.
void add_file(json::Value& document, std::string_view name, json::Value bytes) {
  json::Object file;
  file.push_back("name", json::Value(name));
  file.push_back("bytes", std::move(bytes));
  member(document, "committed").find("files")->if_array()->emplace_back(std::move(file));
}

// Rows at a limit come in pairs, the last value taken and the first refused: 2^53 - 1 and 2^53 for
// times, 4294967295 and 4294967296 or -2147483648 and -2147483649 for the installer's exit,
// 67108864 (64 MiB) and one more for a file. 5.0 is taken as the whole number 5, while 5.5 is
// refused. A missing abandoned is refused even though an empty array is taken, and an unknown key
// is ignored while an unknown value, such as another scope, refuses the whole document.
INSTANTIATE_TEST_SUITE_P(
    Table, JournalReader,
    testing::Values(
        ReadCase{"full", nullptr, true},
        ReadCase{"extra top-level key", [](json::Value& d) { set(d, "note", json::Value("kept?")); }, true},
        ReadCase{"abandoned missing", [](json::Value& d) { d.if_object()->erase("abandoned"); }, false},
        ReadCase{"abandoned null", [](json::Value& d) { set(d, "abandoned", json::Value()); }, false},
        ReadCase{"abandoned empty", [](json::Value& d) { set(d, "abandoned", json::Value(json::Array{})); }, true},
        ReadCase{"migration id version 7",
                 [](json::Value& d) { set(d, "migrationId", json::Value("5b0c1d2e-3f40-7a51-8b62-738490000001")); },
                 true},
        ReadCase{"generation id version 7",
                 [](json::Value& d) {
                   // The third group starts with 7 here instead of 4. A generation id must be
                   // version 4, while the row above shows that a migration id may be version 7.
                   member(d, "committed").insert_or_assign("generation",
                                                           json::Value("0000000a-aaaa-7bbb-8ccc-00000000000a"));
                 },
                 false},
        ReadCase{"createdAt 5.0", [](json::Value& d) { set(d, "createdAt", json::Value(5.0)); }, true},
        ReadCase{"createdAt 5.5", [](json::Value& d) { set(d, "createdAt", json::Value(5.5)); }, false},
        ReadCase{"createdAt -1", [](json::Value& d) { set(d, "createdAt", json::Value(-1)); }, false},
        ReadCase{"createdAt 2^53",
                 [](json::Value& d) { set(d, "createdAt", json::Value(std::uint64_t{9'007'199'254'740'992})); },
                 false},
        ReadCase{"updatedAt 2^53 - 1",
                 [](json::Value& d) { set(d, "updatedAt", json::Value(std::uint64_t{9'007'199'254'740'991})); },
                 true},
        ReadCase{"installerExit 4294967295",
                 [](json::Value& d) { attempt(d).insert_or_assign("installerExit", json::Value(4'294'967'295LL)); },
                 true},
        ReadCase{"installerExit -2147483648",
                 [](json::Value& d) { attempt(d).insert_or_assign("installerExit", json::Value(-2'147'483'648LL)); },
                 true},
        ReadCase{"installerExit 4294967296",
                 [](json::Value& d) { attempt(d).insert_or_assign("installerExit", json::Value(4'294'967'296LL)); },
                 false},
        ReadCase{"installerExit -2147483649",
                 [](json::Value& d) { attempt(d).insert_or_assign("installerExit", json::Value(-2'147'483'649LL)); },
                 false},
        ReadCase{"receipt in a darwin journal", [](json::Value& d) { set(d, "platform", json::Value("darwin")); },
                 false, Platform::darwin},
        ReadCase{"darwin without receipt",
                 [](json::Value& d) {
                   set(d, "platform", json::Value("darwin"));
                   set(d, "receipt", json::Value());
                 },
                 true, Platform::darwin},
        ReadCase{"another platform than the running one", nullptr, false, Platform::darwin},
        ReadCase{"committed with a pending record",
                 [](json::Value& d) {
                   // The record is well formed and its prior state fits the committed record, so
                   // the refusal comes from the state: committed may not have a pending attempt.
                   json::Object pending;
                   pending.push_back("generation", json::Value("0000000c-aaaa-4bbb-8ccc-00000000000c"));
                   pending.push_back("files", json::Value(json::Array{}));
                   pending.push_back("priorState", json::Value("committed"));
                   set(d, "pending", json::Value(std::move(pending)));
                 },
                 false},
        ReadCase{"prepared without a pending record",
                 [](json::Value& d) { set(d, "state", json::Value("prepared")); }, true},
        ReadCase{"a file kind twice",
                 [](json::Value& d) {
                   add_file(d, "analytics-buffer.json", json::Value(1));
                   // The two entries differ in bytes, so the repeat is judged by the name alone;
                   // equal entries are not needed for a refusal.
                   add_file(d, "analytics-buffer.json", json::Value(2));
                 },
                 false},
        ReadCase{"67108864 bytes", [](json::Value& d) { add_file(d, "analytics-buffer.json", json::Value(67'108'864)); },
                 true},
        ReadCase{"67108865 bytes", [](json::Value& d) { add_file(d, "analytics-buffer.json", json::Value(67'108'865)); },
                 false},
        ReadCase{"an unknown file name", [](json::Value& d) { add_file(d, "analytics.json", json::Value(1)); }, false},
        ReadCase{"awaiting the bridge's uninstall by zelmo",
                 [](json::Value& d) {
                   set(d, "state", json::Value("rolling-back"));
                   json::Object rollback;
                   // Waiting for the bridge's uninstall belongs to a rollback by the bridge.
                   // take_over_rollback keeps to this by clearing the flag when it puts zelmo in
                   // by.
                   rollback.push_back("by", json::Value("zelmo"));
                   rollback.push_back("awaitsBridgeUninstall", json::Value(true));
                   rollback.push_back("dataRemoved", json::Value(false));
                   set(d, "rollback", json::Value(std::move(rollback)));
                 },
                 false},
        ReadCase{"bridge version 2.7.1-beta.3",
                 [](json::Value& d) { member(d, "bridge").insert_or_assign("version", json::Value("2.7.1-beta.3")); },
                 true},
        ReadCase{"bridge version 3.0.0",
                 [](json::Value& d) { member(d, "bridge").insert_or_assign("version", json::Value("3.0.0")); }, false},
        ReadCase{"bridge version 2.7",
                 [](json::Value& d) { member(d, "bridge").insert_or_assign("version", json::Value("2.7")); }, false},
        ReadCase{"exePath of 4097 characters",
                 [](json::Value& d) {
                   member(d, "bridge").insert_or_assign("exePath", json::Value(std::string(4097, 'a')));
                 },
                 false},
        ReadCase{"exePath of 4096 two-byte characters",
                 [](json::Value& d) {
                   std::string path;
                   // Each round adds one character of two bytes, so the path has 4096 characters
                   // in 8192 bytes. That it is taken shows that the limit counts characters, not
                   // bytes.
                   for (int i = 0; i < 4096; ++i) path += "\xC3\xA9";
                   member(d, "bridge").insert_or_assign("exePath", json::Value(path));
                 },
                 true},
        ReadCase{"installScope null",
                 [](json::Value& d) { member(d, "source").insert_or_assign("installScope", json::Value()); }, true},
        ReadCase{"installScope other",
                 [](json::Value& d) { member(d, "source").insert_or_assign("installScope", json::Value("all")); },
                 false},
        ReadCase{"uninstallerPath empty",
                 [](json::Value& d) { member(d, "source").insert_or_assign("uninstallerPath", json::Value("")); },
                 false},
        ReadCase{"another schema", [](json::Value& d) { set(d, "schema", json::Value("velquarin.import-journal/v2")); },
                 false},
        ReadCase{"an unknown state", [](json::Value& d) { set(d, "state", json::Value("Committed")); }, false},
        ReadCase{"a repeated key", nullptr, false, Platform::win32,
                 [](std::string text) { return text.insert(1, R"("state":"committed",)"); }},
        ReadCase{"not an object", nullptr, false, Platform::win32, [](std::string) { return std::string("[]"); }},
        ReadCase{"trailing text", nullptr, false, Platform::win32, [](std::string text) { return text + "x"; }}),
    [](const auto& info) { return vq_test::row_name(info.index, info.param.name); });

TEST(JournalReader, RefusesAJournalOfAnotherMigration) {
  // kFull reads well with migration 1, so the id is the sole reason for the refusal. This is what
  // keeps a journal moved to another migration's directory from being used.
  EXPECT_FALSE(Journal::from_json(kFull, migration(2), Platform::win32).has_value());
}

TEST(JournalReader, DropsAnUnknownKeyAtTheNextWrite) {
  json::Value document = full_document();
  set(document, "note", json::Value("dropped"));
  // The unknown key is let through but has no place in Journal, so writing from the fields gives
  // kFull again, without it.
  const auto journal = Journal::from_json(text_of(document), migration(1), Platform::win32);
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->to_json(), kFull);
}

struct RuleCase {
  std::string name;
  std::function<void(Journal&)> change;
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

class JournalConsistency : public testing::TestWithParam<RuleCase> {};

// Rules that a document cannot reach past the reader's own checks, broken in memory.
TEST_P(JournalConsistency, RefusesABrokenRule) {
  // The base holds committed generation 10 and abandoned 11, with nothing pending and no rollback.
  // The check before the change proves that the change is what breaks it.
  Journal journal = journal_in(TxnState::committed);
  ASSERT_TRUE(journal.is_consistent());
  GetParam().change(journal);
  EXPECT_FALSE(journal.is_consistent());
}

INSTANTIATE_TEST_SUITE_P(
    Table, JournalConsistency,
    testing::Values(
        RuleCase{"reserved with abandoned",
                 [](Journal& j) {
                   j.state = TxnState::reserved;
                   // The committed record goes as well, because reserved may not hold one; what is
                   // left to refuse is abandoned generation 11.
                   j.committed.reset();
                 }},
        RuleCase{"rolling back without a rollback record", [](Journal& j) { j.state = TxnState::rolling_back; }},
        RuleCase{"a rollback record while committed", [](Journal& j) { j.rollback = jr::RollbackRecord{}; }},
        RuleCase{"rolled back before the data is removed",
                 [](Journal& j) {
                   j = journal_in(TxnState::rolled_back);
                   // journal_in starts a rolled-back journal with data_removed true. That state
                   // means the removal is done, so a false flag contradicts it.
                   j.rollback->data_removed = false;
                 }},
        RuleCase{"prepared, pending from committed, no committed record",
                 [](Journal& j) {
                   j = journal_in(TxnState::prepared);
                   // Taking this attempt back would return to committed, but a prepared journal
                   // from journal_in has no committed record to return to.
                   j.pending->prior_state = TxnState::committed;
                 }},
        RuleCase{"pending back to a committed state",
                 [](Journal& j) {
                   j = journal_in(TxnState::prepared);
                   // prepare starts from reserved, committed or prepared and refuses an approved
                   // journal, so no attempt can name handoff_approved as its prior state.
                   j.pending->prior_state = TxnState::handoff_approved;
                 }},
        RuleCase{"an abandoned entry twice", [](Journal& j) { j.abandoned.push_back(generation(11)); }},
        RuleCase{"the committed generation abandoned", [](Journal& j) { j.abandoned.push_back(generation(10)); }},
        RuleCase{"65 abandoned",
                 [](Journal& j) {
                   j.abandoned.clear();
                   // The last id, for n = 64, ends in 000000000040. The ids are distinct and none
                   // is the committed generation 10, so the count, one past the limit of 64, is
                   // the rule broken.
                   for (std::uint64_t n = 0; n < 65; ++n) {
                     j.abandoned.push_back(*jr::GenerationId::parse(fmt::format("00000000-0000-4000-9000-{:012x}", n)));
                   }
                 }},
        RuleCase{"pending equal to committed",
                 [](Journal& j) {
                   j.state = TxnState::prepared;
                   // Apart from the generation this is the shape prepared_after builds, which is
                   // consistent. One generation cannot be both the committed one and the attempt
                   // to replace it.
                   j.pending = jr::PendingRecord{generation(10), {}, TxnState::committed};
                 }},
        RuleCase{"awaiting the uninstall in a darwin journal",
                 [](Journal& j) {
                   j = journal_in(TxnState::rolling_back);
                   j.platform = Platform::darwin;
                   // The same flag is allowed in a win32 journal, where the take-over row starts
                   // from it, so the platform alone decides here.
                   j.rollback->awaits_bridge_uninstall = true;
                 }},
        RuleCase{"an empty install directory", [](Journal& j) { j.source = jr::SourceRecord{"", {}, {}}; }},
        RuleCase{"a receipt version of 129 characters",
                 [](Journal& j) { j.receipt = jr::ReceiptRecord{{true, {}, std::string(129, '1')}, {}}; }},
        RuleCase{"updatedAt 2^53", [](Journal& j) { j.updated_at = jr::kMaxWhole + 1; }}),
    [](const auto& info) { return vq_test::row_name(info.index, info.param.name); });

// Later than both times journal_in sets, so a transition that does not set updated_at shows up in
// the comparison.
constexpr std::uint64_t kNow = 1'700'000'009'000;

// One row for a transition. start builds the journal, step calls the method under test, and expect
// edits a copy of the start into the wanted result. That copy already has updated_at set to kNow.
struct TransitionCase {
  std::string name;
  std::function<Journal()> start;
  std::function<Journal::Result(const Journal&)> step;
  // The journal expected, from the one the step started from; null: the step is refused.
  std::function<void(Journal&)> expect;
};

void PrintTo(const TransitionCase& c, std::ostream* out) { *out << c.name; }

class JournalTransition : public testing::TestWithParam<TransitionCase> {};

TEST_P(JournalTransition, AnswersANewJournalAndLeavesTheOldOne) {
  const Journal start = GetParam().start();
  ASSERT_TRUE(start.is_consistent());
  const Journal before = start;
  const Journal::Result next = GetParam().step(start);
  EXPECT_EQ(start, before);
  if (!GetParam().expect) {
    EXPECT_FALSE(next.has_value());
    return;
  }
  ASSERT_TRUE(next.has_value());
  // Built from the start rather than from scratch, so a field the row does not name has to come
  // through unchanged.
  Journal expected = start;
  // Set before expect runs, so that rows whose step leaves the time alone can put the old one
  // back.
  expected.updated_at = kNow;
  GetParam().expect(expected);
  EXPECT_EQ(*next, expected);
}

// The prior state here is not what ends up in the journal: prepare sets it from the journal it is
// called on, so the rows overwrite it, except where prepared is the right answer.
jr::PendingRecord attempt_on(unsigned n) {
  return jr::PendingRecord{generation(n), {{AnalyticsFileKind::buffer, 5}}, TxnState::prepared};
}

Journal prepared_after(TxnState prior) {
  // From committed the journal keeps generation 10 and abandoned 11; any other prior state starts
  // from an empty reserved journal.
  Journal journal = journal_in(prior == TxnState::committed ? TxnState::committed : TxnState::reserved);
  journal.state = TxnState::prepared;
  journal.pending = jr::PendingRecord{generation(13), {}, prior};
  return journal;
}

// The parameters follow the fields of RollbackRecord. The committed generation 10 stays even when
// removed is true, so the finish row can show it dropped.
Journal rolling(bool awaits, bool removed, RollbackBy by = RollbackBy::bridge) {
  Journal journal = journal_in(TxnState::rolling_back);
  journal.rollback = jr::RollbackRecord{by, awaits, removed};
  return journal;
}

// The rows take the transitions from accepted starts and from refused ones, with null as the last
// member for a refusal. Generation 10 is the committed one, 11 abandoned, 12 the attempt of
// journal_in and 13 the new attempt, here and in the helpers above.
INSTANTIATE_TEST_SUITE_P(
    Table, JournalTransition,
    testing::Values(
        TransitionCase{"prepare from reserved", [] { return journal_in(TxnState::reserved); },
                       [](const Journal& j) { return j.prepare(attempt_on(13), kNow); },
                       [](Journal& j) {
                         j.state = TxnState::prepared;
                         j.pending = attempt_on(13);
                         j.pending->prior_state = TxnState::reserved;
                       }},
        TransitionCase{"prepare from committed", [] { return journal_in(TxnState::committed); },
                       [](const Journal& j) { return j.prepare(attempt_on(13), kNow); },
                       [](Journal& j) {
                         j.state = TxnState::prepared;
                         j.pending = attempt_on(13);
                         // The committed record and abandoned 11 stay as they are: a new attempt
                         // does not touch what is committed until commit.
                         j.pending->prior_state = TxnState::committed;
                       }},
        TransitionCase{"prepare from prepared with a committed record",
                       [] {
                         Journal j = journal_in(TxnState::committed);
                         // A prepared journal need not have a pending record. Here the committed
                         // record tells prepare that the state to go back to is committed, not
                         // prepared.
                         j.state = TxnState::prepared;
                         return j;
                       },
                       [](const Journal& j) { return j.prepare(attempt_on(13), kNow); },
                       [](Journal& j) {
                         j.pending = attempt_on(13);
                         j.pending->prior_state = TxnState::committed;
                       }},
        TransitionCase{"prepare from prepared without records",
                       [] {
                         Journal j = journal_in(TxnState::reserved);
                         // With no committed record there is no committed state to return to, so
                         // the prior state stays prepared, as attempt_on gives it.
                         j.state = TxnState::prepared;
                         return j;
                       },
                       [](const Journal& j) { return j.prepare(attempt_on(13), kNow); },
                       [](Journal& j) { j.pending = attempt_on(13); }},
        TransitionCase{"prepare while an attempt is pending", [] { return journal_in(TxnState::prepared); },
                       [](const Journal& j) { return j.prepare(attempt_on(13), kNow); }, nullptr},
        TransitionCase{"prepare when approved", [] { return journal_in(TxnState::handoff_approved); },
                       [](const Journal& j) { return j.prepare(attempt_on(13), kNow); }, nullptr},
        TransitionCase{"prepare on the committed generation", [] { return journal_in(TxnState::committed); },
                       [](const Journal& j) { return j.prepare(attempt_on(10), kNow); }, nullptr},
        TransitionCase{"take back to committed", [] { return prepared_after(TxnState::committed); },
                       [](const Journal& j) { return j.take_back(kNow); },
                       [](Journal& j) {
                         // The state comes from the attempt's prior_state, here committed.
                         // Generation 13 is dropped and not added to abandoned.
                         j.state = TxnState::committed;
                         j.pending.reset();
                       }},
        TransitionCase{"take back without an attempt", [] { return journal_in(TxnState::committed); },
                       [](const Journal& j) { return j.take_back(kNow); }, nullptr},
        TransitionCase{"commit G with pending H", [] { return prepared_after(TxnState::committed); },
                       [](const Journal& j) { return j.commit(kNow); },
                       [](Journal& j) {
                         j.state = TxnState::committed;
                         j.committed = jr::CommittedRecord{generation(13), {}};
                         // The replaced generation 10 goes to the end of abandoned, after 11.
                         // Order counts, since the journals are compared whole.
                         j.abandoned = {generation(11), generation(10)};
                         j.pending.reset();
                       }},
        TransitionCase{"commit a first attempt", [] { return journal_in(TxnState::prepared); },
                       [](const Journal& j) { return j.commit(kNow); },
                       [](Journal& j) {
                         j.state = TxnState::committed;
                         // The files move with the generation from the attempt to the committed
                         // record, so they are read before pending is reset in the next line. With
                         // no earlier commit, abandoned stays empty.
                         j.committed = jr::CommittedRecord{generation(12), j.pending->files};
                         j.pending.reset();
                       }},
        TransitionCase{"commit past 64 abandoned",
                       [] {
                         Journal j = prepared_after(TxnState::committed);
                         j.abandoned.clear();
                         // 64 entries are still allowed, so the start is consistent. The commit
                         // would add replaced generation 10 as the 65th and is refused rather than
                         // dropping an entry.
                         for (std::uint64_t n = 0; n < 64; ++n) {
                           j.abandoned.push_back(
                               *jr::GenerationId::parse(fmt::format("00000000-0000-4000-9000-{:012x}", n)));
                         }
                         return j;
                       },
                       [](const Journal& j) { return j.commit(kNow); }, nullptr},
        TransitionCase{"approve", [] { return journal_in(TxnState::committed); },
                       [](const Journal& j) { return j.approve(kNow); },
                       [](Journal& j) { j.state = TxnState::handoff_approved; }},
        TransitionCase{"approve while prepared", [] { return journal_in(TxnState::prepared); },
                       [](const Journal& j) { return j.approve(kNow); }, nullptr},
        TransitionCase{"activate", [] { return journal_in(TxnState::handoff_approved); },
                       [](const Journal& j) { return j.activate(kNow); },
                       [](Journal& j) { j.state = TxnState::activated; }},
        TransitionCase{"activate before the approval", [] { return journal_in(TxnState::committed); },
                       [](const Journal& j) { return j.activate(kNow); }, nullptr},
        TransitionCase{"forget an abandoned generation", [] { return journal_in(TxnState::activated); },
                       [](const Journal& j) { return j.forget_abandoned(generation(11), kNow); },
                       [](Journal& j) { j.abandoned.clear(); }},
        TransitionCase{"forget one that is not abandoned", [] { return journal_in(TxnState::committed); },
                       [](const Journal& j) { return j.forget_abandoned(generation(10), kNow); }, nullptr},
        TransitionCase{"forget while rolling back",
                       [] {
                         Journal j = rolling(false, false);
                         // rolling has no abandoned generation, so 11 is added; without it the
                         // step could be refused for the missing entry and not for the state.
                         j.abandoned = {generation(11)};
                         return j;
                       },
                       [](const Journal& j) { return j.forget_abandoned(generation(11), kNow); }, nullptr},
        TransitionCase{"record a bridge and a source", [] { return journal_in(TxnState::prepared); },
                       [](const Journal& j) {
                         return j.record_bridge_and_source(jr::BridgeRecord{"C:\\Old\\Velquarin.exe", "2.14.3"},
                                                           jr::SourceRecord{"C:\\Old", {}, {}});
                       },
                       [](Journal& j) {
                         // record_bridge_and_source takes no time and leaves updated_at as it was,
                         // so the kNow set by the test body is undone.
                         j.updated_at = journal_in(TxnState::prepared).updated_at;
                         j.bridge = jr::BridgeRecord{"C:\\Old\\Velquarin.exe", "2.14.3"};
                         j.source = jr::SourceRecord{"C:\\Old", {}, {}};
                       }},
        TransitionCase{"a recorded bridge is never replaced",
                       [] {
                         Journal j = journal_in(TxnState::prepared);
                         j.bridge = jr::BridgeRecord{"C:\\First.exe", "2.1.0"};
                         return j;
                       },
                       [](const Journal& j) {
                         return j.record_bridge_and_source(jr::BridgeRecord{"C:\\Second.exe", "2.2.0"}, std::nullopt);
                       },
                       [](Journal& j) { j.updated_at = journal_in(TxnState::prepared).updated_at; }},
        TransitionCase{"record a bridge of another version form", [] { return journal_in(TxnState::prepared); },
                       [](const Journal& j) {
                         // A version 3.0.0 is refused as a bridge's, as it is by the reader, so
                         // such a record cannot enter a journal this way.
                         return j.record_bridge_and_source(jr::BridgeRecord{"C:\\Old.exe", "3.0.0"}, std::nullopt);
                       },
                       nullptr},
        TransitionCase{"take over a rollback", [] { return rolling(true, false); },
                       [](const Journal& j) { return j.take_over_rollback(kNow); },
                       [](Journal& j) { j.rollback = jr::RollbackRecord{RollbackBy::zelmo, false, false}; }},
        TransitionCase{"take over outside a rollback", [] { return journal_in(TxnState::committed); },
                       [](const Journal& j) { return j.take_over_rollback(kNow); }, nullptr},
        TransitionCase{"mark the data removed", [] { return rolling(true, false); },
                       [](const Journal& j) { return j.mark_data_removed(kNow); },
                       [](Journal& j) {
                         // The committed record goes together with the setting of the flag.
                         // awaits_bridge_uninstall stays true: removing the data does not end that
                         // wait.
                         j.committed.reset();
                         j.rollback->data_removed = true;
                       }},
        TransitionCase{"finish a rollback", [] { return rolling(false, true, RollbackBy::zelmo); },
                       [](const Journal& j) { return j.finish_rollback(kNow); },
                       [](Journal& j) {
                         j.state = TxnState::rolled_back;
                         j.committed.reset();
                       }},
        TransitionCase{"finish before the data is removed", [] { return rolling(false, false); },
                       [](const Journal& j) { return j.finish_rollback(kNow); }, nullptr},
        TransitionCase{"finish while the bridge's uninstall is awaited", [] { return rolling(true, true); },
                       [](const Journal& j) { return j.finish_rollback(kNow); }, nullptr}),
    [](const auto& info) { return vq_test::row_name(info.index, info.param.name); });

TEST(JournalRoles, NameEachGenerationByTheJournalsState) {
  using R = jr::GenerationRole;
  EXPECT_EQ(journal_in(TxnState::committed).generation_role(generation(10)), R::committed);
  EXPECT_EQ(journal_in(TxnState::handoff_approved).generation_role(generation(10)), R::approved);
  EXPECT_EQ(journal_in(TxnState::activated).generation_role(generation(10)), R::activated);
  EXPECT_EQ(journal_in(TxnState::activated).generation_role(generation(11)), R::abandoned);
  // While a rollback or an attempt is under way, the committed generation is in_flight as well,
  // not just the pending one.
  EXPECT_EQ(journal_in(TxnState::rolling_back).generation_role(generation(10)), R::in_flight);
  EXPECT_EQ(prepared_after(TxnState::committed).generation_role(generation(10)), R::in_flight);
  EXPECT_EQ(prepared_after(TxnState::committed).generation_role(generation(13)), R::in_flight);
  EXPECT_EQ(journal_in(TxnState::committed).generation_role(generation(9)), std::nullopt);

  const Journal journal = prepared_after(TxnState::committed);
  // A claim covers the committed generation 10, abandoned 11 and pending 13 alike. Generation 9 is
  // in none of the records and is not claimed.
  for (const unsigned n : {10U, 11U, 13U}) EXPECT_TRUE(journal.claims_generation(generation(n))) << n;
  EXPECT_FALSE(journal.claims_generation(generation(9)));
}

// Every variable part at its longest: each text of 4096 characters that all need the six-byte escape, every id
// and file, and the longest state and numbers. It stays under the 1 MiB cap.
TEST(JournalWorstCase, OfAFullJournalStaysUnderTheCap) {
  Journal journal = full_journal();
  // JSON has no short escape for this character, so it is written as a six-byte one and a path
  // takes 6 * 4096 = 24,576 bytes.
  const std::string path(4096, '\x01');
  const std::string version(128, '\x01');
  // The bridge's version is left at 2.14.3, because it must have a version form that control
  // characters would break.
  journal.bridge->exe_path = path;
  journal.source = jr::SourceRecord{path, jr::InstallScope::machine, path};
  // The lowest exit code is also the longest in text: -2147483648 has 11 characters, 4294967295
  // has 10.
  journal.receipt = jr::ReceiptRecord{{true, path, version}, jr::AttemptRecord{path, version, -2'147'483'648LL}};
  ASSERT_TRUE(journal.is_consistent());
  const auto size = journal.worst_case_size();
  ASSERT_TRUE(size.has_value());
  // Five paths are at full length: exePath, installDir, uninstallerPath and the two receipt dirs.
  // 5 * 24,576 = 122,880 bytes is a floor that shows the escapes are counted.
  EXPECT_GT(*size, 5 * 6 * 4096U);
  EXPECT_LT(*size, 1'048'576U);

  // The estimate does not depend on what the journal holds of generations now.
  EXPECT_EQ(journal_in(TxnState::reserved).worst_case_size(), journal_in(TxnState::activated).worst_case_size());
}

}  // namespace

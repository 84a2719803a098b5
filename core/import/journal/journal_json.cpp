// The journal's JSON form: the strict reader and the compact writer.

#include <cmath>

#include "core/import/journal/journal.hpp"
#include "core/json/reader.hpp"

namespace desktop_core::import::journal {

namespace {

using json::Array;
using json::Object;
using json::Value;
using txn::rollback::RollbackBy;

// The deepest journal nests four containers (the document, a record, its file list, a file); a deeper text is
// refused before it is built.
constexpr std::size_t kMaxDepth = 8;

// Each reader answers none for a value that breaks its rule.
template <class T>
using Read = std::optional<T>;

// Counts characters, not bytes, so the limit is the same for a path in any script. A missing key,
// a value that is not a string and an empty text all answer none.
Read<std::string> text_of(const Value* value, std::size_t max_chars) {
  const std::string* text = value != nullptr ? value->if_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  std::size_t chars = 0;
  // A UTF-8 continuation byte has the top bits 10, so masking with 0xC0 gives 0x80; each other
  // byte starts a character. "é" is the bytes C3 A9: C3 counts, A9 does not, which makes one
  // character.
  for (const char c : *text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (chars < 1 || chars > max_chars) return std::nullopt;
  return *text;
}

// Present as null or as a text within the bounds: the outer optional says whether the value was acceptable.
Read<std::optional<std::string>> nullable_text_of(const Value* value, std::size_t max_chars) {
  // A missing key is refused, while a null is accepted below; the document has to spell out that a
  // text is absent.
  if (value == nullptr) return std::nullopt;
  // The inner optional is built by name on purpose: returning std::nullopt here would empty the
  // outer one and turn an accepted null into a refusal.
  if (value->is_null()) return std::optional<std::string>();
  auto text = text_of(value, max_chars);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

Read<bool> bool_of(const Value* value) {
  const bool* b = value != nullptr ? value->if_bool() : nullptr;
  if (b == nullptr) return std::nullopt;
  return *b;
}

// A number without a fractional part within [min, max], whatever form it was written in (5.0 is 5).
Read<std::int64_t> whole_of(const Value* value, std::int64_t min, std::int64_t max) {
  // The value may be held as an unsigned, a signed or a floating number, so each form is tried in
  // turn with the range check that suits it.
  if (value == nullptr) return std::nullopt;
  if (const std::uint64_t* u = value->if_u64()) {
    // Compared as unsigned, before the cast, so that a value above the int64 range cannot wrap to
    // a negative one and pass. This needs a max that is not negative. The lower bound goes
    // unchecked here, which holds because both callers pass a min of zero or less.
    if (*u > static_cast<std::uint64_t>(max)) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const std::int64_t* i = value->if_i64()) {
    if (*i < min || *i > max) return std::nullopt;
    return *i;
  }
  if (const double* d = value->if_f64()) {
    // 1e3 passes as 1000, while 2.5 is refused because trunc gives 2.
    if (!std::isfinite(*d) || std::trunc(*d) != *d) return std::nullopt;
    // The range has to be checked before the cast: converting a double that does not fit the
    // integer type is undefined. The bounds in use, up to 2^53 - 1, are exact as doubles, so the
    // comparison does not round them.
    if (*d < static_cast<double>(min) || *d > static_cast<double>(max)) return std::nullopt;
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// Reads file sizes and both time stamps. The bound applied here is kMaxWhole; the smaller
// kMaxFileBytes is not looked at. With a min of 0 the cast back to unsigned cannot change the
// value.
Read<std::uint64_t> count_of(const Value* value) {
  auto n = whole_of(value, 0, static_cast<std::int64_t>(kMaxWhole));
  if (!n) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

Read<GenerationId> generation_of(const Value* value) {
  const std::string* text = value != nullptr ? value->if_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  return GenerationId::parse(*text);
}

// Goes by the exact state name; the numeric code is not accepted in a document.
Read<TxnState> state_of(const Value* value) {
  const std::string* text = value != nullptr ? value->if_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  return TxnState::from_name(*text);
}

// One bad entry refuses the whole list, so a shortened list is never returned. The order of the
// document is kept, an empty list is accepted, and a file kind listed twice is not noticed at this
// point.
Read<std::vector<FileRecord>> files_of(const Value* value) {
  const Array* array = value != nullptr ? value->if_array() : nullptr;
  if (array == nullptr) return std::nullopt;
  std::vector<FileRecord> files;
  for (const Value& element : *array) {
    const Object* file = element.if_object();
    if (file == nullptr) return std::nullopt;
    const std::string* name = file->find("name") != nullptr ? file->find("name")->if_string() : nullptr;
    if (name == nullptr) return std::nullopt;
    auto kind = package::analytics_file_kind(*name);
    auto bytes = count_of(file->find("bytes"));
    if (!kind || !bytes) return std::nullopt;
    files.push_back({*kind, *bytes});
  }
  return files;
}

// A record that may be null: the outer optional says whether the value was acceptable.
template <class T, class ReadObject>
Read<std::optional<T>> nullable_record(const Value* value, ReadObject read_object) {
  // Three outcomes for the caller: a missing key or a wrong type gives an empty outer optional,
  // null gives a filled outer one with nothing inside, and an object gives the record.
  if (value == nullptr) return std::nullopt;
  if (value->is_null()) return std::optional<T>();
  const Object* object = value->if_object();
  if (object == nullptr) return std::nullopt;
  Read<T> record = read_object(*object);
  // A record that is present but damaged refuses the document; it must not be mistaken for one
  // that is absent.
  if (!record) return std::nullopt;
  return std::optional<T>(std::move(*record));
}

Read<CommittedRecord> committed_of(const Object& object) {
  auto generation = generation_of(object.find("generation"));
  auto files = files_of(object.find("files"));
  if (!generation || !files) return std::nullopt;
  return CommittedRecord{std::move(*generation), std::move(*files)};
}

Read<PendingRecord> pending_of(const Object& object) {
  auto generation = generation_of(object.find("generation"));
  auto files = files_of(object.find("files"));
  auto prior = state_of(object.find("priorState"));
  if (!generation || !files || !prior) return std::nullopt;
  // A known state name is not enough. "activated", for example, parses as a state but is refused
  // as the state a take-back could return to.
  if (*prior != TxnState::reserved && *prior != TxnState::prepared && *prior != TxnState::committed) {
    return std::nullopt;
  }
  return PendingRecord{std::move(*generation), std::move(*files), *prior};
}

Read<RollbackRecord> rollback_of(const Object& object) {
  const Value* by = object.find("by");
  const std::string* by_text = by != nullptr ? by->if_string() : nullptr;
  auto who = by_text != nullptr ? txn::rollback::rollback_by_from_name(*by_text) : std::nullopt;
  auto awaits = bool_of(object.find("awaitsBridgeUninstall"));
  auto removed = bool_of(object.find("dataRemoved"));
  if (!who || !awaits || !removed) return std::nullopt;
  return RollbackRecord{*who, *awaits, *removed};
}

// The path is limited by its character count, whereas the version is judged by is_bridge_version
// alone; kMaxVersionChars is not applied to it here.
Read<BridgeRecord> bridge_of(const Object& object) {
  auto exe = text_of(object.find("exePath"), kMaxPathChars);
  const Value* version = object.find("version");
  const std::string* version_text = version != nullptr ? version->if_string() : nullptr;
  if (!exe || version_text == nullptr || !is_bridge_version(*version_text)) return std::nullopt;
  return BridgeRecord{std::move(*exe), *version_text};
}

Read<SourceRecord> source_of(const Object& object) {
  auto dir = text_of(object.find("installDir"), kMaxPathChars);
  const Value* scope = object.find("installScope");
  auto uninstaller = nullable_text_of(object.find("uninstallerPath"), kMaxPathChars);
  // Tests the pointer for installScope and the outer optional for uninstallerPath: both keys must
  // be there, though either may be null.
  if (!dir || scope == nullptr || !uninstaller) return std::nullopt;
  std::optional<InstallScope> install_scope;
  // Null leaves the scope unset. A text other than "user" or "machine" refuses the record and does
  // not fall back to unset.
  if (!scope->is_null()) {
    const std::string* scope_text = scope->if_string();
    if (scope_text == nullptr) return std::nullopt;
    if (*scope_text == "user") {
      install_scope = InstallScope::user;
    } else if (*scope_text == "machine") {
      install_scope = InstallScope::machine;
    } else {
      return std::nullopt;
    }
  }
  return SourceRecord{std::move(*dir), install_scope, std::move(*uninstaller)};
}

Read<AttemptRecord> attempt_of(const Object& object) {
  auto dir = text_of(object.find("dir"), kMaxPathChars);
  auto version = text_of(object.find("version"), kMaxVersionChars);
  const Value* exit = object.find("installerExit");
  if (!dir || !version || exit == nullptr) return std::nullopt;
  std::optional<std::int64_t> installer_exit;
  if (!exit->is_null()) {
    // The range spans both the signed and the unsigned 32-bit readings of an exit code. -1 and
    // 4294967295 are both accepted, and stay different values.
    installer_exit = whole_of(exit, kMinInstallerExit, kMaxInstallerExit);
    // Without this check a number out of range would look the same as a null, that is, as an
    // attempt with no exit recorded.
    if (!installer_exit) return std::nullopt;
  }
  return AttemptRecord{std::move(*dir), std::move(*version), installer_exit};
}

Read<ReceiptRecord> receipt_of(const Object& object) {
  const Value* prior = object.find("priorZelmo");
  const Object* prior_object = prior != nullptr ? prior->if_object() : nullptr;
  // "priorZelmo" has to be an object even when nothing stood there, which "present": false
  // expresses; only "attempt" may be null.
  if (prior_object == nullptr) return std::nullopt;
  auto present = bool_of(prior_object->find("present"));
  auto dir = nullable_text_of(prior_object->find("dir"), kMaxPathChars);
  auto version = nullable_text_of(prior_object->find("version"), kMaxVersionChars);
  auto attempt = nullable_record<AttemptRecord>(object.find("attempt"), attempt_of);
  // Checks the form of each value only. Whether "present" agrees with the directory and version is
  // not compared here.
  if (!present || !dir || !version || !attempt) return std::nullopt;
  return ReceiptRecord{PriorZelmoRecord{*present, std::move(*dir), std::move(*version)}, std::move(*attempt)};
}

// Checks each value on its own. Rules that tie fields together are left to is_consistent, which
// from_json calls on the result.
Read<Journal> journal_of(const Object& root) {
  // In the order of the document's keys; the first that breaks its rule refuses the whole.
  const Value* schema = root.find("schema");
  if (schema == nullptr || schema->if_string() == nullptr || *schema->if_string() != kSchema) return std::nullopt;
  const Value* id = root.find("migrationId");
  auto migration_id = id != nullptr && id->if_string() != nullptr ? MigrationId::parse(*id->if_string())
                                                                  : std::nullopt;
  if (!migration_id) return std::nullopt;
  auto state = state_of(root.find("state"));
  if (!state) return std::nullopt;
  const Value* platform = root.find("platform");
  auto platform_value = platform != nullptr && platform->if_string() != nullptr
                            ? platform_from_name(*platform->if_string())
                            : std::nullopt;
  if (!platform_value) return std::nullopt;
  auto committed = nullable_record<CommittedRecord>(root.find("committed"), committed_of);
  // Tests the outer optional only: a null record passes with an empty inner one. The same holds
  // for pending, rollback, bridge, source and receipt below.
  if (!committed) return std::nullopt;
  auto pending = nullable_record<PendingRecord>(root.find("pending"), pending_of);
  if (!pending) return std::nullopt;
  const Value* abandoned = root.find("abandoned");
  const Array* abandoned_array = abandoned != nullptr ? abandoned->if_array() : nullptr;
  // The size is checked before any id is parsed: 64 entries pass, 65 refuse the document. A null
  // in place of the array is refused too; no abandoned generations is written as an empty array.
  if (abandoned_array == nullptr || abandoned_array->size() > kMaxAbandoned) return std::nullopt;
  std::vector<GenerationId> abandoned_ids;
  for (const Value& element : *abandoned_array) {
    auto generation = generation_of(&element);
    if (!generation) return std::nullopt;
    abandoned_ids.push_back(std::move(*generation));
  }
  auto rollback = nullable_record<RollbackRecord>(root.find("rollback"), rollback_of);
  if (!rollback) return std::nullopt;
  auto bridge = nullable_record<BridgeRecord>(root.find("bridge"), bridge_of);
  if (!bridge) return std::nullopt;
  auto source = nullable_record<SourceRecord>(root.find("source"), source_of);
  if (!source) return std::nullopt;
  auto receipt = nullable_record<ReceiptRecord>(root.find("receipt"), receipt_of);
  if (!receipt) return std::nullopt;
  auto created_at = count_of(root.find("createdAt"));
  auto updated_at = count_of(root.find("updatedAt"));
  if (!created_at || !updated_at) return std::nullopt;
  // The values are matched by position, so this order must follow the field order of Journal. The
  // two time stamps share a type, and swapping them would still compile. Each dereference of a
  // record strips the outer optional and keeps the inner one.
  return Journal{std::move(*migration_id), *state,           *platform_value,   std::move(*committed),
                 std::move(*pending),      std::move(abandoned_ids), std::move(*rollback), std::move(*bridge),
                 std::move(*source),       std::move(*receipt), *created_at,     *updated_at};
}

// The writing side of nullable_text_of: an absent text becomes null and its key stays, because the
// reader refuses a missing key.
Value nullable(const std::optional<std::string>& text) {
  if (!text) return Value();
  return Value(*text);
}

Value files_value(const std::vector<FileRecord>& files) {
  Array array;
  array.reserve(files.size());
  for (const FileRecord& file : files) {
    Object entry;
    entry.push_back("name", Value(package::file_name(file.name)));
    entry.push_back("bytes", Value(file.bytes));
    array.emplace_back(std::move(entry));
  }
  return Value(std::move(array));
}

// Takes the journal as it stands, with no check of limits or consistency. The pushes fix the key
// order of the written text, and a key added or renamed here needs the same change in journal_of.
Value document_of(const Journal& journal) {
  Object root;
  // One slot for each of the thirteen keys pushed below.
  root.reserve(13);
  root.push_back("schema", Value(kSchema));
  root.push_back("migrationId", Value(journal.migration_id.text()));
  root.push_back("state", Value(journal.state.name()));
  root.push_back("platform", Value(name(journal.platform)));
  if (journal.committed) {
    Object committed;
    committed.push_back("generation", Value(journal.committed->generation.text()));
    committed.push_back("files", files_value(journal.committed->files));
    root.push_back("committed", Value(std::move(committed)));
  } else {
    // Written as null, not left out: nullable_record refuses a document without the key. The other
    // absent records below follow the same rule.
    root.push_back("committed", Value());
  }
  if (journal.pending) {
    Object pending;
    pending.push_back("generation", Value(journal.pending->generation.text()));
    pending.push_back("files", files_value(journal.pending->files));
    pending.push_back("priorState", Value(journal.pending->prior_state.name()));
    root.push_back("pending", Value(std::move(pending)));
  } else {
    root.push_back("pending", Value());
  }
  Array abandoned;
  abandoned.reserve(journal.abandoned.size());
  for (const GenerationId& id : journal.abandoned) abandoned.emplace_back(id.text());
  root.push_back("abandoned", Value(std::move(abandoned)));
  if (journal.rollback) {
    Object rollback;
    rollback.push_back("by", Value(txn::rollback::name(journal.rollback->by)));
    rollback.push_back("awaitsBridgeUninstall", Value(journal.rollback->awaits_bridge_uninstall));
    rollback.push_back("dataRemoved", Value(journal.rollback->data_removed));
    root.push_back("rollback", Value(std::move(rollback)));
  } else {
    root.push_back("rollback", Value());
  }
  if (journal.bridge) {
    Object bridge;
    bridge.push_back("exePath", Value(journal.bridge->exe_path));
    bridge.push_back("version", Value(journal.bridge->version));
    root.push_back("bridge", Value(std::move(bridge)));
  } else {
    root.push_back("bridge", Value());
  }
  if (journal.source) {
    Object source;
    source.push_back("installDir", Value(journal.source->install_dir));
    source.push_back("installScope",
                     journal.source->install_scope ? Value(name(*journal.source->install_scope)) : Value());
    source.push_back("uninstallerPath", nullable(journal.source->uninstaller_path));
    root.push_back("source", Value(std::move(source)));
  } else {
    root.push_back("source", Value());
  }
  if (journal.receipt) {
    // Nested objects are filled from the inside out, since each is moved into its parent and can
    // take no more members after that.
    Object prior;
    prior.push_back("present", Value(journal.receipt->prior_zelmo.present));
    prior.push_back("dir", nullable(journal.receipt->prior_zelmo.dir));
    prior.push_back("version", nullable(journal.receipt->prior_zelmo.version));
    Object receipt;
    receipt.push_back("priorZelmo", Value(std::move(prior)));
    if (const auto& attempt = journal.receipt->attempt) {
      Object attempt_object;
      attempt_object.push_back("dir", Value(attempt->dir));
      attempt_object.push_back("version", Value(attempt->version));
      // Null keeps "no exit recorded" apart from an exit code of 0.
      attempt_object.push_back("installerExit",
                               attempt->installer_exit ? Value(*attempt->installer_exit) : Value());
      receipt.push_back("attempt", Value(std::move(attempt_object)));
    } else {
      receipt.push_back("attempt", Value());
    }
    root.push_back("receipt", Value(std::move(receipt)));
  } else {
    root.push_back("receipt", Value());
  }
  root.push_back("createdAt", Value(journal.created_at));
  root.push_back("updatedAt", Value(journal.updated_at));
  return Value(std::move(root));
}

}  // namespace

// Works in stages: parse the text, read the fields, check consistency, then compare migration and
// platform. A failure at any stage gives the same refusal, so the caller cannot tell them apart.
Journal::Result Journal::from_json(std::string_view bytes, const MigrationId& expected_migration,
                                   Platform expected_platform) {
  json::Options options;
  options.max_depth = kMaxDepth;
  options.duplicates = json::Duplicates::refuse;
  options.order = json::MemberOrder::as_read;
  auto parsed = json::parse(bytes, options);
  if (!parsed) return std::unexpected(JournalRefusal::refused);
  // Points into the parsed value, which therefore has to outlive journal_of. The journal built
  // from it holds its own copies of the texts.
  const Object* root = parsed->if_object();
  if (root == nullptr) return std::unexpected(JournalRefusal::refused);
  auto journal = journal_of(*root);
  if (!journal || !journal->is_consistent()) return std::unexpected(JournalRefusal::refused);
  // Compared last, so a sound journal that belongs to another migration or platform is still
  // refused.
  if (journal->migration_id != expected_migration || journal->platform != expected_platform) {
    return std::unexpected(JournalRefusal::refused);
  }
  return std::move(*journal);
}

std::expected<std::string, json::WriteError> Journal::to_json() const {
  std::string out;
  // Only a starting capacity; the string grows as needed.
  out.reserve(128);
  if (auto written = json::write_compact(document_of(*this), out); !written) {
    // Whatever was already written to the buffer is dropped, so a caller gets a whole document or
    // an error.
    return std::unexpected(written.error());
  }
  return out;
}

}  // namespace desktop_core::import::journal

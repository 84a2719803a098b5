/*
 * Turns an outbox document into compact JSON text and back, and keeps it within its limits. A read
 * goes from the file's bytes to parse_outbox_document, where small readers check each known member
 * and a bad one costs only itself, not the document. A write goes through encode_outbox_document,
 * whose sink enforces the size cap, then the atomic replace, with write_with_cap_fallback
 * shrinking its copy and trying again. The merge and trim steps work on memory alone and report
 * dropped names, so that the caller can log them later. Apart from the root file's mutex, the
 * functions work on what they are passed.
 */
#include "core/analytics/outbox/document.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "core/analytics/fields.hpp"
#include "core/analytics/outbox/event_ids.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/log/log.hpp"
#include "core/util/ids.hpp"

namespace desktop_core::analytics::outbox {

namespace {

namespace af = store::atomic_file;

// 2^64 and -2^63 as doubles: the bounds of the integer forms a whole floating timestamp takes.
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kMinusTwoTo63 = -9223372036854775808.0;

// The finite check is needed because an infinity equals its own truncation and would pass as
// whole. 3.0 passes, 3.5 does not.
bool is_whole(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// Answers null both for a missing key and for a value that is not a string. The pointer leads into
// `object`, so it is good only while that object stays alive and unchanged.
const std::string* string_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value ? value->if_string() : nullptr;
}

std::optional<FunnelTimestamp> read_funnel_timestamp(const json::Value& value) {
  if (const auto* u = value.if_u64()) return *u;
  if (const auto* i = value.if_i64()) return *i;
  const double* d = value.if_f64();
  if (d == nullptr) return std::nullopt;
  // The upper bound is exclusive because 2^64 itself does not fit. Casting a double outside the
  // integer's range is undefined, so the range is tested before the cast.
  if (is_whole(*d) && *d >= 0 && *d < kTwoTo64) return static_cast<std::uint64_t>(*d);
  // This bound is inclusive, as -2^63 is the smallest signed value and is exact as a double.
  if (is_whole(*d) && *d < 0 && *d >= kMinusTwoTo63) return static_cast<std::int64_t>(*d);
  return *d;
}

// Takes one queue entry apart, or answers none so that the parser counts it as skipped. The entry
// is not const because its id is moved out, which happens only after every check has passed.
std::optional<QueuedItem> read_entry(json::Value& entry) {
  json::Object* object = entry.if_object();
  if (object == nullptr) return std::nullopt;
  json::Value* id_value = object->find("id");
  std::string* id = id_value ? id_value->if_string() : nullptr;
  if (id == nullptr) return std::nullopt;
  // The mere presence of "kind" makes this a health entry. One with another kind is refused and
  // does not fall through to the funnel form, even if it has all the funnel members.
  if (const json::Value* kind = object->find("kind")) {
    const std::string* kind_text = kind->if_string();
    const json::Value* event = object->find("event");
    if (kind_text == nullptr || *kind_text != "desktop" || event == nullptr || !event->if_object()) return std::nullopt;
    json::CountingSink counted;
    // The event is measured in its compact form by a sink that only counts, so spacing in the file
    // does not matter. 1024 bytes pass, 1025 are refused.
    if (!json::write_compact(*event, counted) || counted.count > kMaxEventText) return std::nullopt;
    auto read = DesktopEvent::deserialize(*event);
    if (!read) return std::nullopt;
    return QueuedItem(HealthItem{std::move(*read), std::move(*id)});
  }
  const std::string* type = string_member(*object, "type");
  const std::string* device_id = string_member(*object, "device_id");
  const std::string* app_version = string_member(*object, "app_version");
  const json::Value* stamp = object->find("timestamp");
  if (type == nullptr || device_id == nullptr || app_version == nullptr || stamp == nullptr) return std::nullopt;
  std::optional<FunnelTimestamp> timestamp = read_funnel_timestamp(*stamp);
  if (!timestamp) return std::nullopt;
  return QueuedItem(FunnelItem{*timestamp, std::move(*id), *type, *device_id, *app_version});
}

// A number above 0 without a fraction, capped; 0 for anything else.
std::uint64_t read_dropped(const json::Value& value) {
  if (const auto* u = value.if_u64()) return std::min(*u, kMaxDropped);
  const double* d = value.if_f64();
  if (d == nullptr || !is_whole(*d) || *d <= 0) return 0;
  // Compared before the cast, so that a huge double such as 1e300 gives the cap and never reaches
  // the conversion. The cap, 2^53 - 1, is exact as a double.
  return *d >= static_cast<double>(kMaxDropped) ? kMaxDropped : static_cast<std::uint64_t>(*d);
}

// All or nothing: a missing member, a wrong type or one refused event id leaves the whole marker
// absent. An empty id array is accepted.
std::optional<ReportedMigration> read_reported_migration(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const std::string* migration_id = string_member(*object, "migrationId");
  const json::Value* event_ids = object->find("eventIds");
  const json::Value* adopted = object->find("reportsAdopted");
  if (migration_id == nullptr || !util::ids::is_lower_uuid_form(*migration_id) || event_ids == nullptr ||
      adopted == nullptr || !adopted->if_bool()) {
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> ids = read_event_ids(*event_ids);
  if (!ids) return std::nullopt;
  return ReportedMigration{*migration_id, std::move(*ids), *adopted->if_bool()};
}

// As strict as the other marker: a single item id of the wrong form discards the root, and the ids
// collected so far go with it.
std::optional<AdoptedRoot> read_adopted_root(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const std::string* root_id = string_member(*object, "rootId");
  const json::Value* item_ids = object->find("itemIds");
  const json::Value* counted = object->find("counted");
  if (root_id == nullptr || !is_lower_uuid_v4(*root_id) || item_ids == nullptr || !item_ids->if_array() ||
      counted == nullptr) {
    return std::nullopt;
  }
  AdoptedRoot root{*root_id, {}, 0};
  for (const json::Value& id : *item_ids->if_array()) {
    const std::string* text = id.if_string();
    if (text == nullptr || !is_lower_uuid_v4(*text)) return std::nullopt;
    root.item_ids.push_back(*text);
  }
  const auto whole = read_whole_number(*counted, 0, kMaxWholeNumber);
  if (!whole) return std::nullopt;
  root.counted = *whole;
  return root;
}

// Collects a text through a local buffer, so that the many small writes of a document cost plain copies, and
// refuses a write that would take the text past `cap`. The text is complete once the sink is gone.
class CappedTextSink {
 public:
  // `out` must outlive the sink and lacks the buffered tail until the destructor has flushed it.
  CappedTextSink(std::string& out, std::size_t cap) : out_(out), cap_(cap) {}
  ~CappedTextSink() { flush(); }
  CappedTextSink(const CappedTextSink&) = delete;
  CappedTextSink& operator=(const CappedTextSink&) = delete;

  // A refused write changes neither the text nor the total, so a shorter one could still be
  // accepted afterwards and leave a gap. Callers therefore have to stop at the first false.
  [[gnu::always_inline]] bool write(std::string_view bytes) {
    const std::size_t n = bytes.size();
    // total_ never exceeds cap_, so the subtraction cannot wrap, whereas a sum of total_ and n
    // could. With a cap of 10 and 8 bytes taken, 3 more are refused and 2 fit exactly.
    if (n > cap_ - total_) {
      overflowed_ = true;
      return false;
    }
    total_ += n;
    // Most writes are a few bytes: overlapping word copies, without a call.
    char* at = next_;
    const char* from = bytes.data();
    // Long texts and those that do not fit in the rest of the buffer leave the fast path here, so
    // the copies below need no bounds checks.
    if (n > 16 || n > static_cast<std::size_t>(std::end(buffer_) - at)) {
      spill(bytes);
    } else if (n >= 8) {
      // Two 8-byte copies cover any length from 8 to 16, because the second ends at the last byte.
      // For 11 bytes the first takes 0 to 7 and the second 3 to 10, and the overlap writes the
      // same bytes twice.
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, from, 8);
      std::memcpy(&b, from + n - 8, 8);
      std::memcpy(at, &a, 8);
      std::memcpy(at + n - 8, &b, 8);
      next_ = at + n;
    } else {
      for (std::size_t i = 0; i < n; ++i) at[i] = from[i];
      next_ = at + n;
    }
    return true;
  }
  bool overflowed() const { return overflowed_; }

 private:
  // Flushing before the new bytes are stored keeps the text in order. A text larger than the whole
  // buffer cannot fit in its free part either, so the flush has always run before such a text is
  // appended directly.
  [[gnu::noinline]] void spill(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::end(buffer_) - next_)) flush();
    if (bytes.size() > sizeof buffer_) {
      out_.append(bytes);
      return;
    }
    std::memcpy(next_, bytes.data(), bytes.size());
    next_ += bytes.size();
  }
  void flush() {
    out_.append(buffer_, static_cast<std::size_t>(next_ - buffer_));
    next_ = buffer_;
  }

  std::string& out_;
  const std::size_t cap_;
  // Bytes accepted so far, those still in the buffer included, so the cap holds before anything is
  // flushed.
  std::size_t total_ = 0;
  // Tells a refusal for the cap from any other failure to serialise, which the JSON writer's
  // result alone is not asked for.
  bool overflowed_ = false;
  char buffer_[4096];
  // Points into this object's own buffer, so a copied sink would write into the original's;
  // copying is deleted.
  char* next_ = buffer_;
};

// Writes a JSON array of strings; an empty vector gives []. The first failed write ends it.
template <json::Sink S>
json::WriteResult write_strings(S& sink, const std::vector<std::string>& texts) {
  if (auto r = json::write_raw(sink, "["); !r) return r;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) {
      if (auto r = json::write_raw(sink, ","); !r) return r;
    }
    if (auto r = json::write_string(sink, texts[i]); !r) return r;
  }
  return json::write_raw(sink, "]");
}

// Writes the members in a fixed order and hands back the first failure at once, leaving a partial
// text that the caller must discard. The queue and the counter are always present, while the
// markers and the root id are left out when unset, not written as null.
template <json::Sink S>
json::WriteResult write_document(const OutboxDocument& document, S& sink) {
  if (auto r = json::write_raw(sink, "{\"queue\":["); !r) return r;
  bool first = true;
  for (const QueuedItem& item : document.queue) {
    if (!first) {
      if (auto r = json::write_raw(sink, ","); !r) return r;
    }
    first = false;
    if (auto r = item.serialize_entry(sink); !r) return r;
  }
  if (auto r = json::write_raw(sink, "],\"dropped_since_ack\":"); !r) return r;
  if (auto r = json::write_u64(sink, document.dropped_since_ack); !r) return r;
  if (const auto& marker = document.reported_migration) {
    if (auto r = json::write_raw(sink, ",\"reportedMigration\":{\"migrationId\":"); !r) return r;
    if (auto r = json::write_string(sink, marker->migration_id); !r) return r;
    if (auto r = json::write_raw(sink, ",\"eventIds\":"); !r) return r;
    if (auto r = write_strings(sink, marker->event_ids); !r) return r;
    if (auto r = json::write_raw(sink, marker->reports_adopted ? ",\"reportsAdopted\":true}"
                                                               : ",\"reportsAdopted\":false}");
        !r) {
      return r;
    }
  }
  if (const auto& marker = document.adopted_root) {
    if (auto r = json::write_raw(sink, ",\"adoptedRoot\":{\"rootId\":"); !r) return r;
    if (auto r = json::write_string(sink, marker->root_id); !r) return r;
    if (auto r = json::write_raw(sink, ",\"itemIds\":"); !r) return r;
    if (auto r = write_strings(sink, marker->item_ids); !r) return r;
    if (auto r = json::write_raw(sink, ",\"counted\":"); !r) return r;
    if (auto r = json::write_u64(sink, marker->counted); !r) return r;
    if (auto r = json::write_raw(sink, "}"); !r) return r;
  }
  if (document.root_id) {
    if (auto r = json::write_raw(sink, ",\"rootId\":"); !r) return r;
    if (auto r = json::write_string(sink, *document.root_id); !r) return r;
  }
  // The reader keeps them by key; a document built otherwise is written in the same order all the same.
  std::vector<const json::Member*> others;
  // Pointers are sorted, so the document stays const and no value is copied.
  others.reserve(document.other.size());
  for (const json::Member& member : document.other) others.push_back(&member);
  // string_view compares chars as unsigned bytes, so keys with non-ASCII text sort after ASCII
  // ones. The stable sort keeps equal keys in their present order.
  std::stable_sort(others.begin(), others.end(), [](const json::Member* a, const json::Member* b) {
    return std::string_view(a->key) < std::string_view(b->key);
  });
  for (const json::Member* member : others) {
    if (auto r = json::write_raw(sink, ","); !r) return r;
    if (auto r = json::write_string(sink, member->key); !r) return r;
    if (auto r = json::write_raw(sink, ":"); !r) return r;
    if (auto r = json::write_compact(member->value, sink); !r) return r;
  }
  return json::write_raw(sink, "}");
}

}  // namespace

// One matching id clears the whole marker, not just that id. A document without the marker, or an
// item without a health event, is left as it is.
void OutboxDocument::forget_reported_event(const QueuedItem& item) {
  const DesktopEvent* event = item.health_event();
  if (!reported_migration || event == nullptr) return;
  const auto& ids = reported_migration->event_ids;
  if (std::find(ids.begin(), ids.end(), event->event_id()) != ids.end()) reported_migration.reset();
}

// With 203 items the three oldest go and the counter rises by three. Each item is moved out before
// the pop, because its event id and type are still needed afterwards.
void trim_overflow(OutboxDocument& document, DroppedNames& dropped) {
  while (document.queue.size() > kQueueCap) {
    QueuedItem item = std::move(document.queue.front());
    document.queue.pop_front();
    document.dropped_since_ack = raise_dropped(document.dropped_since_ack);
    document.forget_reported_event(item);
    dropped.push_back(item.event_type());
  }
}

// Eleven names give eight single lines and one with "more" 3; exactly eight give no closing line.
void log_overflow(const DroppedNames& dropped) {
  const std::size_t named = std::min(dropped.size(), kNamedDrops);
  for (std::size_t i = 0; i < named; ++i) {
    VQ_WARN(kLogTarget, "analytics outbox overflow: the oldest queued event was dropped", {"event_type", dropped[i]},
            {"max", std::uint64_t{kQueueCap}});
  }
  if (dropped.size() > kNamedDrops) {
    VQ_WARN(kLogTarget, "analytics outbox overflow: more of the oldest queued events were dropped",
            {"more", std::uint64_t{dropped.size() - kNamedDrops}});
  }
}

bool is_lower_uuid_v4(std::string_view text) {
  // The form check has to come first: it establishes the length that makes the reads at 14 and 19
  // valid.
  if (!util::ids::is_lower_uuid_form(text) || text[14] != '4') return false;
  return text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b';
}

ReadOutcome read_outbox_document(const std::filesystem::path& path, const FileReader& reader) {
  auto bytes = reader.read(path, kFileCap);
  if (!bytes) {
    // The split decides what the loader does next: a corrupt file may be replaced by the next
    // write, an unreadable one is left alone and read again later.
    const bool refused = af::state_file_error_of(bytes.error()) != nullptr;
    return ReadOutcome{refused ? ReadOutcome::Kind::corrupt : ReadOutcome::Kind::unreadable, {}, 0};
  }
  if (!*bytes) return ReadOutcome{ReadOutcome::Kind::absent, {}, 0};
  // The bytes are wiped when `bytes` goes, whatever the parse answers.
  return parse_outbox_document((*bytes)->view());
}

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
std::mutex& root_file_lock() {
  static std::mutex lock;
  return lock;
}

// The skipped count is compared too, as a bad entry added to the file would not show in the parsed
// document.
bool root_file_reads_as(const std::filesystem::path& path, const RootSnapshot& expected, const FileReader& reader) {
  ReadOutcome now = read_outbox_document(path, reader);
  return now.kind == ReadOutcome::Kind::document && now.skipped == expected.skipped &&
         now.document == expected.document;
}

ReadOutcome parse_outbox_document(std::string_view bytes) {
  // Read in text order, which spares sorting every entry; the other members alone are put in byte order below,
  // as a read by key would give them. Duplicate keys keep their last value either way.
  json::Options options;
  options.order = json::MemberOrder::as_read;
  auto parsed = json::parse(bytes, options);
  // Text that does not parse and JSON that is not an object end alike, as corrupt.
  json::Object* top = parsed ? parsed->if_object() : nullptr;
  if (top == nullptr) return ReadOutcome{ReadOutcome::Kind::corrupt, {}, 0};
  ReadOutcome out{ReadOutcome::Kind::document, {}, 0};
  OutboxDocument& document = out.document;
  for (json::Member& member : *top) {
    const std::string_view key = member.key;
    if (key == "queue") {
      json::Array* entries = member.value.if_array();
      // A queue of another type is ignored: the document keeps an empty queue and nothing is
      // counted as skipped.
      if (entries == nullptr) continue;
      for (json::Value& entry : *entries) {
        if (std::optional<QueuedItem> item = read_entry(entry)) {
          document.queue.push_back(std::move(*item));
        } else {
          // The merge later adds this count to dropped_since_ack, so an entry that could not be
          // read is still accounted for.
          ++out.skipped;
        }
      }
    } else if (key == "dropped_since_ack") {
      document.dropped_since_ack = read_dropped(member.value);
    } else if (key == "reportedMigration") {
      document.reported_migration = read_reported_migration(member.value);
    } else if (key == "adoptedRoot") {
      document.adopted_root = read_adopted_root(member.value);
    } else if (key == "rootId") {
      const std::string* text = member.value.if_string();
      // A root id of the wrong form counts as absent; the rest of the document is kept.
      if (text != nullptr && is_lower_uuid_v4(*text)) document.root_id = *text;
    } else {
      json::sort_members(member.value);
      // `key` views member.key, so it must not be used after this move.
      document.other.push_back(std::move(member.key), std::move(member.value));
    }
  }
  document.other.sort_by_key();
  return out;
}

bool merge_loaded_document(OutboxDocument& state_document, OutboxDocument read_document, std::uint64_t skipped,
                           DroppedNames& dropped) {
  // From here `memory` holds what was queued before the load, and the state holds the file's
  // document. The markers, root id and other members are the file's; those in memory are not
  // carried over.
  OutboxDocument memory = std::exchange(state_document, std::move(read_document));
  // Taken before the loop below moves items out of the memory queue.
  const bool changed = skipped > 0 || !memory.queue.empty() || memory.dropped_since_ack > 0;
  std::unordered_set<std::string> read_ids;
  for (const QueuedItem& item : state_document.queue) read_ids.insert(item.id());
  for (QueuedItem& item : memory.queue) {
    if (!read_ids.contains(item.id())) state_document.queue.push_back(std::move(item));
  }
  // With 2 in memory, 5 in the file and 1 skipped entry the counter becomes 8. Trimming then adds
  // to it.
  state_document.dropped_since_ack =
      raise_dropped(raise_dropped(memory.dropped_since_ack, state_document.dropped_since_ack), skipped);
  // The caller's list may already hold names, so only growth shows that this trim dropped
  // something.
  const std::size_t before = dropped.size();
  trim_overflow(state_document, dropped);
  return changed || dropped.size() > before;
}

std::string WriteFailure::display() const {
  switch (error) {
    case WriteError::not_serialised: return "outbox document did not serialise";
    case WriteError::over_cap: return std::string(af::display(af::WriteCapRefusal::WouldExceedCap));
    case WriteError::failed: return io ? io->display() : std::string("the outbox file was not replaced");
  }
  return {};
}

std::expected<std::string, WriteFailure> encode_outbox_document(const OutboxDocument& document) {
  std::string text;
  bool overflowed = false;
  json::WriteResult written;
  {
    // The inner scope ends the sink before the text is returned, which is what flushes the last
    // buffered bytes. The overflow flag has to be read before that.
    CappedTextSink sink(text, kFileCap);
    written = write_document(document, sink);
    overflowed = sink.overflowed();
  }
  if (!written) {
    return std::unexpected(WriteFailure{overflowed ? WriteError::over_cap : WriteError::not_serialised, std::nullopt});
  }
  return text;
}

std::expected<af::ReplaceOutcome, WriteFailure> write_outbox_document(const std::filesystem::path& path,
                                                                     const OutboxDocument& document) {
  auto text = encode_outbox_document(document);
  if (!text) return std::unexpected(std::move(text.error()));
  // Five rename attempts (four retries), the parent created when missing, as the clean-up's state files.
  af::ReplaceOutcome outcome =
      af::replace_atomically(path, *text, /*keep_parent=*/false, /*rename_retries=*/4, af::accept_all_steps);
  if (!outcome.written()) return std::unexpected(WriteFailure{WriteError::failed, *outcome.error()});
  return outcome;
}

// Each pass serialises the document anew and either returns or removes something, so the loop
// ends. If a queue of three fits after two removals, dropped_ids holds the two oldest and the file
// keeps the newest.
WriteOutcome write_with_cap_fallback(const std::filesystem::path& path, OutboxDocument document) {
  WriteOutcome out;
  for (;;) {
    auto written = write_outbox_document(path, document);
    if (written) {
      out.written = true;
      return out;
    }
    // A smaller document would not help against other failures. The drop flags may already be set
    // then, so they mean something only when `written` is true.
    if (written.error().error != WriteError::over_cap) return out;
    if (!document.other.empty()) {
      document.other.clear();
      out.other_dropped = true;
    } else if (!document.queue.empty()) {
      // The counter and the marker change in this copy so that the file agrees with itself;
      // finish_write repeats the same steps on the live document.
      QueuedItem item = std::move(document.queue.front());
      document.queue.pop_front();
      document.dropped_since_ack = raise_dropped(document.dropped_since_ack);
      document.forget_reported_event(item);
      out.dropped_ids.push_back(item.id());
    } else if (document.reported_migration) {
      document.reported_migration.reset();
      out.reported_migration_dropped = true;
    } else if (document.adopted_root) {
      document.adopted_root.reset();
      out.adopted_root_dropped = true;
    } else {
      // Only the counter and perhaps the root id remain, and even these did not fit.
      return out;
    }
  }
}

}  // namespace desktop_core::analytics::outbox

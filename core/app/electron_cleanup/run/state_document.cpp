// The state document's form: reading it strictly into a CleanupState, and writing a CleanupState back.

#include <array>
#include <limits>

#include "core/app/electron_cleanup/run/state_files.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace desktop_core::app::electron_cleanup::run {

namespace {

using util::io::ErrorKind;

// Every key of each object, in the order the document writes them.
constexpr std::array<std::string_view, 11> kStateKeys = {
    "schema", "route", "sourceId", "outcome", "code", "failures", "offered", "offers", "install", "running", "reported",
};
// These key lists fix what the reader accepts, and the view functions below push the same names by
// hand. A key added to a list but not to its view, or the other way round, makes exact_object
// refuse the documents this program itself writes.
constexpr std::array<std::string_view, 5> kOfferKeys = {"scope", "dir", "outcome", "code", "install"};
constexpr std::array<std::string_view, 6> kInstallKeys = {"scope",       "dirText",       "dirPhysical",
                                                          "uninstaller", "uninstallerId", "exeId"};
constexpr std::array<std::string_view, 3> kRunningKeys = {"pid", "created", "timedOut"};

// The number is both written by state_view and demanded by state_from_raw, so changing it makes
// every document written with the earlier number fail to parse.
constexpr std::uint64_t kSchema = 1;

// The object when the value is one with exactly these keys (the reader has refused repeated keys already).
template <std::size_t N>
const json::Object* exact_object(const json::Value& value, const std::array<std::string_view, N>& keys) {
  const json::Object* object = value.if_object();
  // Equal count plus every listed key present leaves no room for an unknown one. For kRunningKeys,
  // an object with pid, created and a stray key has size 3 but fails on timedOut, and one with all
  // three and a stray fails on size 4. Callers rely on this when they dereference find() without a
  // null test.
  if (object == nullptr || object->size() != N) return nullptr;
  for (const std::string_view key : keys) {
    if (!object->contains(key)) return nullptr;
  }
  return object;
}

// A member that is a string or null: none when it is neither, else the text or none.
using Nullable = std::optional<std::optional<std::string>>;
// The two levels keep a wrong type apart from a null: 5 gives an empty outer value, null gives a
// set outer value with an empty inner one, and "x" sets both. Callers test the outer level first
// and then read the inner one.
Nullable nullable_text(const json::Value& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (const std::string* text = value.if_string()) return std::optional<std::string>(*text);
  return std::nullopt;
}

// Integer form only: 1.0, 1e0 and -0 are floating-point numbers and refused.
std::optional<std::uint64_t> whole_up_to(const json::Value& value, std::uint64_t max) {
  const std::uint64_t* number = value.if_u64();
  // The limit is tested before callers narrow the number, so 256 against a limit of 255 is refused
  // and cannot wrap to 0.
  if (number == nullptr || *number > max) return std::nullopt;
  return *number;
}

// Takes the signed form when the value holds one, otherwise an unsigned number up to
// 9223372036854775807. One more than that is refused, because it has no signed 64-bit equivalent.
std::optional<std::int64_t> signed_whole(const json::Value& value) {
  if (const std::int64_t* negative = value.if_i64()) return *negative;
  const auto positive = whole_up_to(value, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!positive) return std::nullopt;
  return static_cast<std::int64_t>(*positive);
}

// A member that is null or a clean-up code's name: none when it is neither, else the code or none.
std::optional<std::optional<CleanupCode>> nullable_code(const json::Value& value) {
  const Nullable text = nullable_text(value);
  if (!text) return std::nullopt;
  // Made in place: g++ 12 takes a copied empty inner optional for an unset value.
  if (!*text) return std::optional<std::optional<CleanupCode>>(std::in_place);
  // A string that names no known code refuses the member; it is not treated as null.
  const auto code = parse_code(**text);
  if (!code) return std::nullopt;
  return std::optional<std::optional<CleanupCode>>(std::in_place, *code);
}

// T is spelled out by the caller and the reading function is deduced. The result has the same two
// levels as Nullable: null is an accepted absence, while a value that `read` refuses empties the
// outer level, so a malformed object never passes for a missing one.
template <class T, class Read>
std::optional<std::optional<T>> nullable_object(const json::Value& value, Read read) {
  if (value.is_null()) return std::optional<T>();
  auto member = read(value);
  if (!member) return std::nullopt;
  return std::optional<T>(std::move(*member));
}

// Both numbers may be null, but timedOut must be a boolean.
std::optional<RunningAttempt> running_from_raw(const json::Value& value) {
  const json::Object* object = exact_object(value, kRunningKeys);
  if (object == nullptr) return std::nullopt;
  RunningAttempt running;
  const json::Value& pid = *object->find("pid");
  if (!pid.is_null()) {
    const auto number = whole_up_to(pid, std::numeric_limits<std::uint32_t>::max());
    if (!number) return std::nullopt;
    running.pid = static_cast<std::uint32_t>(*number);
  }
  const json::Value& created = *object->find("created");
  if (!created.is_null()) {
    running.created = signed_whole(created);
    // An empty result here means a refused number, since null was handled by the branch. Without
    // this test a malformed creation time would be taken for an unknown one.
    if (!running.created) return std::nullopt;
  }
  const bool* timed_out = object->find("timedOut")->if_bool();
  if (timed_out == nullptr) return std::nullopt;
  running.timed_out = *timed_out;
  return running;
}

// The writing side of nullable_text: an empty optional becomes an explicit null, because the
// reader refuses a document that leaves the key out.
json::Value nullable_view(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value code_view(std::optional<CleanupCode> code) { return code ? json::Value(name(*code)) : json::Value(); }

// An attempt that has not started yet is written as {"pid":null,"created":null,"timedOut":false},
// which running_from_raw reads back to an equal value.
json::Value running_view(const RunningAttempt& running) {
  json::Object object;
  object.push_back("pid", running.pid ? json::Value(*running.pid) : json::Value());
  object.push_back("created", running.created ? json::Value(*running.created) : json::Value());
  object.push_back("timedOut", running.timed_out);
  return object;
}

// Mirrors state_from_raw member by member. The order of the push_back calls is the order of the
// keys in the file, so it has to follow kStateKeys. It checks nothing itself; encode_state has
// already applied the document rules when it calls this.
json::Value state_view(const CleanupState& state) {
  json::Object object;
  object.reserve(kStateKeys.size());
  object.push_back("schema", kSchema);
  object.push_back("route", state.route ? json::Value(name(*state.route)) : json::Value());
  object.push_back("sourceId", nullable_view(state.source_id));
  object.push_back("outcome", name(state.outcome));
  object.push_back("code", code_view(state.code));
  object.push_back("failures", state.failures);
  object.push_back("offered", state.offered);
  object.push_back("offers", offers_view(state.offers));
  object.push_back("install", state.install ? install_view(*state.install) : json::Value());
  object.push_back("running", state.running ? running_view(*state.running) : json::Value());
  json::Array reported;
  reported.reserve(state.reported.size());
  // Each pair is stored as one string, which parse_reported_entry splits again on reading; the two
  // functions must agree on the form.
  for (const ReportPair& pair : state.reported) reported.emplace_back(format_reported_entry(pair));
  object.push_back("reported", std::move(reported));
  return object;
}

// The reason travels as a typed payload, so a caller can tell the three refusals apart without
// comparing message texts.
IoError refusal(StateWriteRefusal why) { return IoError::with_payload(ErrorKind::InvalidInput, why); }

}  // namespace

// The texts repeat the comments at the enum, and the 16384 in one of them is a literal that must
// follow kStateFileCap if the cap changes.
std::string_view display(StateWriteRefusal refusal) {
  switch (refusal) {
    case StateWriteRefusal::breaks_rules: return "the clean-up state breaks a document rule; nothing written";
    case StateWriteRefusal::over_cap: return "the clean-up state would exceed 16384 bytes; nothing written";
    case StateWriteRefusal::not_utf8: return "a text of the clean-up state is not UTF-8; nothing written";
  }
  // Reached only for a value outside the enumerators. Having no default label lets a compiler warn
  // when a new enumerator lacks its text.
  return "the clean-up state was not written";
}

std::optional<CleanupInstall> install_from_raw(const json::Value& value) {
  const json::Object* object = exact_object(value, kInstallKeys);
  if (object == nullptr) return std::nullopt;
  const std::string* scope = object->find("scope")->if_string();
  const std::string* dir_text = object->find("dirText")->if_string();
  const std::string* dir_physical = object->find("dirPhysical")->if_string();
  const std::string* exe_id = object->find("exeId")->if_string();
  const Nullable uninstaller = nullable_text(*object->find("uninstaller"));
  const Nullable uninstaller_id = nullable_text(*object->find("uninstallerId"));
  // All six members are checked for type before any pointer is dereferenced below; for the two
  // nullable ones only the outer level counts here, so null still passes.
  if (scope == nullptr || dir_text == nullptr || dir_physical == nullptr || exe_id == nullptr || !uninstaller ||
      !uninstaller_id) {
    return std::nullopt;
  }
  CleanupInstall install;
  const auto scope_member = parse_scope(*scope);
  const auto exe_identity = parse_file_identity(*exe_id);
  if (!scope_member || !exe_identity) return std::nullopt;
  install.scope = *scope_member;
  install.dir_text = *dir_text;
  install.dir_physical = *dir_physical;
  install.uninstaller = *uninstaller;
  if (*uninstaller_id) {
    install.uninstaller_id = parse_file_identity(**uninstaller_id);
    // A text that is present but malformed would otherwise look like a null identity.
    if (!install.uninstaller_id) return std::nullopt;
  }
  install.exe_id = *exe_identity;
  // The rule needs scope, uninstaller and identity together, so it is applied once all are filled
  // in. A user-scope install with an uninstaller but a null uninstallerId is refused here, as is a
  // machine-scope one that has either.
  if (!install_scope_rule_holds(install)) return std::nullopt;
  return install;
}

// Checks form only. Whether outcome, code and install fit together, and whether the install has
// the offer's scope, is left to CleanupState::is_valid.
std::optional<CleanupOffer> offer_from_raw(const json::Value& value) {
  const json::Object* object = exact_object(value, kOfferKeys);
  if (object == nullptr) return std::nullopt;
  const std::string* scope = object->find("scope")->if_string();
  const std::string* dir = object->find("dir")->if_string();
  const std::string* outcome = object->find("outcome")->if_string();
  if (scope == nullptr || dir == nullptr || outcome == nullptr) return std::nullopt;
  const auto scope_member = parse_scope(*scope);
  const auto outcome_member = parse_outcome(*outcome);
  const auto code = nullable_code(*object->find("code"));
  auto install = nullable_object<CleanupInstall>(*object->find("install"), install_from_raw);
  if (!scope_member || !outcome_member || !code || !install) return std::nullopt;
  // Positional initialisation: the values must stay in the declaration order of CleanupOffer's
  // members.
  return CleanupOffer{*scope_member, *dir, *outcome_member, *code, std::move(*install)};
}

std::optional<CleanupState> state_from_raw(const json::Value& document) {
  const json::Object* object = exact_object(document, kStateKeys);
  if (object == nullptr) return std::nullopt;
  // Read as an unsigned 8-bit number, then compared with 1.
  const auto schema = whole_up_to(*object->find("schema"), std::numeric_limits<std::uint8_t>::max());
  // An empty optional compares unequal to kSchema, so this one test refuses a wrong type, a number
  // above 255 and any schema other than 1.
  if (schema != kSchema) return std::nullopt;

  CleanupState state;
  const Nullable route = nullable_text(*object->find("route"));
  if (!route) return std::nullopt;
  if (*route) {
    state.route = parse_route(**route);
    // A null route leaves the member empty and is accepted; an unknown route name ends the
    // reading.
    if (!state.route) return std::nullopt;
  }
  const Nullable source_id = nullable_text(*object->find("sourceId"));
  if (!source_id) return std::nullopt;
  // Any string is taken here; its UUID form and its pairing with route are checked by is_valid.
  state.source_id = *source_id;

  const std::string* outcome = object->find("outcome")->if_string();
  if (outcome == nullptr) return std::nullopt;
  const auto outcome_member = parse_outcome(*outcome);
  const auto code = nullable_code(*object->find("code"));
  if (!outcome_member || !code) return std::nullopt;
  state.outcome = *outcome_member;
  state.code = *code;

  // The limit here is the field's width, not the rule's: 256 is refused at this point, while 4 to
  // 255 are read and then refused by is_valid, which allows at most 3.
  const auto failures = whole_up_to(*object->find("failures"), std::numeric_limits<std::uint8_t>::max());
  const bool* offered = object->find("offered")->if_bool();
  if (!failures || offered == nullptr) return std::nullopt;
  state.failures = static_cast<std::uint8_t>(*failures);
  state.offered = *offered;

  const json::Array* offers = object->find("offers")->if_array();
  if (offers == nullptr) return std::nullopt;
  // One bad entry refuses the whole document, so a caller never receives a shortened list. The
  // array's order is kept, and the limit of 8 is applied later by is_valid.
  for (const json::Value& entry : *offers) {
    auto offer = offer_from_raw(entry);
    if (!offer) return std::nullopt;
    state.offers.push_back(std::move(*offer));
  }

  auto install = nullable_object<CleanupInstall>(*object->find("install"), install_from_raw);
  auto running = nullable_object<RunningAttempt>(*object->find("running"), running_from_raw);
  if (!install || !running) return std::nullopt;
  state.install = std::move(*install);
  state.running = *running;

  const json::Array* reported = object->find("reported")->if_array();
  if (reported == nullptr) return std::nullopt;
  // The order is kept as read. Repeated pairs and more than 16 entries pass this loop and are
  // caught by is_valid.
  for (const json::Value& entry : *reported) {
    const std::string* text = entry.if_string();
    if (text == nullptr) return std::nullopt;
    const auto pair = parse_reported_entry(*text);
    if (!pair) return std::nullopt;
    state.reported.push_back(*pair);
  }
  return state;
}

std::optional<CleanupState> parse_state(std::string_view bytes) {
  json::Options options;
  // exact_object's counting depends on this: it compares the number of members with the number of
  // keys and does not look for repeats itself.
  options.duplicates = json::Duplicates::refuse;
  options.order = json::MemberOrder::as_read;
  const auto document = json::parse(bytes, options);
  if (!document) return std::nullopt;
  auto state = state_from_raw(*document);
  // Form first, rules second: is_valid needs a complete CleanupState, and only a state that passes
  // both leaves this function.
  if (!state || !state->is_valid()) return std::nullopt;
  return state;
}

json::Value install_view(const CleanupInstall& install) {
  json::Object object;
  object.reserve(kInstallKeys.size());
  object.push_back("scope", name(install.scope));
  object.push_back("dirText", install.dir_text);
  object.push_back("dirPhysical", install.dir_physical);
  object.push_back("uninstaller", nullable_view(install.uninstaller));
  // The scope's rule decides, so that a machine-scope install never writes an identity.
  object.push_back("uninstallerId", install.scope == InstallScope::user && install.uninstaller_id
                                        ? json::Value(file_identity_text(*install.uninstaller_id))
                                        : json::Value());
  // The executable's identity is written in either scope, unlike the uninstaller's; it is a plain
  // value in CleanupInstall and has no absent form.
  object.push_back("exeId", file_identity_text(install.exe_id));
  return object;
}

// An empty list becomes an empty array, not null, since the reader demands an array. Entries stay
// in the vector's order, oldest first.
json::Value offers_view(const std::vector<CleanupOffer>& offers) {
  json::Array array;
  array.reserve(offers.size());
  for (const CleanupOffer& offer : offers) {
    json::Object object;
    object.reserve(kOfferKeys.size());
    object.push_back("scope", name(offer.scope));
    object.push_back("dir", offer.dir);
    object.push_back("outcome", name(offer.outcome));
    object.push_back("code", code_view(offer.code));
    object.push_back("install", offer.install ? install_view(*offer.install) : json::Value());
    array.emplace_back(std::move(object));
  }
  return array;
}

std::expected<std::string, IoError> encode_state(const CleanupState& state) {
  // Checked before any text is produced, so that a state parse_state would refuse on the next
  // start is never encoded.
  if (!state.is_valid()) return std::unexpected(refusal(StateWriteRefusal::breaks_rules));
  std::string bytes;
  // The sink carries the same cap that load_state reads with, so a document that fits here is not
  // too long to be read back.
  json::StringSink sink(bytes, kStateFileCap);
  if (const auto written = json::write_compact(state_view(state), sink); !written) {
    // Every write error other than invalid UTF-8 is reported as over_cap. The partly filled string
    // is local and is dropped with the return.
    return std::unexpected(refusal(written.error() == json::WriteError::invalid_utf8 ? StateWriteRefusal::not_utf8
                                                                                     : StateWriteRefusal::over_cap));
  }
  return bytes;
}

}  // namespace desktop_core::app::electron_cleanup::run

/*
 * Turns the bytes of an import package into an owned record, or into the path of the first member
 * that fails its check. parse_package runs the JSON reader under a cost limit and gives the tree
 * to read_document, which walks the members in a fixed order and leaves the two larger sections to
 * read_source and read_settings. Section pairs a JSON object with its path, so a failing check at
 * any depth can name its member. The tree is changed while it is read: the token and the analytics
 * texts are wiped once copied or decoded, and TreeWipe clears the remaining strings at the end.
 */
#include "core/import/package/package.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/i18n/languages.hpp"
#include "core/json/reader.hpp"
#include "core/util/base64.hpp"

namespace desktop_core::import::package {

namespace {

template <class T>
using Got = std::expected<T, PackageRefusal>;

// Counted in characters, not bytes: a path of 4096 two-byte characters passes with 8192 bytes.
constexpr std::size_t kMaxPathChars = 4096;
// 2^53 - 1: up to here a double holds each whole number exactly, so a snapshot read as a double
// loses nothing.
constexpr std::uint64_t kMaxSnapshot = 9'007'199'254'740'991;
// What reading a text may build beyond its own size: a package is mostly long strings, so twice its length and
// a little more bounds the tree, while a text of tiny containers (which would build many times its size in
// memory) is refused as it is read.
constexpr std::uint64_t kCostSlack = 1'048'576;

// The wipe covers the capacity, not just the size, so that bytes left behind by an earlier, longer
// value go too. It has to run before clear, which sets the length to 0.
void wipe_string(std::string& s) {
  if (s.capacity() > 0) util::secret::wipe(s.data(), s.capacity());
  s.clear();
}

// Wipes every string of the tree (keys are the package's own names, never a value).
void wipe_strings(json::Value& value) {
  if (std::string* s = value.if_string()) {
    wipe_string(*s);
  } else if (json::Array* array = value.if_array()) {
    for (json::Value& item : *array) wipe_strings(item);
  } else if (json::Object* object = value.if_object()) {
    for (json::Member& member : *object) wipe_strings(member.value);
  }
}

// Whatever the reader answers, the tree's strings are wiped before it goes.
struct TreeWipe {
  // A reference, so the tree must outlive this object. parse_package declares it after the tree,
  // and destruction in reverse order then runs the wipe first.
  json::Value& root;
  ~TreeWipe() { wipe_strings(root); }
};

// Characters (Unicode scalar values) of a text that the JSON reader has checked as UTF-8.
std::size_t char_count(std::string_view text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per
  // character. For the two bytes C3 A9, A9 & 0xC0 is 0x80 and is skipped, so the count is 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool chars_within(std::string_view text, std::size_t min, std::size_t max) {
  const std::size_t n = char_count(text);
  return n >= min && n <= max;
}

// True for an empty text as well, so the fingerprint check tests the length on its own.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One object of the document and its path.
struct Section {
  // Points into the parsed tree and does not own it, so a Section must not outlive the tree.
  json::Object* object;
  std::string path;

  // With path "$.source" and name "shell" the refusal holds "$.source.shell".
  PackageRefusal refuse(std::string_view name) const { return PackageRefusal{path + "." + std::string(name)}; }
  // The const covers the Section only. The member comes back mutable, which lets file and
  // read_document wipe a text in place.
  json::Value* find(std::string_view name) const { return object->find(name); }

  // A present string member.
  Got<std::string*> text(std::string_view name) const {
    // A missing member and one of another type end in the same refusal.
    json::Value* value = find(name);
    std::string* s = value != nullptr ? value->if_string() : nullptr;
    if (s == nullptr) return std::unexpected(refuse(name));
    return s;
  }
  // A present member that is a string or null (null: nullptr).
  Got<std::string*> text_or_null(std::string_view name) const {
    json::Value* value = find(name);
    // Null has to be written out in the document: a missing member falls through to text and is
    // refused.
    if (value != nullptr && value->is_null()) return nullptr;
    return text(name);
  }
  // A present text of one of the given names: its index.
  template <std::size_t N>
  Got<std::size_t> one_of(std::string_view name, const std::array<std::string_view, N>& names) const {
    auto s = text(name);
    if (!s) return std::unexpected(std::move(s.error()));
    // The match is exact, case included. Callers cast the resulting index to an enum.
    const auto at = std::find(names.begin(), names.end(), **s);
    if (at == names.end()) return std::unexpected(refuse(name));
    return static_cast<std::size_t>(at - names.begin());
  }
  // A present text of min to max characters, copied out.
  Got<std::string> chars(std::string_view name, std::size_t min, std::size_t max) const {
    auto s = text(name);
    if (!s || !chars_within(**s, min, max)) return std::unexpected(refuse(name));
    return **s;
  }
  // There are two levels to test: an error means the member was refused, while a good result that
  // holds an empty optional means it was null.
  Got<std::optional<std::string>> chars_or_null(std::string_view name, std::size_t min, std::size_t max) const {
    auto s = text_or_null(name);
    if (!s) return std::unexpected(std::move(s.error()));
    if (*s == nullptr) return std::optional<std::string>();
    if (!chars_within(**s, min, max)) return std::unexpected(refuse(name));
    return std::optional<std::string>(**s);
  }
  Got<bool> boolean(std::string_view name) const {
    json::Value* value = find(name);
    const bool* b = value != nullptr ? value->if_bool() : nullptr;
    if (b == nullptr) return std::unexpected(refuse(name));
    return *b;
  }
  Got<Section> section(std::string_view name) const {
    json::Value* value = find(name);
    json::Object* object = value != nullptr ? value->if_object() : nullptr;
    if (object == nullptr) return std::unexpected(refuse(name));
    return Section{object, path + "." + std::string(name)};
  }
  // An analytics file: null, or a strict Base64 text decoded in one pass into a buffer sized from it. The text
  // is wiped and released as soon as it is read, so that the tree and the decoded files are not both held whole.
  Got<std::optional<util::secret::SecretBytes>> file(std::string_view name) const {
    json::Value* value = find(name);
    if (value != nullptr && value->is_null()) return std::optional<util::secret::SecretBytes>();
    std::string* s = value != nullptr ? value->if_string() : nullptr;
    if (s == nullptr) return std::unexpected(refuse(name));
    // Stays empty when the size check or the decoding fails. Both failures then run through the
    // same wipe as a good text, before the refusal is returned.
    std::optional<util::secret::SecretBytes> decoded;
    if (const auto size = util::base64::strict_decoded_size(*s)) {
      decoded.emplace(*size);
      if (!util::base64::decode_strict_into(*s, decoded->mutable_bytes())) decoded.reset();
    }
    wipe_string(*s);
    // wipe_string keeps the allocation; the swap gives it to a temporary, which frees it at the
    // end of the statement.
    std::string().swap(*s);
    if (!decoded) return std::unexpected(refuse(name));
    return decoded;
  }
};

// A whole number from 0 to 2^53 - 1, in any of the JSON reader's number forms (5.0 is 5).
std::optional<std::uint64_t> whole_snapshot(const json::Value& value) {
  // A number held as an unsigned integer is settled here; one above the limit is refused without
  // trying the double form.
  if (const std::uint64_t* u = value.if_u64()) {
    if (*u <= kMaxSnapshot) return *u;
    return std::nullopt;
  }
  if (const double* d = value.if_f64()) {
    // The range is tested before the cast, because converting a NaN, an infinity or an
    // out-of-range double to an integer is undefined. 5.0 passes; 5.5 fails, as its floor is 5.
    if (std::isfinite(*d) && *d >= 0 && *d <= static_cast<double>(kMaxSnapshot) && std::floor(*d) == *d) {
      return static_cast<std::uint64_t>(*d);
    }
  }
  return std::nullopt;
}

// The position of a match in these tables is cast straight to an enum, so their order is tied to
// the enum codes: "final" stands at 1, as PackageStage::final does. Swapping two names would still
// compile and silently change the meaning.
constexpr std::array<std::string_view, 2> kStages = {"preflight", "final"};
constexpr std::array<std::string_view, 2> kPlatforms = {"darwin", "win32"};
constexpr std::array<std::string_view, 2> kArches = {"arm64", "x64"};
constexpr std::array<std::string_view, 2> kScopes = {"user", "machine"};
// Used in both directions: read_settings turns a position into a Theme, and name turns a Theme
// back into its text.
constexpr std::array<std::string_view, 3> kThemes = {"system", "light", "dark"};

// Returns at the first refusal, so the order of the reads decides which path is reported when
// several members are wrong. The rules that tie scope and uninstaller to the platform come last,
// once each member has passed its own check.
Got<PackageSource> read_source(const Section& top) {
  auto source = top.section("source");
  if (!source) return std::unexpected(std::move(source.error()));
  PackageSource out;
  auto shell = source->text("shell");
  if (!shell || **shell != "electron") return std::unexpected(source->refuse("shell"));
  auto version = source->text("bridgeVersion");
  if (!version || !journal::is_bridge_version(**version)) return std::unexpected(source->refuse("bridgeVersion"));
  out.bridge_version = **version;
  auto platform = source->one_of("platform", kPlatforms);
  if (!platform) return std::unexpected(std::move(platform.error()));
  out.platform = static_cast<journal::Platform>(*platform);
  auto arch = source->one_of("arch", kArches);
  if (!arch) return std::unexpected(std::move(arch.error()));
  out.arch = static_cast<SourceArch>(*arch);
  auto user_data = source->chars("userDataPath", 1, kMaxPathChars);
  if (!user_data) return std::unexpected(std::move(user_data.error()));
  out.user_data_path = std::move(*user_data);

  auto install = source->section("install");
  if (!install) return std::unexpected(std::move(install.error()));
  auto dir = install->chars("dir", 1, kMaxPathChars);
  if (!dir) return std::unexpected(std::move(dir.error()));
  out.install_dir = std::move(*dir);
  // Not read through one_of, because null is a valid answer here. It leaves install_scope empty,
  // and the platform rules at the end settle whether that is allowed.
  auto scope = install->text_or_null("scope");
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (*scope != nullptr) {
    const auto at = std::find(kScopes.begin(), kScopes.end(), **scope);
    if (at == kScopes.end()) return std::unexpected(install->refuse("scope"));
    out.install_scope = static_cast<journal::InstallScope>(at - kScopes.begin());
  }
  auto exe = install->chars("exePath", 1, kMaxPathChars);
  if (!exe) return std::unexpected(std::move(exe.error()));
  out.exe_path = std::move(*exe);
  auto uninstaller = install->chars_or_null("uninstallerPath", 1, kMaxPathChars);
  if (!uninstaller) return std::unexpected(std::move(uninstaller.error()));
  out.uninstaller_path = std::move(*uninstaller);

  // A Windows install always has a scope; a macOS one has neither a scope nor an uninstaller.
  if (out.platform == journal::Platform::win32 && !out.install_scope) return std::unexpected(install->refuse("scope"));
  if (out.platform == journal::Platform::darwin) {
    if (out.install_scope) return std::unexpected(install->refuse("scope"));
    if (out.uninstaller_path) return std::unexpected(install->refuse("uninstallerPath"));
  }
  return out;
}

// Only uiLang may be null. Each other member must be present with its own type: a missing flag
// refuses the package and does not fall back to the default in PackageSettings.
Got<PackageSettings> read_settings(const Section& top) {
  auto settings = top.section("settings");
  if (!settings) return std::unexpected(std::move(settings.error()));
  PackageSettings out;
  auto lang = settings->text_or_null("uiLang");
  if (!lang) return std::unexpected(std::move(lang.error()));
  if (*lang != nullptr) {
    const auto& codes = i18n::SUPPORTED_LANGUAGES;
    if (std::find(codes.begin(), codes.end(), **lang) == codes.end()) {
      return std::unexpected(settings->refuse("uiLang"));
    }
    out.ui_lang = **lang;
  }
  auto theme = settings->one_of("theme", kThemes);
  if (!theme) return std::unexpected(std::move(theme.error()));
  out.theme = static_cast<Theme>(*theme);

  // Pairs each member name with the field it fills. The loop reads in table order, so this order
  // also decides which bad flag is reported first.
  const std::pair<std::string_view, bool*> flags[] = {{"startServerOnLaunch", &out.start_server_on_launch},
                                                      {"autoStart", &out.auto_start},
                                                      {"dashboardIntroShown", &out.dashboard_intro_shown}};
  for (const auto& [name, target] : flags) {
    auto flag = settings->boolean(name);
    if (!flag) return std::unexpected(std::move(flag.error()));
    *target = *flag;
  }
  auto progress = settings->section("setupProgress");
  if (!progress) return std::unexpected(std::move(progress.error()));
  const std::pair<std::string_view, bool*> steps[] = {{"extensionConnected", &out.setup_progress.extension_connected},
                                                      {"sttConfigured", &out.setup_progress.stt_configured},
                                                      {"meetJoined", &out.setup_progress.meet_joined},
                                                      {"firstSubtitle", &out.setup_progress.first_subtitle}};
  for (const auto& [name, target] : steps) {
    auto flag = progress->boolean(name);
    if (!flag) return std::unexpected(std::move(flag.error()));
    *target = *flag;
  }
  // The document nests these two flags while PackageSettings holds them flat, so a refusal here
  // reads "$.settings.migrationFlags.settingsMigratedV1".
  auto migration = settings->section("migrationFlags");
  if (!migration) return std::unexpected(std::move(migration.error()));
  const std::pair<std::string_view, bool*> done[] = {
      {"settingsMigratedV1", &out.settings_migrated_v1},
      {"setupProgressSttReadinessV2", &out.setup_progress_stt_readiness_v2}};
  for (const auto& [name, target] : done) {
    auto flag = migration->boolean(name);
    if (!flag) return std::unexpected(std::move(flag.error()));
    *target = *flag;
  }
  return out;
}

// Fills a local package and returns it only after the last member has passed, so a refusal never
// gives the caller a half-filled record. The root is mutable because some texts are wiped during
// the walk.
Got<ImportPackage> read_document(json::Value& root) {
  json::Object* object = root.if_object();
  if (object == nullptr) return std::unexpected(PackageRefusal{"$"});
  const Section top{object, "$"};

  auto schema = top.text("schema");
  if (!schema || **schema != kSchema) return std::unexpected(top.refuse("schema"));
  auto id_text = top.text("migrationId");
  if (!id_text) return std::unexpected(std::move(id_text.error()));
  auto id = journal::MigrationId::parse(**id_text);
  if (!id) return std::unexpected(top.refuse("migrationId"));
  // The id has to be parsed before this point, as ImportPackage can only be constructed with one.
  ImportPackage package(std::move(*id));
  auto stage = top.one_of("stage", kStages);
  if (!stage) return std::unexpected(std::move(stage.error()));
  package.stage = static_cast<PackageStage>(*stage);
  const json::Value* snapshot = top.find("snapshotAt");
  // A missing snapshot, one of another type and one out of range all end in the same refusal.
  const auto at = snapshot != nullptr ? whole_snapshot(*snapshot) : std::nullopt;
  if (!at) return std::unexpected(top.refuse("snapshotAt"));
  package.snapshot_at = *at;

  auto source = read_source(top);
  if (!source) return std::unexpected(std::move(source.error()));
  package.source = std::move(*source);

  auto secrets = top.section("secrets");
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  auto token = secrets->text("wsAuthToken");
  if (!token) return std::unexpected(std::move(token.error()));
  // The verdict is taken before the wipe, which empties the text: a count made afterwards would
  // give 0 and refuse a good token.
  const bool token_fits = chars_within(**token, 16, 4096);
  if (token_fits) package.ws_auth_token = util::secret::SecretBytes(std::string_view(**token));
  wipe_string(**token);
  if (!token_fits) return std::unexpected(secrets->refuse("wsAuthToken"));

  auto identity = top.section("identity");
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto device = identity->chars("deviceId", 1, 1024);
  if (!device) return std::unexpected(std::move(device.error()));
  package.device_id = std::move(*device);
  auto fingerprint = identity->text("fingerprintV1");
  // size counts bytes, which equals characters here because the hex check admits ASCII only.
  if (!fingerprint || (*fingerprint)->size() != 64 || !is_lower_hex(**fingerprint)) {
    return std::unexpected(identity->refuse("fingerprintV1"));
  }
  package.fingerprint_v1 = **fingerprint;

  auto settings = read_settings(top);
  if (!settings) return std::unexpected(std::move(settings.error()));
  package.settings = std::move(*settings);

  auto analytics = top.section("analytics");
  if (!analytics) return std::unexpected(std::move(analytics.error()));
  auto outbox = analytics->file("outboxFile");
  if (!outbox) return std::unexpected(std::move(outbox.error()));
  package.analytics[static_cast<std::size_t>(AnalyticsFileKind::outbox)] = std::move(*outbox);
  auto buffer = analytics->section("serverBuffer");
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  // The document's names differ from the kinds: "pending" fills the slot of
  // AnalyticsFileKind::buffer. The code of a kind is its index in the analytics array, the same
  // index that ImportPackage::file uses.
  const std::pair<std::string_view, AnalyticsFileKind> files[] = {
      {"pending", AnalyticsFileKind::buffer},
      {"lease", AnalyticsFileKind::buffer_lease},
      {"leaseMeta", AnalyticsFileKind::buffer_lease_meta},
      {"healthMeta", AnalyticsFileKind::buffer_health_meta}};
  for (const auto& [name, kind] : files) {
    auto file = buffer->file(name);
    if (!file) return std::unexpected(std::move(file.error()));
    package.analytics[static_cast<std::size_t>(kind)] = std::move(*file);
  }
  return package;
}

}  // namespace

// The code is used as an index unchecked, so the argument has to be one of the three named themes.
std::string_view name(Theme theme) { return kThemes[static_cast<std::size_t>(theme)]; }

std::expected<ImportPackage, PackageRefusal> parse_package(std::string_view bytes) {
  json::Options options;
  options.duplicates = json::Duplicates::keep_last;
  // Grows with the input: a package of 1,000,000 bytes may cost 2,000,000 + 1,048,576 = 3,048,576.
  options.cost_limit = 2 * static_cast<std::uint64_t>(bytes.size()) + kCostSlack;
  auto parsed = json::parse(bytes, options);
  // Text that the reader refuses gets the same path as a document whose root is not an object.
  if (!parsed) return std::unexpected(PackageRefusal{"$"});
  // Stands between the parse and the read so that the wipe also runs on each early return of
  // read_document. The answer is built before the wipe and owns copies of its texts, so it is not
  // affected.
  TreeWipe wipe{*parsed};
  return read_document(*parsed);
}

// Views the same bytes as characters without copying them, so the caller has no second buffer to
// wipe.
std::expected<ImportPackage, PackageRefusal> parse_package(std::span<const std::uint8_t> bytes) {
  return parse_package(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace desktop_core::import::package

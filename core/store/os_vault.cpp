/*
 * Keeps secret records in a credential store and turns the store's failures into the vault's own
 * errors. Opening goes in a fixed order: the service name is checked, a factory makes the store,
 * and a probe read decides between a working vault, an unsupported system and a failure. An opened
 * vault holds the checked name and refuses records of another service before it calls the store.
 */
#include "core/store/os_vault.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/store/file_credential_store.hpp"

namespace desktop_core::store::os_vault {

namespace {

namespace cs = credential_store;

constexpr std::string_view kReleaseName = "app.velquarin.desktop";
constexpr std::string_view kDevName = "app.velquarin.desktop.dev";
constexpr std::string_view kTestInfix = ".test-";

struct KindRow {
  std::string_view name;
  std::string_view text;
};
// Rows are indexed by the enum's number in kind_text and kind_name, so their order must follow
// VaultErrorKind exactly; a new case needs its row at the same position, or later kinds would
// report the wrong text.
constexpr std::array<KindRow, 14> kKinds{{
    {"NoStorageAccess", "no storage access"},
    {"PlatformFailure", "platform failure"},
    {"NoEntry", "no entry"},
    {"BadEncoding", "bad encoding"},
    {"BadDataFormat", "bad data format"},
    {"BadStoreFormat", "bad store format"},
    {"TooLong", "name or value too long"},
    {"Invalid", "invalid parameter"},
    {"Ambiguous", "ambiguous record"},
    {"NoDefaultStore", "no default store"},
    {"NotSupportedByStore", "not supported by store"},
    {"Unknown", "unknown keystore error"},
    {"Io", "vault file i/o"},
    {"WrongService", "key of another service"},
}};

VaultError invalid() { return VaultError{VaultErrorKind::Invalid, std::nullopt}; }

// Accepts only a non-empty run of decimal digits that fits 32 bits: "1168" gives 1168, while "12a"
// and "4294967296", one past the maximum, give none.
std::optional<std::uint32_t> decimal_code(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

cs::EntrySpec entry_of(std::string_view service, std::string_view name) {
  return cs::EntrySpec{std::string(service), std::string(name), std::string(kPersistence)};
}

}  // namespace

std::string_view kind_text(VaultErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].text; }
std::string_view kind_name(VaultErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

std::string VaultError::display() const {
  std::string out = fmt::format("secret vault: {}", kind_text(kind));
  if (os_code) out += fmt::format(" (os code {})", *os_code);
  return out;
}

std::string VaultError::debug() const {
  if (os_code) return fmt::format("VaultError {{ kind: {}, os_code: Some({}) }}", kind_name(kind), *os_code);
  return fmt::format("VaultError {{ kind: {}, os_code: None }}", kind_name(kind));
}

// Gets the code in two ways: five known names must match the whole text, and two prefixes may be
// followed by a decimal number. "Windows ERROR_NOT_FOUND" gives 1168 from the table, "Linux error
// code 13" gives 13 from its digits, and other text gives none.
std::optional<std::uint32_t> code_from_platform_text(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 5> kNamed{{
      {"Windows ERROR_NOT_FOUND", 1168},
      {"Windows ERROR_BAD_USERNAME", 2202},
      {"Windows ERROR_INVALID_FLAGS", 1004},
      {"Windows ERROR_INVALID_PARAMETER", 87},
      {"Windows ERROR_NO_SUCH_LOGON_SESSION", 1312},
  }};
  for (const auto& [name, code] : kNamed) {
    if (text == name) return code;
  }
  // The Linux file store reports its errno the same way.
  for (std::string_view prefix : {std::string_view("Windows error code "), std::string_view("Linux error code ")}) {
    if (text.starts_with(prefix)) return decimal_code(text.substr(prefix.size()));
  }
  return std::nullopt;
}

// The cast works because VaultErrorKind starts with the store's cases under the same numbers; the
// vault's own kinds must stay after them. The error's bytes are wiped here, so a caller must not
// use them afterwards.
VaultError VaultError::from_store_error(cs::StoreError&& error) {
  VaultError out{static_cast<VaultErrorKind>(error.error), std::nullopt};
  switch (error.error) {
    case cs::StoreErrorCase::PlatformFailure:
    case cs::StoreErrorCase::NoStorageAccess:
    case cs::StoreErrorCase::BadDataFormat:
      // Only these three cases have their platform text searched for a code. PlatformFailure with
      // "Windows ERROR_NOT_FOUND" ends up displayed as "secret vault: platform failure (os code
      // 1168)".
      out.os_code = code_from_platform_text(error.platform_text);
      break;
    default:
      break;
  }
  error.bad_bytes.wipe();
  return out;
}

// The prefix becomes part of the stored key, so changing one leaves records written under the old
// prefix unfound. The return after the switch serves values outside the enum.
std::string_view record_prefix(RecordKind kind) {
  switch (kind) {
    case RecordKind::WsToken:
      return "ws-token/";
    case RecordKind::Probe:
      return "probe/";
    case RecordKind::ImportCheck:
      return "import-check/";
  }
  return "";
}

std::string_view record_log_name(RecordKind kind) {
  switch (kind) {
    case RecordKind::WsToken:
      return "ws-token";
    case RecordKind::Probe:
      return "probe";
    case RecordKind::ImportCheck:
      return "import-check";
  }
  return "";
}

std::string_view record_kind_name(RecordKind kind) {
  switch (kind) {
    case RecordKind::WsToken:
      return "WsToken";
    case RecordKind::Probe:
      return "Probe";
    case RecordKind::ImportCheck:
      return "ImportCheck";
  }
  return "";
}

VaultRecord VaultRecord::make(std::string_view service, RecordKind kind, std::string_view id) {
  return VaultRecord{std::string(service), std::string(record_prefix(kind)) + std::string(id), kind};
}

std::expected<std::string, VaultError> check_service_name(std::string_view name) {
  if (name == kReleaseName || name == kDevName) return std::string(name);
  const std::string test_prefix = std::string(kReleaseName) + std::string(kTestInfix);
  // The strict size comparison demands at least one character after the prefix: a name ending in
  // ".test-" is refused, ".test-1f" passes, and ".test-1F" is refused because upper case is
  // outside the set.
  if (name.size() > test_prefix.size() && name.starts_with(test_prefix)) {
    for (char c : name.substr(test_prefix.size())) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
      if (!ok) return std::unexpected(invalid());
    }
    return std::string(name);
  }
  return std::unexpected(invalid());
}

std::string release_service_name() { return std::string(kReleaseName); }

cs::Modifiers vault_modifiers() { return cs::Modifiers{"", ".", ""}; }

StoreFactory store_factory(cs::StoreMaker maker) {
  return [maker = std::move(maker)]() { return maker(vault_modifiers()); };
}

StoreFactory store_factory() { return store_factory(file_credential_store::platform_store_maker()); }

// Only whether the store answers matters, so a value that happens to be there is wiped unread and
// a missing entry counts as working too.
ProbeResult probe_entry(cs::CredentialStore& store, std::string_view service, std::string_view probe_id) {
  const auto record = VaultRecord::make(service, RecordKind::Probe, probe_id);
  auto value = store.get(entry_of(record.service, record.name));
  if (value) {
    value->wipe();
    return {ProbeAnswer::works, std::nullopt};
  }
  switch (value.error().error) {
    case cs::StoreErrorCase::NoEntry:
      return {ProbeAnswer::works, std::nullopt};
    case cs::StoreErrorCase::NoDefaultStore:
    case cs::StoreErrorCase::NotSupportedByStore:
      value.error().bad_bytes.wipe();
      return {ProbeAnswer::unsupported, std::nullopt};
    default:
      return {ProbeAnswer::failed, VaultError::from_store_error(std::move(value.error()))};
  }
}

std::expected<OsVault, OpenError> OsVault::open(std::string_view service, std::string_view probe_id) {
  return open(service, probe_id, store_factory());
}

// A bad name ends the call before a store is made. A factory failure is reported as a VaultError
// whatever its case; Unsupported comes only from the probe. Callers depend on the difference:
// SecretMode::from_open falls back to plaintext on Unsupported and blocks on a VaultError.
std::expected<OsVault, OpenError> OsVault::open(std::string_view service, std::string_view probe_id,
                                                const StoreFactory& factory) {
  auto name = check_service_name(service);
  if (!name) return std::unexpected(OpenError{name.error()});
  auto store = factory();
  if (!store) return std::unexpected(OpenError{VaultError::from_store_error(std::move(store.error()))});
  auto probe = probe_entry(**store, *name, probe_id);
  switch (probe.answer) {
    case ProbeAnswer::works:
      return OsVault(std::move(*name), std::move(*store));
    case ProbeAnswer::unsupported:
      return std::unexpected(OpenError{Unsupported{}});
    case ProbeAnswer::failed:
      break;
  }
  return std::unexpected(OpenError{*probe.error});
}

std::expected<void, VaultError> OsVault::check_record(const VaultRecord& record) const {
  if (record.service != service_) return std::unexpected(VaultError{VaultErrorKind::WrongService, std::nullopt});
  return {};
}

// Callers must test two levels: an error means the read failed, while success with an empty
// optional means there is no entry. token_in_keystore starts a migration only in the second case.
std::expected<std::optional<util::secret::SecretBytes>, VaultError> OsVault::get(const VaultRecord& record) const {
  if (auto ok = check_record(record); !ok) return std::unexpected(ok.error());
  auto value = store_->get(entry_of(record.service, record.name));
  if (value) {
    VQ_INFO(kLogTarget, fmt::format("vault: read {}", record_log_name(record.kind)));
    return std::optional<util::secret::SecretBytes>(std::move(*value));
  }
  if (value.error().error == cs::StoreErrorCase::NoEntry) return std::optional<util::secret::SecretBytes>{};
  return std::unexpected(VaultError::from_store_error(std::move(value.error())));
}

std::expected<void, VaultError> OsVault::set(const VaultRecord& record, std::span<const std::uint8_t> value) const {
  if (auto ok = check_record(record); !ok) return ok;
  auto done = store_->set(entry_of(record.service, record.name), value);
  if (!done) return std::unexpected(VaultError::from_store_error(std::move(done.error())));
  return {};
}

std::expected<void, VaultError> OsVault::remove(const VaultRecord& record) const {
  if (auto ok = check_record(record); !ok) return ok;
  auto done = store_->remove(entry_of(record.service, record.name));
  // Treating a missing entry as success makes removal repeatable, and lets a rollback in
  // migrate_plaintext count as done when nothing was stored.
  if (!done && done.error().error != cs::StoreErrorCase::NoEntry) {
    return std::unexpected(VaultError::from_store_error(std::move(done.error())));
  }
  return {};
}

// Neither checks the name nor builds a store; both happen in VaultProvider::open, so a bad service
// name shows up there as an Invalid error.
VaultProvider open_os_vault(std::string_view service) { return VaultProvider(std::string(service), store_factory()); }

}  // namespace desktop_core::store::os_vault

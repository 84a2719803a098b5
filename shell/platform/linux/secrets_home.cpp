/*
 * Decides once per process whether secrets live in the session's Secret Service or in files, and
 * hands out the credential store and data protector that follow that decision. The decision opens
 * a connection of its own to the session bus, asks whether the service is running and then whether
 * it has a default keyring; the first failing step gives the logged reason. When the keyring wins,
 * secrets still in files are moved before any caller learns the result. Store maker and protector
 * both hold the shared home and ask it only when used, so creating them triggers no bus traffic.
 */
#include "shell/platform/linux/secrets_home.hpp"

#include <gio/gio.h>

#include <cstdlib>

#include "core/log/log.hpp"
#include "core/store/file_credential_store.hpp"
#include "core/store/os_vault.hpp"
#include "shell/platform/linux/secret_service.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

namespace {

namespace cs = desktop_core::store::credential_store;
namespace dp = desktop_core::store::data_protection;
namespace fcs = desktop_core::store::file_credential_store;

constexpr std::string_view kLogTarget = "velquarin_desktop_lib::platform::linux_ports";
constexpr const char* kSecretsName = "org.freedesktop.secrets";
// A running service answers at once; this only bounds a hung one.
constexpr int kCallTimeoutMs = 5000;

// One method call on the connection, without starting a service for it; none on any failure.
GVariant* call(GDBusConnection* connection, const char* name, const char* path, const char* interface,
               const char* method, GVariant* args, const char* answer_type) {
  GError* error = nullptr;
  GVariant* answer =
      g_dbus_connection_call_sync(connection, name, path, interface, method, args, G_VARIANT_TYPE(answer_type),
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  // The error's text is dropped, since callers tell failure by the null answer alone; a non-null
  // answer is theirs to unref.
  g_clear_error(&error);
  return answer;
}

// The order matters: the bus itself answers NameHasOwner, so a null there means the bus failed,
// while a null from ReadAlias, asked only once an owner is known, counts as no default keyring.
std::optional<NoKeyringReason> ask_bus(GDBusConnection* connection) {
  GVariant* owned = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", kSecretsName), "(b)");
  if (owned == nullptr) return NoKeyringReason::bus_unreachable;
  // The "b" format writes a gboolean, which is an int, so a C++ bool here would be overrun.
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (!has_owner) return NoKeyringReason::no_service;
  GVariant* alias = call(connection, kSecretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                         "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  if (alias == nullptr) return NoKeyringReason::no_default_keyring;
  // "&o" lends a pointer into the answer, so the comparison has to be finished before the unref
  // below.
  const gchar* path = nullptr;
  g_variant_get(alias, "(&o)", &path);
  // "/" is the service's answer for an alias that names no collection.
  const bool none = path == nullptr || std::string_view(path) == "/";
  g_variant_unref(alias);
  if (none) return NoKeyringReason::no_default_keyring;
  return std::nullopt;
}

}  // namespace

std::string_view reason_name(NoKeyringReason reason) {
  switch (reason) {
    case NoKeyringReason::no_session_bus: return "no_session_bus";
    case NoKeyringReason::bus_unreachable: return "bus_unreachable";
    case NoKeyringReason::no_service: return "no_service";
    case NoKeyringReason::no_default_keyring: return "no_default_keyring";
  }
  return "no_service";
}

std::optional<NoKeyringReason> keyring_missing(const std::optional<std::string>& address) {
  if (!address || address->empty()) return NoKeyringReason::no_session_bus;
  GError* error = nullptr;
  // The message-bus flag makes GIO send the Hello that a bus demands before it routes calls.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  if (connection == nullptr) return NoKeyringReason::bus_unreachable;
  const std::optional<NoKeyringReason> missing = ask_bus(connection);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return missing;
}

std::shared_ptr<SecretsHome> SecretsHome::create(Places places, BusAddress bus) {
  // The constructor is private, out of make_shared's reach; shared ownership is needed because
  // shared_from_this is used below.
  return std::shared_ptr<SecretsHome>(new SecretsHome(std::move(places), std::move(bus)));
}

std::shared_ptr<SecretsHome> SecretsHome::of_user() {
  return create(Places{fcs::default_root(), dp::default_key_file()}, []() -> std::optional<std::string> {
    // Read when the choice is made, not when the home is created, so an address set in between
    // counts.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) return std::nullopt;
    return std::string(address);
  });
}

void SecretsHome::choose() {
  // Threads arriving during the choice wait until the move has finished too. Nothing called in
  // here may use keyring(), which would wait on itself.
  std::call_once(chosen_, [this] {
    const std::optional<NoKeyringReason> missing = keyring_missing(bus_ ? bus_() : std::nullopt);
    keyring_ = !missing;
    if (missing) {
      VQ_INFO(kLogTarget, "secrets: kept in files of mode 0600; the session has no Secret Service",
              {"reason", reason_name(*missing)});
      return;
    }
    VQ_INFO(kLogTarget, "secrets: kept in the session's Secret Service");
    move_files_in();
  });
}

void SecretsHome::move_files_in() const {
  std::uint64_t moved = 0;
  // Sorts each outcome: with three files, one moved, one already gone and one failing, the log
  // gets one WARN and count=1. A failure does not stop the files after it.
  const auto count = [&moved](std::expected<void, cs::StoreError> outcome) {
    if (outcome) {
      ++moved;
      return;
    }
    if (outcome.error().error == cs::StoreErrorCase::NoEntry) return;
    const auto error = desktop_core::store::os_vault::VaultError::from_store_error(std::move(outcome.error()));
    VQ_WARN(kLogTarget, "a secret could not be moved into the Secret Service; it stays in its file",
            {"error", desktop_core::store::os_vault::kind_name(error.kind)});
  };
  if (places_.credentials) {
    for (const auto& file : fcs::credential_files(*places_.credentials)) {
      count(secret_service::move_credential_file(file));
    }
  }
  if (places_.key_file) count(secret_service::move_key_file(*places_.key_file));
  if (moved > 0) VQ_INFO(kLogTarget, "secrets: moved from files into the Secret Service", {"count", moved});
}

bool SecretsHome::keyring() {
  choose();
  return keyring_;
}

cs::StoreMaker SecretsHome::store_maker() {
  return [self = shared_from_this()](
             const cs::Modifiers& modifiers) -> std::expected<std::shared_ptr<cs::CredentialStore>, cs::StoreError> {
    if (self->keyring()) return std::make_shared<secret_service::KeyringStore>(modifiers, self->places_.credentials);
    // Only the file store needs a root; the keyring branch above works without one.
    if (!self->places_.credentials) return std::unexpected(cs::StoreError{cs::StoreErrorCase::NoDefaultStore, {}, {}});
    return std::make_shared<fcs::FileCredentialStore>(*self->places_.credentials, modifiers);
  };
}

std::shared_ptr<dp::DataProtector> SecretsHome::protector() {
  // Without a key file path there is no protector, even if the keyring would be chosen.
  if (!places_.key_file) return nullptr;
  return std::make_shared<dp::UserKeyProtector>(
      [self = shared_from_this(), file = *places_.key_file](bool create) {
        // The source is built anew for each key request, and the first request may be what makes
        // the choice.
        return self->keyring() ? secret_service::keyring_key_source(file)(create) : dp::key_file_source(file)(create);
      });
}

}  // namespace velquarin_desktop_lib::platform::linux_ports

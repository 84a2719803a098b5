#pragma once

// Where this process keeps its secrets (the vault's records and the data-protection key), chosen once, at their
// first use during the start: the session's Secret Service when the session bus has one (org.freedesktop.secrets
// owned by a running service, not started for the asking) with a default keyring; else the 0600 files of the file
// store and the key file, as in a bare session or CI. The choice is logged once, at INFO under the target
// "velquarin_desktop_lib::platform::linux_ports":
//   "secrets: kept in the session's Secret Service"
//   "secrets: kept in files of mode 0600; the session has no Secret Service" reason=no_session_bus|bus_unreachable|
//                                                                          no_service|no_default_keyring
// A Secret Service once chosen stays chosen: its later failures are the vault's errors, never a switch to files.
// When it is chosen, the secrets found in files move into it first (secret_service.hpp), with INFO
// "secrets: moved from files into the Secret Service" count=N, and WARN "a secret could not be moved into the
// Secret Service; it stays in its file" error=<the store error's case> for each that did not move.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/credential_store.hpp"
#include "core/store/data_protection.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

enum class NoKeyringReason : std::uint8_t { no_session_bus, bus_unreachable, no_service, no_default_keyring };
// "no_session_bus", "bus_unreachable", "no_service", "no_default_keyring".
std::string_view reason_name(NoKeyringReason reason);

// Whether the session bus at `address` has a running Secret Service with a default keyring, asked on a connection
// of its own (no service is started for it): none when it has, else why not. Blocks for at most a few seconds.
std::optional<NoKeyringReason> keyring_missing(const std::optional<std::string>& address);

// Thread-safe; the choice is made once, by whichever use comes first.
class SecretsHome : public std::enable_shared_from_this<SecretsHome> {
 public:
  // Where the files are: the file store's root and the key file (none without a data folder).
  struct Places {
    std::optional<std::filesystem::path> credentials;
    std::optional<std::filesystem::path> key_file;
  };
  // The session bus's address, asked at the choice; none without a session bus.
  using BusAddress = std::function<std::optional<std::string>()>;

  static std::shared_ptr<SecretsHome> create(Places places, BusAddress bus);
  // The user's places (file_credential_store::default_root, data_protection::default_key_file) and
  // DBUS_SESSION_BUS_ADDRESS.
  static std::shared_ptr<SecretsHome> of_user();

  // True for the Secret Service; chooses (and moves) on the first call.
  bool keyring();
  // The vault's store: the keyring's or the files', by the choice made at its first call.
  desktop_core::store::credential_store::StoreMaker store_maker();
  // The data protector over the chosen place of its key; none without a data folder.
  std::shared_ptr<desktop_core::store::data_protection::DataProtector> protector();

 private:
  SecretsHome(Places places, BusAddress bus) : places_(std::move(places)), bus_(std::move(bus)) {}
  void choose();
  void move_files_in() const;

  const Places places_;
  const BusAddress bus_;
  std::once_flag chosen_;
  bool keyring_ = false;  // written once under chosen_
};

}  // namespace velquarin_desktop_lib::platform::linux_ports

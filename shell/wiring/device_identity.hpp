#pragma once

// The machine fingerprint reader of the cloud requests. An imported profile keeps its identity: a stored
// fingerprintV1 of 64 lower-case hex digits is the fingerprint. Otherwise it is the lower-case hex SHA-256 of the
// platform, the architecture and the sorted distinct hardware addresses of the adapters that are up, leaving out
// loopback adapters and all-zero addresses. The fingerprint is never logged and never sent.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge/identity/fingerprint_reader.hpp"
#include "core/net/adapters.hpp"

namespace velquarin_desktop_lib::wiring {

namespace identity = desktop_core::bridge::identity;
namespace adapters = desktop_core::net::adapters;

using AdapterList = std::function<std::expected<std::vector<adapters::AdapterEntry>, adapters::AdapterListError>()>;

// The fingerprint of an adapter list; no_usable_adapter when no entry is usable.
std::expected<std::string, identity::ReadFailure> fingerprint_of(std::span<const adapters::AdapterEntry> entries);

// Whether `text` is a stored fingerprint this reader takes: exactly 64 of 0-9 and a-f.
bool is_stored_fingerprint(std::string_view text);

// Thread-safe; each read asks the stored value first, then the adapter list (both block).
class DeviceIdentitySource final : public identity::FingerprintReader {
 public:
  static constexpr std::string_view kPlatform = "win32";
  static constexpr std::string_view kArch = "x64";

  // `stored` answers the configuration's fingerprintV1 (none without one); `list` the adapters.
  explicit DeviceIdentitySource(std::function<std::optional<std::string>()> stored,
                                AdapterList list = adapters::list_adapters);

  std::expected<std::string, identity::ReadFailure> read() const override;

 private:
  std::function<std::optional<std::string>()> stored_;
  AdapterList list_;
};

}  // namespace velquarin_desktop_lib::wiring

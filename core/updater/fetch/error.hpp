#pragma once

// How a manifest fetch, an installer download or its signature check fails: a kind, and for a refused manifest
// or signature the reason. The check pass logs the code text and publishes the failure; nothing here logs.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/net/http/port.hpp"
#include "core/updater/signature/signature.hpp"

namespace desktop_core::updater::fetch {

using updater::SignatureFault;

enum class FetchErrorKind : std::uint8_t {
  network = 0,
  timeout = 1,
  cancelled = 2,
  redirect = 3,
  status = 4,
  too_large = 5,
  refused = 6,    // the manifest broke a rule: the reason is a ManifestRefusal
  signature = 7,  // the installer's signature: the reason is a SignatureFault
  io = 8,
};

// Why a manifest was refused, in the order of its checks.
enum class ManifestRefusal : std::uint8_t {
  not_json = 0,
  shape = 1,
  version = 2,
  platforms = 3,
  url = 4,
  file_name = 5,
  signature = 6,
  min_os_missing = 7,
  min_os_invalid = 8,
  too_large = 9,
};

// "not_json", "shape", ... "too_large".
std::string_view display(ManifestRefusal refusal);

class FetchError {
 public:
  // One of the kinds without a reason (not refused, not signature).
  static FetchError of(FetchErrorKind kind) { return FetchError(kind, 0); }
  static FetchError refused(ManifestRefusal refusal) {
    return FetchError(FetchErrorKind::refused, static_cast<std::uint8_t>(refusal));
  }
  static FetchError signature(SignatureFault fault) {
    return FetchError(FetchErrorKind::signature, static_cast<std::uint8_t>(fault));
  }
  // The HTTP port's failure of the same name.
  static FetchError from_http(net::http::HttpFailure failure);

  FetchErrorKind kind() const { return kind_; }
  // The reason of a refused (ManifestRefusal) or signature (SignatureFault) error.
  ManifestRefusal refusal() const { return static_cast<ManifestRefusal>(reason_); }
  SignatureFault fault() const { return static_cast<SignatureFault>(reason_); }

  // The failure code of a check: "network", "timeout", "cancelled", "redirect", "status", "too_large", "io", or
  // "refused:" and "signature:" followed by the reason's name ("refused:min_os_invalid", "signature:key_id").
  std::string code() const;

  friend bool operator==(const FetchError&, const FetchError&) = default;

 private:
  FetchError(FetchErrorKind kind, std::uint8_t reason) : kind_(kind), reason_(reason) {}
  FetchErrorKind kind_;
  std::uint8_t reason_;
};

}  // namespace desktop_core::updater::fetch

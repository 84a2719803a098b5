#pragma once

// The host's platform and architecture as the analytics settings name them, and as the health events carry them.

#include <optional>
#include <string_view>

#include "core/analytics/lists.hpp"

namespace desktop_core::analytics {

struct HostTags {
  Platform platform = Platform::win32;
  Arch arch = Arch::x64;

  friend bool operator==(const HostTags&, const HostTags&) = default;
};

// "win32" or "darwin" with "x64" or "arm64", byte for byte; none for any other text.
std::optional<HostTags> host_tags(std::string_view platform, std::string_view arch);

struct HostTexts {
  std::string_view platform;
  std::string_view arch;
};

// The texts this build's settings give: ("win32", "x64").
constexpr HostTexts default_host_tags() { return {"win32", "x64"}; }

}  // namespace desktop_core::analytics

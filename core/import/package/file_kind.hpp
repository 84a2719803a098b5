#pragma once

// The analytics files that an import carries over from the older build, by kind. The package names them and the
// journal records their sizes; both know them only by these file names.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace desktop_core::import::package {

enum class AnalyticsFileKind : std::uint8_t {
  outbox = 0,             // "analytics-outbox.json"
  buffer = 1,             // "analytics-buffer.json"
  buffer_lease = 2,       // "analytics-buffer.json.lease"
  buffer_lease_meta = 3,  // "analytics-buffer.json.lease.meta"
  buffer_health_meta = 4, // "analytics-buffer.json.health.meta"
};

// Every kind in code order.
inline constexpr std::array<AnalyticsFileKind, 5> kAnalyticsFileKinds = {
    AnalyticsFileKind::outbox, AnalyticsFileKind::buffer, AnalyticsFileKind::buffer_lease,
    AnalyticsFileKind::buffer_lease_meta, AnalyticsFileKind::buffer_health_meta};

// The kind's file name.
std::string_view file_name(AnalyticsFileKind kind);
// The kind of a file name, compared byte for byte; none for any other name.
std::optional<AnalyticsFileKind> analytics_file_kind(std::string_view name);

}  // namespace desktop_core::import::package

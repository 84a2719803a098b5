/*
 * Maps each analytics file kind to its fixed file name and back; the reverse lookup compares
 * against the forward one, so the two directions cannot disagree.
 */
#include "core/import/package/file_kind.hpp"

namespace desktop_core::import::package {

std::string_view file_name(AnalyticsFileKind kind) {
  switch (kind) {
    case AnalyticsFileKind::outbox: return "analytics-outbox.json";
    case AnalyticsFileKind::buffer: return "analytics-buffer.json";
    case AnalyticsFileKind::buffer_lease: return "analytics-buffer.json.lease";
    case AnalyticsFileKind::buffer_lease_meta: return "analytics-buffer.json.lease.meta";
    case AnalyticsFileKind::buffer_health_meta: return "analytics-buffer.json.health.meta";
  }
  // Reached only by a value outside the enum, since the switch returns for each named kind.
  return "analytics-outbox.json";
}

std::optional<AnalyticsFileKind> analytics_file_kind(std::string_view name) {
  for (const AnalyticsFileKind kind : kAnalyticsFileKinds) {
    if (file_name(kind) == name) return kind;
  }
  return std::nullopt;
}

}  // namespace desktop_core::import::package

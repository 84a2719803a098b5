/*
 * Turns two texts into list members by exact lookup; one unknown text is enough to give no pair.
 */
#include "core/analytics/host_tags.hpp"

namespace desktop_core::analytics {

std::optional<HostTags> host_tags(std::string_view platform, std::string_view arch) {
  const std::optional<Platform> p = list_member<Platform>(platform);
  const std::optional<Arch> a = list_member<Arch>(arch);
  if (!p || !a) return std::nullopt;
  return HostTags{*p, *a};
}

}  // namespace desktop_core::analytics

#pragma once

// Whether an update offer is for this program and this system: newer than the running version, and no newer
// system asked for than the running one. One pure step; the check pass words and logs its outcome.

#include <optional>
#include <variant>

#include "core/updater/fetch/manifest.hpp"
#include "core/updater/os_version.hpp"
#include "core/util/version.hpp"

namespace desktop_core::updater::offer {

struct Newer {
  fetch::UpdateManifest manifest;  // handed back to go on with
};
struct NotNewer {};
struct MinOsTooHigh {
  util::version::Version version;  // the offered one
};
using OfferResult = std::variant<Newer, NotNewer, MinOsTooHigh>;

// not_newer unless the offer is greater than `running`; then min_os_too_high when the system's version is
// unknown or below the minimum (a Windows build n is 10.0.n), else newer.
OfferResult compare_offer(fetch::UpdateManifest manifest, const util::version::Version& running,
                          const std::optional<OsTriple>& system);

}  // namespace desktop_core::updater::offer

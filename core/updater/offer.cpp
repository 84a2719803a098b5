/*
 * Weighs an offered manifest, its version first and its minimum system second, and moves an
 * acceptable one into the answer.
 */
#include "core/updater/offer.hpp"

#include <utility>

namespace desktop_core::updater::offer {

namespace {

// Build 19045 becomes 10.0.19045, so either kind of minimum compares as a triple.
OsTriple as_triple(const OsVersion& version) {
  if (const auto* windows = std::get_if<WindowsBuild>(&version)) return {10, 0, windows->build};
  return std::get<OsTriple>(version);
}

}  // namespace

OfferResult compare_offer(fetch::UpdateManifest manifest, const util::version::Version& running,
                          const std::optional<OsTriple>& system) {
  if (!(manifest.version > running)) return NotNewer{};
  if (!system || *system < as_triple(manifest.min_os)) return MinOsTooHigh{manifest.version};
  return Newer{std::move(manifest)};
}

}  // namespace desktop_core::updater::offer

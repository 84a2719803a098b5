/*
 * Finds the earlier offer that concerns a given install, by scope and physical directory, so that
 * the pass can repeat its answer.
 */
#include "core/app/electron_cleanup/run/state.hpp"
#include "core/updater/nsis/path_form.hpp"
#include "core/updater/nsis/path_rules.hpp"

namespace desktop_core::app::electron_cleanup::run {

// Either comparison is enough: two texts that differ only in case match even when the path form
// does not call them equal.
bool same_install_dir(std::string_view a, std::string_view b, const updater::nsis::PathForm& form) {
  return form.paths_equal(a, b) || updater::nsis::text_equal_ignoring_case(a, b);
}

bool offer_matches(const CleanupOffer& offer, const CleanupInstall& install, const updater::nsis::PathForm& form) {
  return offer.scope == install.scope && same_install_dir(offer.dir, install.dir_physical, form);
}

// Answers the first match as an index, which stays usable in a copy of the state.
std::optional<std::size_t> find_matching_offer(const CleanupState& state, const CleanupInstall& install,
                                               const updater::nsis::PathForm& form) {
  for (std::size_t i = 0; i < state.offers.size(); ++i) {
    if (offer_matches(state.offers[i], install, form)) return i;
  }
  return std::nullopt;
}

}  // namespace desktop_core::app::electron_cleanup::run

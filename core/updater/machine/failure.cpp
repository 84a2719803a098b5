/*
 * Turns a failure stage's tag and detail byte into fixed text; the views point at string literals,
 * so they stay valid after the stage is gone.
 */
#include "core/updater/machine/failure.hpp"

namespace desktop_core::updater::machine {

std::string_view FailureStage::name() const {
  switch (tag) {
    case Tag::extract: return "extract";
    case Tag::layout: return "layout";
    case Tag::identity: return "identity";
    case Tag::version: return "version";
    case Tag::code_signature: return "code_signature";
    case Tag::bundle_min_os_too_high: return "bundle_min_os_too_high";
    case Tag::min_os_mismatch: return "min_os_mismatch";
    case Tag::changed: return "changed";
    // Only detail 1 gets the location name; any other detail reads as plain swap.
    case Tag::swap: return detail == 1 ? "swap_location" : "swap";
    case Tag::no_space: return "no_space";
    case Tag::io: return "io";
    case Tag::launch: return "launch";
    case Tag::staging:
      switch (static_cast<Staging>(detail)) {
        case Staging::candidates_dir_failed: return "candidates_dir_failed";
        case Staging::candidates_dir_moved: return "candidates_dir_moved";
        case Staging::candidate_unbound: return "candidate_unbound";
        case Staging::sentinel_failed: return "sentinel_failed";
        case Staging::sentinel_unbound: return "sentinel_unbound";
      }
      // A detail above 4 matches no case and ends here.
      return "staging";
  }
  // Reached by a tag value outside the enum, which then reads like io.
  return "io";
}

}  // namespace desktop_core::updater::machine

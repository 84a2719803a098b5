/*
 * Maps the status kinds and the manual reasons to fixed texts; neither switch has a default, so a
 * compiler can warn when an enumerator is missing.
 */
#include "core/updater/machine/status.hpp"

namespace desktop_core::updater::machine {

std::string_view kind_name(StatusKind kind) {
  switch (kind) {
    case StatusKind::idle: return "idle";
    case StatusKind::checking: return "checking";
    case StatusKind::downloading: return "downloading";
    case StatusKind::ready: return "ready";
    case StatusKind::manual: return "manual";
    case StatusKind::error: return "error";
  }
  // Reached by a value outside the enumerators, such as a cast 6.
  return "error";
}

std::string_view reason_name(ManualReason reason) {
  switch (reason) {
    case ManualReason::parent_not_writable: return "parent_not_writable";
    case ManualReason::swap_unsupported: return "swap_unsupported";
    case ManualReason::read_only: return "read_only";
    case ManualReason::bundle_locked: return "bundle_locked";
    case ManualReason::no_space: return "no_space";
    case ManualReason::not_a_bundle: return "not_a_bundle";
    case ManualReason::elevated: return "elevated";
    case ManualReason::stage_refused: return "stage_refused";
  }
  // UpdaterStatus carries the reason as a bare byte; a cast 8 ends here.
  return "stage_refused";
}

}  // namespace desktop_core::updater::machine

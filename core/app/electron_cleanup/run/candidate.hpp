#pragma once

// The old build's install as the candidate check proved it: the install the state keeps, the open files that pin
// it until the uninstaller starts, and the old executable's version.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/app/electron_cleanup/run/state.hpp"

namespace desktop_core::app::electron_cleanup::run {

// An open file that a candidate keeps pinned; closed when dropped.
class HeldHandle {
 public:
  virtual ~HeldHandle() = default;
};

// Answered by the port's check_candidate and consumed by its run_uninstaller. Move-only: the held files belong to
// one candidate, and they close when it is dropped.
struct CleanupCandidate {
  CleanupCandidate() = default;
  CleanupCandidate(CleanupCandidate&&) = default;
  CleanupCandidate& operator=(CleanupCandidate&&) = default;
  CleanupCandidate(const CleanupCandidate&) = delete;
  CleanupCandidate& operator=(const CleanupCandidate&) = delete;

  CleanupInstall install;
  // User scope: the uninstaller's and the old executable's open files, in that order; machine scope: none.
  std::vector<std::unique_ptr<HeldHandle>> held;
  std::array<std::uint64_t, 3> version{};  // the old executable's ProductVersion: major, minor, patch
};

}  // namespace desktop_core::app::electron_cleanup::run

#pragma once

// The token of a held install candidate: what the installer backend's stage answers and what the updater machine
// keeps while an update is ready. The held candidate itself (its open file, the pins of its parents, its launched
// slot) belongs to the backend; a token only shares it, so copies of a token all refer to the one held file.

#include <filesystem>
#include <memory>
#include <string>

#include "core/updater/fs_port.hpp"
#include "core/util/version.hpp"

namespace desktop_core::updater::nsis {

// Defined by the backend that holds the candidate open.
class HeldCandidate;

struct CandidateToken {
  std::filesystem::path path;      // the candidate's full path
  FileIdentity identity;           // the candidate file's identity at stage time
  FileIdentity app_identity;       // the installed program's executable at stage time
  std::shared_ptr<HeldCandidate> held;  // present in every token that the stage answered
  util::version::Version version;  // the offered version the candidate was staged for
  std::string product_name;        // the version resource as the stage read it
  std::string product_version;
};

}  // namespace desktop_core::updater::nsis

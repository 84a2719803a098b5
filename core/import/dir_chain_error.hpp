#pragma once

// The failure of the import's real-directory chain check.

#include <cstdint>
#include <string>

#include "core/util/io.hpp"

namespace desktop_core::import::dir_chain {

struct DirChainError {
  enum class Case : std::uint8_t { not_real, check_failed };
  Case error = Case::not_real;
  util::io::ErrorKind kind = util::io::ErrorKind::Other;  // for Case::check_failed

  // "import directory chain is not real", or "import directory chain could not be checked: " and the
  // description of the kind ("permission denied").
  std::string display() const {
    if (error == Case::not_real) return "import directory chain is not real";
    return "import directory chain could not be checked: " + std::string(util::io::kind_description(kind));
  }

  friend bool operator==(const DirChainError&, const DirChainError&) = default;
};

}  // namespace desktop_core::import::dir_chain

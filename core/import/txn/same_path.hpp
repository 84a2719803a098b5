#pragma once

// Whether two canonical paths name the same place, as the import compares an executable with the running one.

#include <filesystem>

#include "core/import/journal/journal.hpp"

namespace desktop_core::import::txn {

// Equal component by component; or, for a win32 journal, equal as text once bytes that break UTF-8 are replaced
// and ASCII letters lower-cased (that platform's file names ignore case).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b, journal::Platform platform);

}  // namespace desktop_core::import::txn

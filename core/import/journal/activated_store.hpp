#pragma once

// Whether a generation's configuration can be read: the generation store accepts a generation only with it.

#include <filesystem>

#include "core/import/journal/ids.hpp"

namespace desktop_core::import::journal {

// gen/<generation> under the data root is reached through real directories and holds a config.json, else a
// config.json.bak, that is a regular file of at most 1 MiB and parses as the configuration document. The bytes
// are wiped after the parse. Blocking.
bool check_activated_store(const std::filesystem::path& data_root, const GenerationId& generation);

}  // namespace desktop_core::import::journal

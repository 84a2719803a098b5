#include "core/store/credential_store.hpp"

namespace desktop_core::store::credential_store {

std::string target_name(const Modifiers& modifiers, const EntrySpec& entry) {
  return modifiers.prefix + entry.service + modifiers.divider + entry.name + modifiers.suffix;
}

}  // namespace desktop_core::store::credential_store

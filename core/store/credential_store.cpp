/*
 * Builds the target text that names a credential and refuses entries that cannot have one.
 */
#include "core/store/credential_store.hpp"

namespace desktop_core::store::credential_store {

namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): the two bytes C3 A9 count as
// one.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string target_name(const Modifiers& modifiers, const EntrySpec& entry) {
  return modifiers.prefix + entry.service + modifiers.divider + entry.name + modifiers.suffix;
}

std::expected<std::string, StoreError> checked_target(const Modifiers& modifiers, const EntrySpec& entry) {
  if (entry.service.empty() || entry.name.empty() || entry.persistence != "Local") {
    return std::unexpected(StoreError{StoreErrorCase::Invalid, {}, {}});
  }
  std::string target = target_name(modifiers, entry);
  // The file store ends the target with a line break in its files, so one inside would cut the
  // name short.
  if (target.find('\n') != std::string::npos) return std::unexpected(StoreError{StoreErrorCase::Invalid, {}, {}});
  if (char_count(target) > kMaxTargetChars) return std::unexpected(StoreError{StoreErrorCase::TooLong, {}, {}});
  return target;
}

}  // namespace desktop_core::store::credential_store

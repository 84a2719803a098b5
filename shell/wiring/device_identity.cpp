/*
 * Yields the machine fingerprint, preferring a well-formed stored one over one computed from the
 * network adapters. A missing or malformed stored value is no error: the read goes on to the
 * adapter list, and only that path can fail.
 */
#include "shell/wiring/device_identity.hpp"

#include <set>
#include <utility>

#include "core/util/digest.hpp"

namespace velquarin_desktop_lib::wiring {

namespace {

constexpr std::string_view kZeroMac = "00:00:00:00:00:00";

}  // namespace

std::expected<std::string, identity::ReadFailure> fingerprint_of(std::span<const adapters::AdapterEntry> entries) {
  // The set sorts and removes duplicates, so the order in which adapters are listed can't change
  // the result: addresses B, A, B give the text win32|x64|A|B. Its views point into `entries`,
  // which outlives it.
  std::set<std::string_view> macs;
  for (const adapters::AdapterEntry& entry : entries) {
    if (!entry.loopback && entry.mac != kZeroMac) macs.insert(entry.mac);
  }
  // Without this check, every machine with no usable adapter would share one fingerprint.
  if (macs.empty()) return std::unexpected(identity::ReadFailure::no_usable_adapter);
  std::string text;
  text.append(DeviceIdentitySource::kPlatform).append("|").append(DeviceIdentitySource::kArch);
  for (const std::string_view mac : macs) text.append("|").append(mac);
  return desktop_core::util::digest::sha256_hex(text);
}

bool is_stored_fingerprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

DeviceIdentitySource::DeviceIdentitySource(std::function<std::optional<std::string>()> stored, AdapterList list)
    : stored_(std::move(stored)), list_(std::move(list)) {}

std::expected<std::string, identity::ReadFailure> DeviceIdentitySource::read() const {
  if (stored_) {
    if (std::optional<std::string> stored = stored_(); stored && is_stored_fingerprint(*stored)) return *stored;
  }
  if (!list_) return std::unexpected(identity::ReadFailure::adapters_unreadable);
  const auto listed = list_();
  if (!listed) return std::unexpected(identity::ReadFailure::adapters_unreadable);
  return fingerprint_of(*listed);
}

}  // namespace velquarin_desktop_lib::wiring

/*
 * Decides whether a clean-up state obeys its rules, and turns file identities into fixed-width
 * text and back. CleanupState::is_valid joins the checks: the state's own fields first, then its
 * offers and reported pairs through the local helpers. Nothing here changes a state or says which
 * rule failed; the answer is only yes or no.
 */
#include "core/app/electron_cleanup/run/state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/ids.hpp"

namespace desktop_core::app::electron_cleanup::run {

namespace {

constexpr std::size_t kVolumeDigits = 16;
constexpr std::size_t kFileIdDigits = 32;

// Lower-case hexadecimal digits only, at most 16 of them.
std::optional<std::uint64_t> hex_u64(std::string_view digits) {
  std::uint64_t value = 0;
  for (const char c : digits) {
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Each digit shifts the earlier ones up four bits: "1f" gives 1, then 16 | 15 = 31. A 17th
    // digit would push the first one out unnoticed, so callers pass exactly 16.
    value = (value << 4) | digit;
  }
  return value;
}

// An offer holds an install exactly when its outcome is handed_off; then it has no code and both
// scopes agree.
bool offer_valid(const CleanupOffer& offer) {
  if (!offer.install) {
    return offer.outcome != CleanupOutcome::handed_off && state_pair_allowed(offer.outcome, offer.code);
  }
  return offer.outcome == CleanupOutcome::handed_off && !offer.code && offer.install->scope == offer.scope &&
         install_scope_rule_holds(*offer.install);
}

bool reported_valid(const std::vector<ReportPair>& reported) {
  if (reported.size() > kMaxReported) return false;
  for (auto it = reported.begin(); it != reported.end(); ++it) {
    if (!report_pair_allowed(it->outcome, it->code)) return false;
    // Searches only the entries before this one, so a pair never matches itself but a repeat is
    // refused.
    if (std::find(reported.begin(), it, *it) != it) return false;
  }
  return true;
}

}  // namespace

std::string file_identity_text(const FileIdentity& identity) {
  return fmt::format("{:016x}-{:016x}{:016x}", identity.volume_serial, identity.file_id_high, identity.file_id_low);
}

std::optional<FileIdentity> parse_file_identity(std::string_view text) {
  // The length must be 16 + 1 + 32 = 49; testing it first keeps the index and the substr calls in
  // range.
  if (text.size() != kVolumeDigits + 1 + kFileIdDigits || text[kVolumeDigits] != '-') return std::nullopt;
  const auto volume = hex_u64(text.substr(0, kVolumeDigits));
  const auto high = hex_u64(text.substr(kVolumeDigits + 1, kFileIdDigits / 2));
  const auto low = hex_u64(text.substr(kVolumeDigits + 1 + kFileIdDigits / 2));
  if (!volume || !high || !low) return std::nullopt;
  return FileIdentity{*volume, *high, *low};
}

bool install_scope_rule_holds(const CleanupInstall& install) {
  if (install.scope == InstallScope::machine) return !install.uninstaller && !install.uninstaller_id;
  return install.uninstaller && install.uninstaller_id;
}

bool CleanupState::is_valid() const {
  // Route and source id come together or not at all.
  const bool source_ok = route ? source_id && util::ids::is_lower_uuid_text(*source_id) : !source_id;
  if (!source_ok) return false;
  if (!state_pair_allowed(outcome, code)) return false;
  if (failures > kMaxFailures) return false;
  if (install && !install_scope_rule_holds(*install)) return false;
  // With the scope rule above, a running removal always has its uninstaller and that file's
  // identity.
  if (running && !(install && install->scope == InstallScope::user)) return false;
  if (offers.size() > kMaxOffers || !std::all_of(offers.begin(), offers.end(), offer_valid)) return false;
  return reported_valid(reported);
}

}  // namespace desktop_core::app::electron_cleanup::run
